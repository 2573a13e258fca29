#pragma once

#include "app/main_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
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
// wait for a user and block the test.
class ModalAnswerer
{
public:
    explicit ModalAnswerer(std::function<void(QWidget *)> answer) : answer(std::move(answer))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (QWidget *modal = QApplication::activeModalWidget())
                this->answer(modal);
        });
        timer.start(5);
    }

private:
    std::function<void(QWidget *)> answer;
    QTimer timer;
};

// Closes every message box with its OK button, noting "title: text" of each.
class MessageBoxCloser
{
public:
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
    ModalAnswerer answerer{[this](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        boxes.append(
            {box->windowTitle(), box->text(), box->parentWidget(), box->standardButtons()});
        box->button(QMessageBox::Ok)->click();
    }};
};

// Answers the next file dialog by choosing the given file, or cancels it when
// the name is empty; notes how the dialog was opened.
class FileDialogAnswer
{
public:
    explicit FileDialogAnswer(const QString &choice) : choice(choice) {}

    bool seen = false;
    QString directory;
    QString caption;
    QStringList filters;

private:
    QString choice;
    ModalAnswerer answerer{[this](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog || seen)
            return;
        seen = true;
        directory = dialog->directory().absolutePath();
        caption = dialog->windowTitle();
        filters = dialog->nameFilters();
        if (choice.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(choice);
            static_cast<QDialog *>(dialog)->accept();
        }
    }};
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
