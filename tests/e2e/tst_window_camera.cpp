/*
 * Drives the main dialog as a user would, against a simulated camera, and checks both ends of the
 * exchange. Each test builds a WindowOnCamera, sets widgets, clicks a button and lets the event
 * loop run until the job ends or a box appears. It then compares the widget texts, the boxes shown
 * and the frames the camera received. Input refused up front must leave the camera without a
 * single frame, while a job that did start must end with its closing frames, even when it fails or
 * is stopped.
 */
#include "camera_fixture.h"
#include "tests/app/dialog_test_support.h"
#include "tests/support/closing_frames.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

namespace {

camsim::Options withSerial(const std::string &serial)
{
    camsim::Options options;
    options.serialNumber = serial;
    return options;
}

// The window with the simulated camera chosen in its port list.
void choosePort(MainDialog &dialog, const QString &port)
{
    auto *ports = child<QComboBox>(dialog, "ComPort_comboBox");
    const int index = ports->findText(port);
    // A failed QVERIFY2 returns from this helper only; the caller carries on with the test already
    // marked as failed.
    QVERIFY2(index >= 0, qPrintable(port));
    ports->setCurrentIndex(index);
}

void waitForIdle(MainDialog &dialog)
{
    // Polls while the event loop runs, so the worker's queued reports still reach the window. It
    // is only meaningful after a click that starts a job: if the button is still enabled, it
    // returns at once.
    QTRY_VERIFY_WITH_TIMEOUT(child(dialog, "Process_pushButton")->isEnabled(), 15000);
}

// A fresh working directory, a simulated camera, and the window with that camera chosen.
struct WindowOnCamera {
    explicit WindowOnCamera(const camsim::Options &options = {}) : camera(options)
    {
        // Must come before the dialog is built: the port is looked up in its list straight
        // afterwards, with no refresh between.
        qputenv("TARNEX_EXTRA_PORTS", camera.port().toLocal8Bit());
        dialog = std::make_unique<MainDialog>();
        choosePort(*dialog, camera.port());
    }

    // Declaration order matters: members are destroyed in reverse, so the window goes before the
    // camera it talks to, and the directory goes last.
    ScratchDirectory dir;
    CameraFixture camera;
    std::unique_ptr<MainDialog> dialog;
};

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data supplies the rows for the test
// of the same name.
class TestWindowCamera : public QObject
{
    Q_OBJECT
private slots:
    void serialReadFillsTheLine();
    void processWithoutTickEndsReady();
    void malformedKeysStartNoJob_data();
    void malformedKeysStartNoJob();
    void ispUpdate();
    void ispWithoutPath();
    void stopOnClose();
    void filesRefusedBeforeThePortOpens_data();
    void filesRefusedBeforeThePortOpens();
};

void TestWindowCamera::serialReadFillsTheLine()
{
    WindowOnCamera w(withSerial("WIN42"));
    MainDialog &dialog = *w.dialog;
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Serial_Read_pushButton")->click();
    waitForIdle(dialog);
    QCOMPARE(child<QLineEdit>(dialog, "Serial_lineEdit")->text(), QStringLiteral("WIN42"));
    QVERIFY(boxes.shown().isEmpty());
}

void TestWindowCamera::processWithoutTickEndsReady()
{
    WindowOnCamera w;
    MainDialog &dialog = *w.dialog;
    CameraFixture &camera = w.camera;
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Process_pushButton")->click();
    waitForIdle(dialog);
    QCOMPARE(child<QLabel>(dialog, "Processing_label")->text(), QStringLiteral("Ready"));
    QVERIFY(boxes.shown().isEmpty());
    QVERIFY(camera.closingFramesTaken());
    // With the closing frames confirmed, an equal count means that nothing else was sent.
    QCOMPARE(camera.sent().size(), std::size(kClosingFrames));
}

void TestWindowCamera::malformedKeysStartNoJob_data()
{
    QTest::addColumn<QByteArray>("keysFile");
    QTest::addColumn<QString>("named"); // what the box must name
    QTest::newRow("short key") << QByteArray("[KEYS]\nISP_COMMAND_KEY=54 4E 58\n")
                               << "ISP_COMMAND_KEY";
    QTest::newRow("line without =")
        << QByteArray("[KEYS]\nISP_COMMAND_KEY 54 4E 58 31\n") << "line 2";
}

void TestWindowCamera::malformedKeysStartNoJob()
{
    QFETCH(QByteArray, keysFile);
    QFETCH(QString, named);
    WindowOnCamera w(withSerial("WIN42"));
    MainDialog &dialog = *w.dialog;
    CameraFixture &camera = w.camera;
    // Written after the window is built, so the test passes only if the keys are read at the click
    // or later, not at start-up.
    QFile keys(w.dir.file("CameraKeys.ini"));
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write(keysFile);
    keys.close();
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Serial_Read_pushButton")->click();
    // Waits for the box, not for idle: no job starts, so the Process button gives nothing to wait
    // for.
    QTRY_COMPARE(boxes.shown().size(), 1);
    // The box must say which key or line is wrong without repeating the key bytes that both files
    // contain.
    QVERIFY2(boxes.shown().first().startsWith("Error: ") && boxes.shown().first().contains(named) &&
                 !boxes.shown().first().contains("54 4E 58"),
             qPrintable(boxes.shown().first()));
    QVERIFY(child(dialog, "Process_pushButton")->isEnabled());
    QVERIFY(!DialogProbe::worker(dialog).isRunning());
    QTest::qWait(100);
    QVERIFY(camera.sent().empty());
}

namespace {

// Ticks the ISP row with the given path, as Browse would leave it.
void tickIsp(MainDialog &dialog, const QString &path)
{
    child<QCheckBox>(dialog, "ISP_checkBox")->setChecked(true);
    child<QLineEdit>(dialog, "ISP_lineEdit")->setText(path);
}

} // namespace

void TestWindowCamera::ispUpdate()
{
    WindowOnCamera w;
    MainDialog &dialog = *w.dialog;
    QByteArray image(16416 + 20000, Qt::Uninitialized);
    // The i * 13 term repeats every 256 bytes; adding i >> 8 makes neighbouring pages differ. Byte
    // 0 is 0 and byte 256 is 1, so data written one page off would show up.
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 13 + (i >> 8));
    QFile file(w.dir.file("isp.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(image);
    file.close();
    tickIsp(dialog, file.fileName());

    // Connected after the window's own slots, so each entry is what a report left on screen.
    QStringList shown;
    // Belongs to the test's thread, so reports emitted on the worker's thread are queued and
    // handled here, where widgets may be read.
    QObject context;
    auto *info = child<QLineEdit>(dialog, "Info_lineEdit");
    auto *status = child<QLabel>(dialog, "Processing_label");
    QObject::connect(&DialogProbe::worker(dialog), &GUI_Message::StatusSignal, &context,
                     [&](int, int) { shown << status->text() + " | " + info->text(); });
    QList<int> chips;
    QObject::connect(&DialogProbe::worker(dialog), &GUI_Message::ChipIDSignal, &context,
                     [&](int chip) { chips << chip; });
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Process_pushButton")->click();
    waitForIdle(dialog);

    QCOMPARE(shown.first(), QStringLiteral("Ready | Wait for USB Ready..."));
    QVERIFY2(shown.contains("Ready | Erasing"), qPrintable(shown.join('\n')));
    // Between the erase and the check: one report per block, each adding a dot; 100 % ends it.
    const int first = shown.indexOf("Ready | Erasing") + 1;
    const int verify = shown.indexOf("Ready | Vertify");
    // Also catches a missing verify report: indexOf would give -1 and the difference would be
    // negative.
    QVERIFY(verify - first > 100);
    // Dots start again after 119: k = 119 expects 119 of them, k = 120 none. The loop stops one
    // entry short because the last one before the check has an empty info line.
    for (int k = 0; first + k < verify - 1; ++k) {
        const QString entry = shown[first + k];
        QVERIFY2(entry.contains(QRegularExpression("^\\d+% \\| Processing\\.*$")) &&
                     entry.endsWith("Processing" + QString(k % 120, QLatin1Char('.'))),
                 qPrintable(entry));
    }
    QCOMPARE(shown[verify - 1], QStringLiteral("Ready | "));
    QVERIFY(shown.contains("Ready | Vertify"));
    QCOMPARE(chips, (QList<int>{4, 5}));
    QCOMPARE(boxes.shown(), QStringList{"Information: Download OK!!"});
    QCOMPARE(status->text(), QStringLiteral("Ready"));
    // The first 16416 bytes of the file must not reach the flash; it holds exactly the 20000 that
    // follow.
    const auto flash = w.camera.ispFlash();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
             image.mid(16416));
}

// Unlike files refused before the port opens, an empty path fails inside a started job, so the
// closing frames still go out.
void TestWindowCamera::ispWithoutPath()
{
    WindowOnCamera w;
    MainDialog &dialog = *w.dialog;
    CameraFixture &camera = w.camera;
    tickIsp(dialog, QString());
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Process_pushButton")->click();
    waitForIdle(dialog);
    QCOMPARE(boxes.shown(), QStringList{"Error: ISP file path not found!"});
    QCOMPARE(child<QLabel>(dialog, "Processing_label")->text(), QStringLiteral("Fail"));
    QVERIFY(camera.closingFramesTaken());
    QCOMPARE(camera.sent().size(), std::size(kClosingFrames)); // nothing but the closing frames
}

// Closing the window while a job runs, and choosing to stop it: the job ends as interrupted,
// the camera gets its closing frames at 115200 all the same, and the window then closes.
void TestWindowCamera::stopOnClose()
{
    WindowOnCamera w;
    MainDialog &dialog = *w.dialog;
    QFile file(w.dir.file("isp.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(16416 + 4096, '\x5A'));
    file.close();
    tickIsp(dialog, file.fileName());
    // Without this the window would never be visible, and the later wait for it to disappear would
    // prove nothing.
    dialog.show();
    MessageBoxCloser boxes(QMessageBox::Yes);
    // Keeps the job from proceeding until release(), so the close request is sure to meet a
    // running job and the stop is chosen before any of the leg is sent.
    WorkerHold hold(DialogProbe::worker(dialog));
    child<QPushButton>(dialog, "Process_pushButton")->click();
    QTRY_COMPARE(hold.startCount(), 1);
    // The first close is turned down; the window closes by itself once the job has ended.
    QVERIFY(!dialog.close());
    QTRY_COMPARE(boxes.shown().size(), 1);
    QVERIFY(boxes.shown().first().startsWith("Question: A download is running. Stop it?"));
    hold.release();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 15000);
    QVERIFY(DialogProbe::worker(dialog).wasStopped());
    QVERIFY(w.camera.closingFramesTaken());
    const auto sent = w.camera.sent();
    QCOMPARE(sent.size(), std::size(kClosingFrames)); // nothing of the leg
    for (const auto &frame : sent)
        QCOMPARE(frame.speed, 115200);
}

void TestWindowCamera::filesRefusedBeforeThePortOpens_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("writer"); // FlashWriter.boot in the working directory, if any
    QTest::addColumn<QString>("said");
    QTest::newRow("empty Master image")
        << "Master" << QByteArray() << QByteArray() << "the Master image '{image}' is empty";
    // One byte over the limit: 1048577 against 1048576.
    QTest::newRow("camera-module image over 1 MiB")
        << "CM" << QByteArray(1024 * 1024 + 1, '\0') << QByteArray()
        << "the camera-module image '{image}' is larger than the module's flash (1048576 bytes)";
    // The image is an acceptable size here, so the 8-byte writer is the only reason to refuse.
    QTest::newRow("writer file too short") << "CM" << QByteArray(4096, '\0') << QByteArray(8, '\0')
                                           << "the flash writer '{writer}' does not fit the camera "
                                              "module: 8 bytes, fewer than the 16 of "
                                              "its start stub";
}

// A file the camera could not take is refused with a message before the port is opened: no
// job starts and nothing reaches the camera.
void TestWindowCamera::filesRefusedBeforeThePortOpens()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, writer);
    QFETCH(QString, said);
    WindowOnCamera w;
    MainDialog &dialog = *w.dialog;
    const QString imagePath = w.dir.file("image.bin");
    const QString writerPath = QDir::current().filePath("FlashWriter.boot");
    for (const auto &[path, bytes] : {std::pair{imagePath, image}, std::pair{writerPath, writer}}) {
        // An empty writer means no such file, whereas an empty image is still created, as that is
        // the first row's case.
        if (path == writerPath && bytes.isEmpty())
            continue;
        // Closed at the end of each pass, so the bytes are on disk before the click.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    child<QCheckBox>(dialog, target + "_checkBox")->setChecked(true);
    child<QLineEdit>(dialog, target + "_lineEdit")->setText(imagePath);
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Process_pushButton")->click();
    // replace() changes said in place and the macro may evaluate this repeatedly; later passes
    // find no placeholders and give the same text.
    QTRY_COMPARE(boxes.shown(),
                 QStringList{"Error: " +
                             said.replace("{image}", imagePath).replace("{writer}", writerPath)});
    QVERIFY(!DialogProbe::worker(dialog).isRunning());
    QVERIFY(child(dialog, "Process_pushButton")->isEnabled());
    // Gives a wrongly started job time to send something before the camera is checked.
    QTest::qWait(200);
    QVERIFY(w.camera.sent().empty());
}

QTEST_MAIN(TestWindowCamera)
#include "tst_window_camera.moc"
