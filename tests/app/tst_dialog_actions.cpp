/*
 * Drives the window through its buttons and checks what each action does to the controls, the job
 * record and the worker thread. A Save.ini that presets ticks or paths is written to the scratch
 * directory before the window is constructed, as that is when the window takes them up. Jobs
 * started here are held at their start by a semaphore so that the locked state can be examined,
 * and after the release they fail on a port that does not exist. The objects that answer modal
 * windows must be alive before the click that opens one.
 */
#include "dialog_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTextCodec>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// The controls a running job disables, in the order they are locked.
const QStringList kBusyLock{
    "Master_pushButton", "Motor_pushButton",       "CM_pushButton",          "DSP_pushButton",
    "ISP_pushButton",    "Master_checkBox",        "Motor_checkBox",         "CM_checkBox",
    "DSP_checkBox",      "ISP_checkBox",           "ComPort_comboBox",       "Process_pushButton",
    "Serial_lineEdit",   "Serial_Read_pushButton", "Serial_Write_pushButton"};
// The part of kBusyLock that stays usable after a serial number has been refused, so that the user
// can correct it or read one.
const QStringList kSerialControls{"Serial_lineEdit", "Serial_Read_pushButton",
                                  "Serial_Write_pushButton"};

// Bit n of a mask stands for targetNames()[n]: 0b10010 has bits 1 and 4 set, which are Motor and
// ISP.
bool ticked(int mask, int target)
{
    return mask & (1 << target);
}

// Call this before constructing the window. All five keys are written, the unticked ones as false,
// and QSettings has flushed them to the file by the time the function returns, because its
// destructor does so.
void storeTicks(int mask)
{
    QSettings ini(QDir::currentPath() + "/Save.ini", QSettings::IniFormat);
    const QStringList keys{"MASTER", "MOTOR", "CM", "DSP", "ISP"};
    for (int target = 0; target < 5; ++target)
        ini.setValue("ENABLE_STATE/" + keys[target], ticked(mask, target));
}

// A run that gets this far fails at once instead of talking to a real port.
void useUnopenablePort(MainDialog &dialog)
{
    // Emptying the list first makes the new entry the current one, since a combo box selects the
    // first item added to an empty list.
    auto *ports = child<QComboBox>(dialog, "ComPort_comboBox");
    ports->clear();
    ports->addItem(QStringLiteral("/nonexistent/tarnex-port"));
}

// The record has one named field for each target, so this array gives them the order of
// targetNames(). The result refers into the job itself, and target must be 0 to 4.
bool &enabledFlag(DownloadJob &job, int target)
{
    bool *flags[] = {&job.masterEnabled, &job.motorEnabled, &job.cmEnabled, &job.dspEnabled,
                     &job.ispEnabled};
    return *flags[target];
}

// Same order and same range as enabledFlag().
QString &pathField(DownloadJob &job, int target)
{
    QString *paths[] = {&job.masterPath, &job.motorPath, &job.cmPath, &job.dspPath, &job.ispPath};
    return *paths[target];
}

// A failed check returns only from this helper; the calling test is marked as failed but carries
// on.
void checkBusy(MainDialog &dialog, int tickedMask)
{
    for (const QString &name : kBusyLock)
        QVERIFY2(!child(dialog, name)->isEnabled(), qPrintable(name));
    // The path boxes are not part of the lock: they follow the ticks even during a job. With
    // 0b10010 only the Motor and ISP boxes are enabled.
    for (int target = 0; target < 5; ++target)
        QCOMPARE(child(dialog, targetNames()[target] + "_lineEdit")->isEnabled(),
                 ticked(tickedMask, target));
    QVERIFY(child(dialog, "Info_lineEdit")->isEnabled());
}

// After a job everything in kBusyLock is enabled again, except the Browse button of a target that
// is not ticked.
void checkIdle(MainDialog &dialog, int tickedMask)
{
    for (const QString &name : kBusyLock) {
        // Names that match no target keep this value, "Process_pushButton" for one. With mask
        // 0b00100, "CM_pushButton" is expected enabled and "DSP_pushButton" disabled.
        bool enabled = true;
        for (int target = 0; target < 5; ++target) {
            if (name == targetNames()[target] + "_pushButton")
                enabled = ticked(tickedMask, target);
        }
        QVERIFY2(child(dialog, name)->isEnabled() == enabled, qPrintable(name));
    }
}

// Process is also enabled before a job starts, so call this only once the lock has been seen;
// otherwise it returns at once. The macro runs the event loop while it waits, which lets the
// worker's queued reports reach the window.
void waitForIdle(MainDialog &dialog)
{
    QTRY_VERIFY(child(dialog, "Process_pushButton")->isEnabled());
}

} // namespace

class DialogActionsTest : public QObject
{
    Q_OBJECT

private slots:
    // The serial number is counted in the locale's 8-bit encoding: fix it.
    void initTestCase() { QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8")); }
    // Runs before every data row, not just every function, so a Save.ini left by one row cannot
    // preset the next.
    void init() { scratch = std::make_unique<ScratchDirectory>(); }
    // By now the test's own window is destroyed. The scratch directory is left before it is
    // removed, as its destructor body runs ahead of that of its QTemporaryDir member.
    void cleanup() { scratch.reset(); }

    void browse_data();
    void browse();
    void fileDialogAnswerTakes_data();
    void fileDialogAnswerTakes();
    void tickAndBrowseEachRow_data();
    void tickAndBrowseEachRow();
    void busyLock_data();
    void busyLock();
    void serialWrite_data();
    void serialWrite();
    void jobEnd_data();
    void jobEnd();
    void closeIsRefusedWhileAJobRuns();
    void quittingWhileAJobRunsWaitsForIt();

private:
    // Null outside a running row. The _data functions run before init() and must not use it.
    std::unique_ptr<ScratchDirectory> scratch;
};

// An empty choice stands for cancelling, and startDirectory is relative to the scratch directory.
void DialogActionsTest::browse_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("storedAbsolute");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("startDirectory");
    QTest::newRow("empty path starts in the working directory") << "" << false << ""
                                                                << "";
    QTest::newRow("bare file name starts in the working directory")
        << "fw.bin" << false << "images/new.bin"
        << "";
    QTest::newRow("path starts in its directory") << "images/old.bin" << true << "images/new.bin"
                                                  << "images";
    QTest::newRow("cancelling keeps the path") << "images/old.bin" << true << ""
                                               << "images";
}

void DialogActionsTest::browse()
{
    QFETCH(QString, stored);
    QFETCH(bool, storedAbsolute);
    QFETCH(QString, choice);
    QFETCH(QString, startDirectory);
    // The row can hold only a relative name, because the scratch directory does not exist yet when
    // the rows are made.
    if (storedAbsolute)
        stored = scratch->file(stored);
    QDir().mkdir("images");
    // Opening for writing creates the empty file, which has to exist before a dialog for existing
    // files will accept it.
    QFile(scratch->file("images/new.bin")).open(QIODevice::WriteOnly);
    {
        // The block ends the life of the QSettings object, and so writes the file, before the
        // window reads it.
        QSettings ini(scratch->file("Save.ini"), QSettings::IniFormat);
        // Browse is disabled for an unticked target, and click() does nothing on a disabled
        // button.
        ini.setValue("ENABLE_STATE/MASTER", true);
        ini.setValue("FILE_PATH/MASTER", stored);
    }

    MainDialog dialog;
    FileDialogAnswer answer(choice.isEmpty() ? QString() : scratch->file(choice));
    child<QPushButton>(dialog, "Master_pushButton")->click();

    QVERIFY(answer.seen);
    QCOMPARE(answer.caption, QStringLiteral("Select File"));
    QCOMPARE(answer.filters, QStringList{"Binary Files(*.bin)"});
    // Canonical paths are compared because the temporary directory may be reached through a
    // symbolic link.
    QCOMPARE(QFileInfo(answer.directory).canonicalFilePath(),
             QFileInfo(scratch->file(startDirectory)).canonicalFilePath());
    const QString expected = choice.isEmpty() ? stored : scratch->file(choice);
    QCOMPARE(child<QLineEdit>(dialog, "Master_lineEdit")->text(), expected);
    QCOMPARE(DialogProbe::job(dialog).masterPath, expected);
}

// The active column says whether the dialog has been given the focus before the answer arrives.
void DialogActionsTest::fileDialogAnswerTakes_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("choice");
    QTest::newRow("choice while the dialog opens") << false << "new.bin";
    QTest::newRow("choice once the file-name box has the focus") << true << "new.bin";
    QTest::newRow("cancel while the dialog opens") << false << "";
    QTest::newRow("cancel once the file-name box has the focus") << true << "";
}

// The tests' answer must close the dialog at its first try, whenever it comes:
// the window's Browse waits in the dialog until it has closed.
void DialogActionsTest::fileDialogAnswerTakes()
{
    QFETCH(bool, active);
    QFETCH(QString, choice);
    const QString chosen = choice.isEmpty() ? QString() : scratch->file(choice);
    QFile(scratch->file("new.bin")).open(QIODevice::WriteOnly);

    // As the window's Browse opens it.
    QFileDialog dialog(nullptr, "Select File", scratch->path(), "Binary Files(*.bin)");
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Unlike exec(), open() returns at once, so the test decides when the answer comes.
    dialog.open();
    if (active) {
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QVERIFY(qobject_cast<QLineEdit *>(QApplication::focusWidget()));
        QVERIFY(dialog.isAncestorOf(QApplication::focusWidget()));
    } else {
        // No event loop has run since open(), so the dialog has not been activated yet.
        QVERIFY(!dialog.isActiveWindow());
    }

    // Called directly and once: the repeated ticks of ModalAnswerer would hide an answer that was
    // not taken the first time.
    FileDialogAnswer::give(dialog, chosen);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(chosen.isEmpty() ? QDialog::Rejected : QDialog::Accepted));
    if (!chosen.isEmpty())
        QCOMPARE(dialog.selectedFiles(), QStringList{chosen});
}

void DialogActionsTest::tickAndBrowseEachRow_data()
{
    QTest::addColumn<int>("target");
    for (int target = 0; target < 5; ++target)
        QTest::newRow(qPrintable(targetNames()[target])) << target;
}

// There is no Save.ini here, so each target starts unticked and the first click ticks it.
void DialogActionsTest::tickAndBrowseEachRow()
{
    QFETCH(int, target);
    const QString name = targetNames()[target];
    const QString image = scratch->file(name + ".bin");
    QFile(image).open(QIODevice::WriteOnly);

    MainDialog dialog;
    DownloadJob &job = DialogProbe::job(dialog);
    auto *checkBox = child<QCheckBox>(dialog, name + "_checkBox");
    auto *path = child<QLineEdit>(dialog, name + "_lineEdit");
    auto *browse = child<QPushButton>(dialog, name + "_pushButton");

    checkBox->click();
    QVERIFY(path->isEnabled());
    QVERIFY(browse->isEnabled());
    QVERIFY(enabledFlag(job, target));

    FileDialogAnswer answer(image);
    browse->click();
    QCOMPARE(path->text(), image);
    QCOMPARE(pathField(job, target), image);
    // Only the row whose button was pressed may receive the path.
    for (int other = 0; other < 5; ++other) {
        if (other != target)
            QVERIFY(child<QLineEdit>(dialog, targetNames()[other] + "_lineEdit")->text().isEmpty());
    }

    // Unticking locks the row but keeps its path, both in the box and in the job, so ticking it
    // again needs no new Browse.
    checkBox->click();
    QVERIFY(!path->isEnabled());
    QVERIFY(!browse->isEnabled());
    QVERIFY(!enabledFlag(job, target));
    QCOMPARE(path->text(), image);
    QCOMPARE(pathField(job, target), image);

    checkBox->click();
    QVERIFY(path->isEnabled());
    QVERIFY(browse->isEnabled());
    QCOMPARE(path->text(), image);
}

// By bit, 0b00100 is CM alone and 0b01001 is Master and DSP.
void DialogActionsTest::busyLock_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("tickedMask");
    QTest::newRow("Process with no target ticked") << "Process" << 0;
    QTest::newRow("Process with Motor and ISP ticked") << "Process" << 0b10010;
    QTest::newRow("serial read") << "Serial_Read" << 0b00100;
    QTest::newRow("serial write") << "Serial_Write" << 0b01001;
}

// Each job is run twice: the second one reuses the worker on a new thread.
void DialogActionsTest::busyLock()
{
    QFETCH(QString, button);
    QFETCH(int, tickedMask);
    storeTicks(tickedMask);

    MainDialog dialog;
    useUnopenablePort(dialog);
    MessageBoxCloser boxes;
    // Declared after the window so that it is destroyed first: if a check fails in mid-run, its
    // destructor lets the worker go and waits for it while the window still exists.
    WorkerHold hold(DialogProbe::worker(dialog));
    auto *info = child<QLineEdit>(dialog, "Info_lineEdit");
    auto *serial = child<QLineEdit>(dialog, "Serial_lineEdit");

    for (int run = 1; run <= 2; ++run) {
        // Both flags start at the opposite of what Process sets, so its reset shows. A
        // serial-number job must leave them as they are.
        DialogProbe::jobOk(dialog) = false;
        DialogProbe::targetStarted(dialog) = true;
        info->setText("earlier");
        serial->setText("SN1");

        child<QPushButton>(dialog, button + "_pushButton")->click();
        // The count is raised on the worker's thread, so it has to be polled. It goes on from the
        // first run, hence the comparison with run.
        QTRY_COMPARE(hold.startCount(), run);
        checkBusy(dialog, tickedMask);
        const bool process = button == "Process";
        QCOMPARE(DialogProbe::jobOk(dialog), process);
        QCOMPARE(DialogProbe::targetStarted(dialog), !process);
        QCOMPARE(info->text(), process ? "earlier" : "");
        QCOMPARE(serial->text(), button == "Serial_Read" ? "" : "SN1");
        QCOMPARE(DialogProbe::job(dialog).readSerialMode, button == "Serial_Read");
        QCOMPARE(DialogProbe::job(dialog).writeSerialMode, button == "Serial_Write");

        // One release lets exactly one start through, so the second run is held again.
        hold.release();
        waitForIdle(dialog);
        checkIdle(dialog, tickedMask);
    }
}

// The limit is twelve bytes, not characters. Each Chinese character here takes three bytes in
// UTF-8: four make 12 and are accepted, five make 15 and are refused.
void DialogActionsTest::serialWrite_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("twelve bytes") << "SN0123456789" << true;
    QTest::newRow("thirteen bytes") << "SN01234567890" << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("four characters of twelve bytes") << QString::fromUtf8("機器序號") << true;
    QTest::newRow("five characters of fifteen bytes") << QString::fromUtf8("機器序號碼") << false;
}

void DialogActionsTest::serialWrite()
{
    QFETCH(QString, number);
    QFETCH(bool, accepted);

    MainDialog dialog;
    useUnopenablePort(dialog);
    MessageBoxCloser boxes;
    MasterThread &worker = DialogProbe::worker(dialog);
    WorkerHold hold(worker);
    DownloadJob &job = DialogProbe::job(dialog);
    // Fills all 16 bytes of the record, so that any byte the window writes or leaves alone can be
    // told apart.
    const QByteArray before("OLD-NUMBER-BYTES", 16);
    std::memcpy(job.serialNumber, before.constData(), 16);
    // No row's number is three bytes long, so a length that is still 3 has not been touched.
    job.serialLength = 3;
    auto *info = child<QLineEdit>(dialog, "Info_lineEdit");
    auto *serial = child<QLineEdit>(dialog, "Serial_lineEdit");
    info->setText("earlier");
    serial->setText(number);

    child<QPushButton>(dialog, "Serial_Write_pushButton")->click();
    // A copy taken right after the click, as the window stores the number before it starts the
    // worker.
    const QByteArray stored(reinterpret_cast<const char *>(job.serialNumber), 16);

    if (accepted) {
        const QByteArray bytes = number.toUtf8();
        QTRY_COMPARE(hold.startCount(), 1);
        checkBusy(dialog, 0);
        QCOMPARE(info->text(), QString());
        QCOMPARE(job.serialLength, bytes.size());
        // Only the front of the record is overwritten. "SN0123456789" leaves the old tail "YTES",
        // and an empty number leaves all 16 old bytes with a length of 0.
        QCOMPARE(stored, bytes + before.mid(bytes.size()));
        QVERIFY(job.writeSerialMode);
        QVERIFY(!job.readSerialMode);
        hold.release();
        waitForIdle(dialog);
        QVERIFY(!job.writeSerialMode);
        return;
    }

    // No waiting is needed, because a started QThread counts as running as soon as start()
    // returns.
    QVERIFY(!worker.isRunning());
    QCOMPARE(info->text(), QStringLiteral("Serial number Error"));
    QCOMPARE(serial->text(), QString());
    QCOMPARE(job.serialLength, 3);
    QCOMPARE(stored, before);
    QVERIFY(!job.writeSerialMode);
    // A refused number leaves the window locked except for the serial controls.
    for (const QString &name : kBusyLock)
        QVERIFY2(child(dialog, name)->isEnabled() == kSerialControls.contains(name),
                 qPrintable(name));

    // Only a serial-number job that runs to its end unlocks the rest.
    child<QPushButton>(dialog, "Serial_Read_pushButton")->click();
    // A count of 1 also shows that the refused write never reached the worker.
    QTRY_COMPARE(hold.startCount(), 1);
    checkBusy(dialog, 0);
    hold.release();
    waitForIdle(dialog);
    checkIdle(dialog, 0);
}

// For a read, length is the number of bytes received; for a write, the rows expect 12 to mean
// success and 0 failure. "typed" and "earlier" are the preset texts and reappear where the window
// must change nothing.
void DialogActionsTest::jobEnd_data()
{
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("serialText");
    QTest::addColumn<QString>("infoText");
    // The explicit size of 8 is needed because the literal contains a zero byte, at which a plain
    // conversion would stop.
    QTest::newRow("read up to the first zero byte")
        << true << 8 << QByteArray("AB12\0XYZ", 8) << "AB12"
        << "earlier";
    QTest::newRow("read of twelve characters")
        << true << 12 << QByteArray("SN0123456789") << "SN0123456789"
        << "earlier";
    // The length of 40 exceeds the 16-byte record, so the text must end with the record.
    QTest::newRow("read length beyond the record")
        << true << 40 << QByteArray("0123456789ABCDEF") << "0123456789ABCDEF"
        << "earlier";
    QTest::newRow("read as UTF-8")
        << true << 6 << QByteArray("機器") << QString::fromUtf8("機器") << "earlier";
    QTest::newRow("read of nothing") << true << 0 << QByteArray("SN0123456789") << ""
                                     << "earlier";
    QTest::newRow("write stored") << false << 12 << QByteArray("SN0123456789") << "typed"
                                  << "Write serial success";
    QTest::newRow("write failed") << false << 0 << QByteArray("SN0123456789") << "typed"
                                  << "Write serial fail";
}

// The worker stores the serial-number result; the window shows it when the
// job has ended.
void DialogActionsTest::jobEnd()
{
    QFETCH(bool, read);
    QFETCH(int, length);
    QFETCH(QByteArray, stored);
    QFETCH(QString, serialText);
    QFETCH(QString, infoText);

    MainDialog dialog;
    DownloadJob &job = DialogProbe::job(dialog);
    job.readSerialMode = read;
    job.writeSerialMode = !read;
    job.serialLength = length;
    // Bounded by the row's size as well as the record's, so neither is overrun.
    std::memcpy(job.serialNumber, stored.constData(), qMin(stored.size(), 16));
    child<QLineEdit>(dialog, "Serial_lineEdit")->setText("typed");
    child<QLineEdit>(dialog, "Info_lineEdit")->setText("earlier");

    // report() returns after the queued signal has been delivered, so the checks below need no
    // waiting.
    report([&] { emit DialogProbe::worker(dialog).ProcessFinishSignals(); });

    QCOMPARE(child<QLineEdit>(dialog, "Serial_lineEdit")->text(), serialText);
    QCOMPARE(child<QLineEdit>(dialog, "Info_lineEdit")->text(), infoText);
    QVERIFY(!job.readSerialMode);
    QVERIFY(!job.writeSerialMode);
}

void DialogActionsTest::closeIsRefusedWhileAJobRuns()
{
    MainDialog dialog;
    useUnopenablePort(dialog);
    MessageBoxCloser boxes;
    WorkerHold hold(DialogProbe::worker(dialog));
    dialog.show();

    child<QPushButton>(dialog, "Process_pushButton")->click();
    QTRY_COMPARE(hold.startCount(), 1);
    QVERIFY(!dialog.close());
    QVERIFY(dialog.isVisible());
    // The user is asked once however often they try; declining lets the job run on.
    QTRY_COMPARE(boxes.shown(),
                 QStringList{"Question: A download is running. Stop it? The camera is returned "
                             "to its normal mode before the window closes. Otherwise the window "
                             "closes when the download has finished."});
    // MessageBoxCloser answers No unless told otherwise, so the job has not been stopped.
    QVERIFY(!dialog.close());
    QVERIFY(DialogProbe::worker(dialog).isRunning());

    hold.release();
    waitForIdle(dialog);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(boxes.shown().last(), QStringLiteral("Error: cannot open serial port!"));
    // The window has closed by itself at the end of the job; with no job running, close() is now
    // accepted.
    QVERIFY(dialog.close());
    QVERIFY(!dialog.isVisible());
}

// The application may end its event loop while a job runs: the window then
// waits for the run before anything it uses goes away.
void DialogActionsTest::quittingWhileAJobRunsWaitsForIt()
{
    // Created on the heap so that the test can destroy it while the job is still held.
    auto *dialog = new MainDialog;
    useUnopenablePort(*dialog);
    MessageBoxCloser boxes;
    MasterThread &worker = DialogProbe::worker(*dialog);
    // WorkerHold does not fit here: its destructor would use the worker after the window had taken
    // it away.
    QSemaphore gate;
    std::atomic<bool> runEnded{false};
    QObject::connect(
        &worker, &QThread::started, &worker, [&gate] { gate.acquire(); }, Qt::DirectConnection);
    // The connection is direct so that the flag is set on the worker's own thread. A queued call
    // would need the main event loop, which does not run during the delete.
    QObject::connect(
        &worker, &QThread::finished, &worker, [&runEnded] { runEnded = true; },
        Qt::DirectConnection);

    child<QPushButton>(*dialog, "Process_pushButton")->click();
    QVERIFY(worker.isRunning());
    // The delete blocks this thread, so another one has to open the gate. The delay lets the
    // destructor reach its wait first; released at once, the run might end before the window had
    // anything to wait for.
    std::thread releaser([&gate] {
        QThread::msleep(100);
        gate.release();
    });
    delete dialog;
    QVERIFY(runEnded);
    // Needed before the gate goes out of scope, and because destroying a std::thread that is still
    // joinable ends the program.
    releaser.join();
    // Nothing in this test wrote the file, so it comes from the window, even on this way out.
    QVERIFY(QFile::exists(scratch->file("Save.ini")));
}

// The Q_OBJECT class is declared in a .cpp file, so the moc output has to be included here.
QTEST_MAIN(DialogActionsTest)
#include "tst_dialog_actions.moc"
