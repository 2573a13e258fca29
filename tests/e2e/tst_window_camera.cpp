#include "camera_fixture.h"
#include "tests/app/dialog_test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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
    QVERIFY2(index >= 0, qPrintable(port));
    ports->setCurrentIndex(index);
}

void waitForIdle(MainDialog &dialog)
{
    QTRY_VERIFY_WITH_TIMEOUT(child(dialog, "Process_pushButton")->isEnabled(), 15000);
}

} // namespace

class TestWindowCamera : public QObject
{
    Q_OBJECT
private slots:
    void serialReadFillsTheLine();
    void processWithoutTickEndsReady();
    void malformedKeysStartNoJob();
};

void TestWindowCamera::serialReadFillsTheLine()
{
    ScratchDirectory dir;
    CameraFixture camera(withSerial("WIN42"));
    qputenv("TARNEX_EXTRA_PORTS", camera.port().toLocal8Bit());
    MainDialog dialog;
    choosePort(dialog, camera.port());
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Serial_Read_pushButton")->click();
    waitForIdle(dialog);
    QCOMPARE(child<QLineEdit>(dialog, "Serial_lineEdit")->text(), QStringLiteral("WIN42"));
    QVERIFY(boxes.shown().isEmpty());
}

void TestWindowCamera::processWithoutTickEndsReady()
{
    ScratchDirectory dir;
    CameraFixture camera;
    qputenv("TARNEX_EXTRA_PORTS", camera.port().toLocal8Bit());
    MainDialog dialog;
    choosePort(dialog, camera.port());
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Process_pushButton")->click();
    waitForIdle(dialog);
    QCOMPARE(child<QLabel>(dialog, "Processing_label")->text(), QStringLiteral("Ready"));
    QVERIFY(boxes.shown().isEmpty());
    QCOMPARE(int(camera.sent().size()), 6); // the closing frames
}

void TestWindowCamera::malformedKeysStartNoJob()
{
    ScratchDirectory dir;
    QFile keys(dir.file("CameraKeys.ini"));
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write("[KEYS]\nISP_COMMAND_KEY=54 4E 58\n");
    keys.close();
    CameraFixture camera(withSerial("WIN42"));
    qputenv("TARNEX_EXTRA_PORTS", camera.port().toLocal8Bit());
    MainDialog dialog;
    choosePort(dialog, camera.port());
    MessageBoxCloser boxes;
    child<QPushButton>(dialog, "Serial_Read_pushButton")->click();
    QTRY_COMPARE(boxes.shown().size(), 1);
    QVERIFY2(boxes.shown().first().startsWith("Error: ") &&
                 boxes.shown().first().contains("ISP_COMMAND_KEY"),
             qPrintable(boxes.shown().first()));
    QVERIFY(child(dialog, "Process_pushButton")->isEnabled());
    QVERIFY(!DialogProbe::worker(dialog).isRunning());
    QTest::qWait(100);
    QVERIFY(camera.sent().empty());
}

QTEST_MAIN(TestWindowCamera)
#include "tst_window_camera.moc"
