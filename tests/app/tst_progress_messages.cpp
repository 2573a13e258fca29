/*
 * Checks how the main window shows what the download worker reports. Each row of the two report
 * tests holds a list of Report values; send emits them as the worker's own signals, and the test
 * then reads the labels, the message boxes and the flags that DialogProbe exposes. The window
 * keeps state between reports: the dots depend on the previous state, and the outcome flag decides
 * between Ready and Fail. The order within a row therefore matters, and the last test checks that
 * order across threads as well.
 */
#include "dialog_test_support.h"

#include "engine/status_codes.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>

namespace {

// One report of the worker: a chip, a state with its status, or a pop-up.
struct Report {
    // The kind decides which fields count: Chip uses first only, Status uses first and second,
    // Popup uses first as its type together with text. text points at the caller's characters,
    // which must outlive the emission; the rows pass string literals.
    enum Kind { Chip, Status, Popup } kind;
    int first;
    int second;
    const char *text;
};
using Reports = QVector<Report>;

Report chip(int index)
{
    return {Report::Chip, index, 0, nullptr};
}

Report status(int state, int value = 0)
{
    return {Report::Status, state, value, nullptr};
}

Report popup(char type, const char *text)
{
    return {Report::Popup, type, 0, text};
}

Reports repeated(const Report &report, int times)
{
    return Reports(times, report);
}

void send(MainDialog &dialog, const Reports &reports)
{
    GUI_Message &worker = DialogProbe::worker(dialog);
    // One call emits the whole list, so the reports keep the order of the row. The tests read the
    // widgets right after send returns.
    report([&] {
        for (const Report &r : reports) {
            switch (r.kind) {
            case Report::Chip:
                emit worker.ChipIDSignal(r.first);
                break;
            case Report::Status:
                emit worker.StatusSignal(r.first, r.second);
                break;
            case Report::Popup:
                emit worker.PopupMsgSignals(char(r.first), r.text);
                break;
            }
        }
    });
}

const QString kPlain = QStringLiteral("QLabel { background-color : none;}");
const QString kYellow = QStringLiteral("QLabel { background-color : yellow;}");
// The position in this list is the chip number that chipReports takes as highlighted, so the order
// must follow the chip codes.
const QStringList kChipLabels{"Master_Label", "Motor_Label", "CM_Label", "DSP_Label", "ISP_Label"};

} // namespace

// QtTest keeps column values by their meta type, so the list type has to be declared here, at
// global scope, before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(Reports)

class ProgressMessagesTest : public QObject
{
    Q_OBJECT

private slots:
    // init and cleanup run around each data row, so a Save.ini left by one window is not read by
    // the window of the next row. The window is a local of the test and is gone before cleanup.
    void init() { scratch = std::make_unique<ScratchDirectory>(); }
    void cleanup() { scratch.reset(); }

    void statusReports_data();
    void statusReports();
    void chipReports_data();
    void chipReports();
    void popUpTitles_data();
    void popUpTitles();
    void reportsArriveQueuedAndInOrder();

private:
    std::unique_ptr<ScratchDirectory> scratch;
};

// Column info pins the dot rule: the first report of a state has no dot, each repeat adds one, and
// after 119 the count returns to none. Twelve erasing reports give 11 dots, 120 verify reports
// give 119, and the 121st gives none. A change of state starts again, and the wait texts do not
// grow.
void ProgressMessagesTest::statusReports_data()
{
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<QString>("processing");
    QTest::addColumn<QString>("info");
    QTest::addColumn<bool>("jobOk");
    const QString dots11(11, '.');
    const QString dots119(119, '.');

    QTest::newRow("progress") << Reports{status(StatusProgress, 37)} << "37%"
                              << "Processing" << true;
    QTest::newRow("repeated progress grows dots")
        << Reports{status(StatusProgress, 10), status(StatusProgress, 20),
                   status(StatusProgress, 30)}
        << "30%"
        << "Processing.." << true;
    QTest::newRow("progress of 100 is ready")
        << Reports{status(StatusProgress, 50), status(StatusProgress, 100)} << "Ready"
        << "" << true;
    // The failure changes neither text; Fail appears only with the next chip report, as the rows
    // of chipReports show.
    QTest::newRow("failure only clears the outcome")
        << Reports{status(StatusProgress, 40), status(StatusFailed)} << "40%"
        << "Processing" << false;
    QTest::newRow("twelve erasing reports") << repeated(status(StatusErasing), 12) << "Ready"
                                            << "Erasing" + dots11 << true;
    QTest::newRow("verify after erasing starts without dots")
        << repeated(status(StatusErasing), 12) + Reports{status(StatusVerifying)} << "Ready"
        << "Vertify" << true;
    QTest::newRow("119 dots at most") << repeated(status(StatusVerifying), 120) << "Ready"
                                      << "Vertify" + dots119 << true;
    QTest::newRow("dots start again after 119") << repeated(status(StatusVerifying), 121) << "Ready"
                                                << "Vertify" << true;
    // State 9 shows no text of its own, yet the erasing report after it counts as a first one: no
    // dot, where a third in a row would show two.
    QTest::newRow("an unknown state shows nothing but restarts the dots")
        << Reports{status(StatusErasing), status(StatusErasing), status(9), status(StatusErasing)}
        << "Ready"
        << "Erasing" << true;
    QTest::newRow("wait for Master") << Reports{status(StatusWaitChip, ChipMaster)} << "Ready"
                                     << "Wait for Master Ready..." << true;
    QTest::newRow("wait for Motor") << Reports{status(StatusWaitChip, ChipMotor)} << "Ready"
                                    << "Wait for Motor Ready..." << true;
    QTest::newRow("wait for CM") << Reports{status(StatusWaitChip, ChipCM)} << "Ready"
                                 << "Wait for CM Ready..." << true;
    QTest::newRow("wait for DSP") << Reports{status(StatusWaitChip, ChipDSP)} << "Ready"
                                  << "Wait for DSP Ready..." << true;
    QTest::newRow("wait for ISP shows USB") << Reports{status(StatusWaitChip, ChipISP)} << "Ready"
                                            << "Wait for USB Ready..." << true;
    QTest::newRow("wait repeated has no dots")
        << Reports{status(StatusWaitChip, ChipCM), status(StatusWaitChip, ChipCM)} << "Ready"
        << "Wait for CM Ready..." << true;
    QTest::newRow("wait for an unknown chip") << Reports{status(StatusWaitChip, 5)} << "Ready"
                                              << "AP Error..." << true;
    QTest::newRow("wait for a negative chip") << Reports{status(StatusWaitChip, -1)} << "Ready"
                                              << "AP Error..." << true;
}

void ProgressMessagesTest::statusReports()
{
    QFETCH(Reports, reports);
    QFETCH(QString, processing);
    QFETCH(QString, info);
    QFETCH(bool, jobOk);

    MainDialog dialog;
    send(dialog, reports);

    QCOMPARE(child<QLabel>(dialog, "Processing_label")->text(), processing);
    QCOMPARE(child<QLineEdit>(dialog, "Info_lineEdit")->text(), info);
    QCOMPARE(DialogProbe::jobOk(dialog), jobOk);
}

// A chip report clears the info line, sets the label to Ready or Fail by the outcome flag and
// moves the highlight; highlighted is -1 where no label may be yellow. The finishing report adds
// the success box only if a target was started and nothing failed. After a failure the worker's
// own pop-up is the sole box.
void ProgressMessagesTest::chipReports_data()
{
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<QString>("processing");
    QTest::addColumn<int>("highlighted");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("targetStarted");

    QTest::newRow("port cannot be opened")
        << Reports{popup(0, "cannot open serial port!"), chip(ChipFinished)} << "Ready" << -1
        << QStringList{"Error: cannot open serial port!"} << false;
    QTest::newRow("a leg fails") << Reports{chip(ChipMaster), status(StatusWaitChip, ChipMaster),
                                            popup(0, "Master download failed"),
                                            status(StatusFailed), chip(ChipFinished)}
                                 << "Fail" << -1 << QStringList{"Error: Master download failed"}
                                 << true;
    QTest::newRow("every leg passes")
        << Reports{chip(ChipMaster), status(StatusProgress, 100), chip(ChipISP),
                   status(StatusProgress, 100), chip(ChipFinished)}
        << "Ready" << -1 << QStringList{"Information: Download OK!!"} << true;
    QTest::newRow("finished without a target")
        << Reports{chip(ChipFinished)} << "Ready" << -1 << QStringList() << false;
    QTest::newRow("the chip worked on is yellow")
        << Reports{status(StatusProgress, 50), chip(ChipCM)} << "Ready" << int(ChipCM)
        << QStringList() << true;
    QTest::newRow("only the latest chip is yellow")
        << Reports{chip(ChipMaster), chip(ChipDSP)} << "Ready" << int(ChipDSP) << QStringList()
        << true;
    QTest::newRow("every chip after a failure shows Fail")
        << Reports{chip(ChipMaster), status(StatusFailed), chip(ChipMotor)} << "Fail"
        << int(ChipMotor) << QStringList() << true;
    QTest::newRow("an unknown chip highlights nothing")
        << Reports{chip(ChipMotor), chip(7)} << "Ready" << -1 << QStringList() << true;
}

// The window starts as Process leaves it: jobOk set, no target started.
void ProgressMessagesTest::chipReports()
{
    QFETCH(Reports, reports);
    QFETCH(QString, processing);
    QFETCH(int, highlighted);
    QFETCH(QStringList, boxes);
    QFETCH(bool, targetStarted);

    MainDialog dialog;
    // Has to exist before send, because the boxes come up while the reports are handled.
    MessageBoxCloser closer;
    // Gives the line a text beforehand, so that an empty line afterwards proves that the chip
    // reports cleared it.
    child<QLineEdit>(dialog, "Info_lineEdit")->setText("earlier");
    send(dialog, reports);

    QCOMPARE(closer.shown(), boxes);
    QCOMPARE(child<QLabel>(dialog, "Processing_label")->text(), processing);
    QCOMPARE(child<QLineEdit>(dialog, "Info_lineEdit")->text(), QString());
    QCOMPARE(DialogProbe::targetStarted(dialog), targetStarted);
    for (int index = 0; index < kChipLabels.size(); ++index)
        QCOMPARE(child(dialog, kChipLabels[index])->styleSheet(),
                 index == highlighted ? kYellow : kPlain);
}

void ProgressMessagesTest::popUpTitles_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("title");
    QTest::newRow("error") << 0 << "Error";
    QTest::newRow("warning") << 1 << "Warning";
    QTest::newRow("information") << 2 << "Information";
    QTest::newRow("any other type") << 3 << "Error";
    QTest::newRow("negative type") << -1 << "Error";
}

void ProgressMessagesTest::popUpTitles()
{
    QFETCH(int, type);
    QFETCH(QString, title);

    MainDialog dialog;
    MessageBoxCloser closer;
    send(dialog, {popup(char(type), "File open error!")});

    // QCOMPARE returns from the test on a mismatch, so first() is reached only with one box
    // present.
    QCOMPARE(closer.boxes.size(), 1);
    const MessageBoxCloser::Box &box = closer.boxes.first();
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, QStringLiteral("File open error!"));
    QCOMPARE(box.parent, &dialog);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// Nothing changes until the window's own thread takes the reports from its queue.
void ProgressMessagesTest::reportsArriveQueuedAndInOrder()
{
    MainDialog dialog;
    GUI_Message &worker = DialogProbe::worker(dialog);
    emitFromOtherThread([&] {
        emit worker.StatusSignal(StatusWaitChip, ChipMotor);
        emit worker.StatusSignal(StatusProgress, 20);
        emit worker.StatusSignal(StatusProgress, 30);
    });
    auto *processing = child<QLabel>(dialog, "Processing_label");
    auto *info = child<QLineEdit>(dialog, "Info_lineEdit");
    // The other thread has emitted by now, yet both widgets hold their starting texts: the reports
    // are waiting in the queue and did not touch the window from that thread.
    QCOMPARE(processing->text(), QStringLiteral("Ready"));
    QCOMPARE(info->text(), QString());

    // Delivers the three reports in order. Progress 20 replaces the wait for Motor with
    // Processing, and progress 30 adds one dot; any other order would end on a different text or
    // percentage.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(processing->text(), QStringLiteral("30%"));
    QCOMPARE(info->text(), QStringLiteral("Processing."));
}

QTEST_MAIN(ProgressMessagesTest)
#include "tst_progress_messages.moc"
