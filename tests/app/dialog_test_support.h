#pragma once

#include "app/main_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>

// What the window keeps to itself and the tests need to see or preset.
struct DialogProbe {
    static DownloadJob &job(MainDialog &dialog) { return dialog.job; }
    static MasterThread &worker(MainDialog &dialog) { return dialog.worker; }
    static bool &jobOk(MainDialog &dialog) { return dialog.jobOk; }
    static bool &targetStarted(MainDialog &dialog) { return dialog.targetStarted; }
};

template <class Widget = QWidget> Widget *child(MainDialog &dialog, const QString &objectName)
{
    auto *widget = dialog.findChild<Widget *>(objectName);
    if (!widget)
        qFatal("the window has no %s", qPrintable(objectName));
    return widget;
}

// The five targets in the order of the job record and the settings.
inline const QStringList &targetNames()
{
    static const QStringList names{"Master", "Motor", "CM", "DSP", "ISP"};
    return names;
}

// A fresh, empty working directory for the life of one test, and with it a
// "Save.ini" of its own.
class ScratchDirectory
{
public:
    ScratchDirectory() : previous(QDir::currentPath()) { QDir::setCurrent(directory.path()); }
    ~ScratchDirectory() { QDir::setCurrent(previous); }
    QString path() const { return directory.path(); }
    QString file(const QString &name) const { return directory.filePath(name); }

private:
    QString previous;
    QTemporaryDir directory;
};

// Answers each modal window that opens while it lives, which would otherwise
// wait for a user and block the test. The answer is given again on every tick
// for as long as the window stays open: one answer that the window did not
// take would leave the test waiting for ever.
class ModalAnswerer
{
public:
    // meet: once for each window, when it is first seen; answer: on every tick
    // until it has closed.
    ModalAnswerer(std::function<void(QWidget *)> meet, std::function<void(QWidget *)> answer)
        : meet(std::move(meet)), answer(std::move(answer))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(5);
    }

private:
    void tick()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // A window that has gone leaves a null entry, so a new one at its address is met anew.
        met.removeAll(QPointer<QWidget>());
        if (!met.contains(modal)) {
            met.append(modal);
            meet(modal);
        }
        answer(modal);
    }

    std::function<void(QWidget *)> meet;
    std::function<void(QWidget *)> answer;
    QVector<QPointer<QWidget>> met;
    QTimer timer;
};

// Closes every message box with its OK button, or a question with `answer`, noting
// "title: text" of each.
class MessageBoxCloser
{
public:
    explicit MessageBoxCloser(QMessageBox::StandardButton answer = QMessageBox::No) : answer(answer)
    {
    }

    struct Box {
        QString title;
        QString text;
        QWidget *parent;
        QMessageBox::StandardButtons buttons;
    };
    QVector<Box> boxes;

    QStringList shown() const
    {
        QStringList lines;
        for (const Box &box : boxes)
            lines << box.title + QStringLiteral(": ") + box.text;
        return lines;
    }

private:
    void note(QWidget *modal)
    {
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            boxes.append(
                {box->windowTitle(), box->text(), box->parentWidget(), box->standardButtons()});
    }
    void close(QWidget *modal) const
    {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        QAbstractButton *button = box->button(QMessageBox::Ok);
        if (!button)
            button = box->button(answer);
        if (!button)
            qFatal("a message box with neither OK nor the test's answer");
        button->click();
    }

    QMessageBox::StandardButton answer;
    ModalAnswerer answerer{[this](QWidget *modal) { note(modal); },
                           [this](QWidget *modal) { close(modal); }};
};

// Answers each file dialog that opens while it lives by choosing the given
// file, or cancels it when the name is empty; notes how the dialog was opened.
class FileDialogAnswer
{
public:
    explicit FileDialogAnswer(const QString &choice) : choice(choice) {}

    bool seen = false;
    QString directory;
    QString caption;
    QStringList filters;

    // Types the path into the dialog's file-name box, as a user may: selectFile()
    // leaves that box alone once it has the keyboard focus, and accept() then
    // finds nothing chosen and keeps the dialog open.
    static void give(QFileDialog &dialog, const QString &choice)
    {
        if (choice.isEmpty()) {
            dialog.reject();
            return;
        }
        auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!name)
            qFatal("the file dialog has no file-name box");
        name->setText(choice);
        // Public in QDialog; still runs QFileDialog's own, as its Open button does.
        static_cast<QDialog &>(dialog).accept();
    }

private:
    void note(QWidget *modal)
    {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return;
        seen = true;
        directory = dialog->directory().absolutePath();
        caption = dialog->windowTitle();
        filters = dialog->nameFilters();
    }
    void answer(QWidget *modal)
    {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal))
            give(*dialog, choice);
    }

    QString choice;
    ModalAnswerer answerer{[this](QWidget *modal) { note(modal); },
                           [this](QWidget *modal) { answer(modal); }};
};

// Holds every run of the worker at its start until released, so that a test
// sees the window while a job is in progress.
class WorkerHold
{
public:
    explicit WorkerHold(MasterThread &worker) : worker(worker)
    {
        QObject::connect(
            &worker, &QThread::started, &context,
            [this] {
                starts.ref();
                gate.acquire();
            },
            Qt::DirectConnection);
    }
    ~WorkerHold()
    {
        gate.release();
        worker.wait();
    }

    void release() { gate.release(); }
    int startCount() const { return starts.loadAcquire(); }

private:
    MasterThread &worker;
    QObject context;
    QSemaphore gate;
    QAtomicInt starts;
};

// Runs the emissions on a thread of their own, as the worker's run does; the
// reports then wait in the window's event queue.
inline void emitFromOtherThread(const std::function<void()> &emitReports)
{
    std::unique_ptr<QThread> thread(QThread::create(emitReports));
    thread->start();
    thread->wait();
}

// Emits as the worker does and delivers the queued reports to the window.
inline void report(const std::function<void()> &emitReports)
{
    emitFromOtherThread(emitReports);
    QCoreApplication::sendPostedEvents();
}
