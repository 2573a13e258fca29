/*
 * Checks that the main window keeps the ticked targets and their image paths in Save.ini from one
 * run to the next. A test prepares the file or drives the window's widgets, then reads the file or
 * opens a second window, which stands for a restart. ScratchDirectory gives each test row a
 * current directory of its own, so no row sees the file of another. Windows that change something
 * live in inner blocks, because the file is examined only once they are gone.
 */
#include "dialog_test_support.h"
#include "tests/support/fifo.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

namespace {

// In the same order as the target bits and targetNames(); these are the keys in the file, while
// the names belong to the widgets.
const QStringList kKeys{"MASTER", "MOTOR", "CM", "DSP", "ISP"};

// Ticked targets as a set of bits, bit 0 Master up to bit 4 ISP.
bool ticked(int mask, int target)
{
    return mask & (1 << target);
}

// QSettings can be neither copied nor moved; returning it works because the result is built
// straight in the caller's variable.
QSettings saveIni(const QString &directory = QDir::currentPath())
{
    return QSettings(directory + "/Save.ini", QSettings::IniFormat);
}

void checkRows(MainDialog &dialog, int tickedMask, const QStringList &paths)
{
    // The path is compared for unticked rows too: a stored path is shown even while its line is
    // disabled. A failed check leaves only this helper, and the calling test goes on.
    for (int target = 0; target < 5; ++target) {
        const QString name = targetNames()[target];
        const bool on = ticked(tickedMask, target);
        QCOMPARE(child<QCheckBox>(dialog, name + "_checkBox")->isChecked(), on);
        QCOMPARE(child(dialog, name + "_pushButton")->isEnabled(), on);
        auto *path = child<QLineEdit>(dialog, name + "_lineEdit");
        QCOMPARE(path->isEnabled(), on);
        QCOMPARE(path->text(), paths[target]);
    }
}

// Chooses the file with the target's Browse button, as a user does.
void browse(MainDialog &dialog, const QString &target, const QString &file)
{
    // Set up before the click, since the file dialog comes up and is answered while click runs;
    // seen then tells that it did appear.
    FileDialogAnswer answer(file);
    child<QPushButton>(dialog, target + "_pushButton")->click();
    QVERIFY(answer.seen);
}

} // namespace

class SavedSelectionsTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { scratch = std::make_unique<ScratchDirectory>(); }
    void cleanup() { scratch.reset(); }

    void startsFromStoredSelections_data();
    void startsFromStoredSelections();
    void selectionsSurviveARestart_data();
    void selectionsSurviveARestart();
    void untickedPathIsNotWritten();
    void fileIsTheOneOfTheStartDirectory();
    void somethingElseUnderTheName_data();
    void somethingElseUnderTheName();

private:
    std::unique_ptr<ScratchDirectory> scratch;
};

void SavedSelectionsTest::startsFromStoredSelections_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("tickedMask");
    QTest::addColumn<QStringList>("paths");
    const QStringList none{"", "", "", "", ""};
    const QStringList all{"/fw/master.bin", "/fw/motor.bin", "/fw/cm.bin", "/fw/dsp.bin",
                          "/fw/isp.bin"};
    QTest::newRow("no file") << "" << 0 << none;
    // MASTER=true counts only under ENABLE_STATE; in another group it ticks nothing.
    QTest::newRow("file without the groups") << "[OTHER]\nMASTER=true\n" << 0 << none;
    QTest::newRow("master and cm, every path shown")
        << "[ENABLE_STATE]\nMASTER=true\nMOTOR=false\nCM=true\nDSP=false\nISP=false\n"
           "[FILE_PATH]\nMASTER=/fw/master.bin\nMOTOR=/fw/motor.bin\nCM=/fw/cm.bin\n"
           "DSP=/fw/dsp.bin\nISP=/fw/isp.bin\n"
        << 0b00101 << all;
    // 0b10000 is ISP alone. The DSP path is still shown, although DSP is not ticked.
    QTest::newRow("missing keys are unticked and empty")
        << "[ENABLE_STATE]\nISP=true\n[FILE_PATH]\nDSP=/fw/dsp.bin\n"
        << 0b10000 << QStringList{"", "", "", "/fw/dsp.bin", ""};
}

void SavedSelectionsTest::startsFromStoredSelections()
{
    QFETCH(QString, file);
    QFETCH(int, tickedMask);
    QFETCH(QStringList, paths);
    if (!file.isEmpty()) {
        // The file closes with this block, so its text is on disk before the window opens.
        QFile ini(scratch->file("Save.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(file.toUtf8());
    }

    MainDialog dialog;
    checkRows(dialog, tickedMask, paths);
    const DownloadJob &job = DialogProbe::job(dialog);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE((QVector<bool>{job.masterEnabled, job.motorEnabled, job.cmEnabled, job.dspEnabled,
                            job.ispEnabled}),
             (QVector<bool>{ticked(tickedMask, 0), ticked(tickedMask, 1), ticked(tickedMask, 2),
                            ticked(tickedMask, 3), ticked(tickedMask, 4)}));
    QCOMPARE((QStringList{job.masterPath, job.motorPath, job.cmPath, job.dspPath, job.ispPath}),
             paths);
}

void SavedSelectionsTest::selectionsSurviveARestart_data()
{
    QTest::addColumn<int>("tickedMask");
    QTest::newRow("master and cm") << 0b00101;
    QTest::newRow("all five") << 0b11111;
    QTest::newRow("none") << 0;
}

void SavedSelectionsTest::selectionsSurviveARestart()
{
    QFETCH(int, tickedMask);
    QDir().mkdir("images");
    QStringList paths;
    for (int target = 0; target < 5; ++target) {
        QString path;
        if (ticked(tickedMask, target)) {
            path = scratch->file("images/" + targetNames()[target] + ".bin");
            QFile(path).open(QIODevice::WriteOnly);
        }
        paths << path;
    }

    {
        MainDialog dialog;
        for (int target = 0; target < 5; ++target) {
            if (!ticked(tickedMask, target))
                continue;
            // Ticking comes first: the Browse button is disabled until then, and click does
            // nothing on a disabled button.
            child<QCheckBox>(dialog, targetNames()[target] + "_checkBox")->click();
            browse(dialog, targetNames()[target], paths[target]);
        }
    }

    QSettings ini = saveIni();
    for (int target = 0; target < 5; ++target) {
        const QString key = kKeys[target];
        // Every target gets an ENABLE_STATE entry, but only a ticked one gets a path. For 0b00101
        // MASTER and CM read true and have a FILE_PATH key; the other three read false and have
        // none.
        QCOMPARE(ini.value("ENABLE_STATE/" + key).toString(),
                 ticked(tickedMask, target) ? "true" : "false");
        QCOMPARE(ini.contains("FILE_PATH/" + key), ticked(tickedMask, target));
    }

    MainDialog restarted;
    checkRows(restarted, tickedMask, paths);
}

void SavedSelectionsTest::untickedPathIsNotWritten()
{
    QDir().mkdir("images");
    const QString stored = scratch->file("images/old.bin");
    const QString chosen = scratch->file("images/new.bin");
    QFile(chosen).open(QIODevice::WriteOnly);
    {
        // The end of the block destroys the settings object, which writes the values out before
        // the window reads them.
        QSettings ini = saveIni();
        ini.setValue("ENABLE_STATE/DSP", true);
        ini.setValue("FILE_PATH/DSP", stored);
    }

    {
        MainDialog dialog;
        // DSP starts ticked from the file, so its button works. The new path reaches the line edit
        // only: the target is unticked before the window closes, and the stored path must survive.
        browse(dialog, "DSP", chosen);
        QCOMPARE(child<QLineEdit>(dialog, "DSP_lineEdit")->text(), chosen);
        child<QCheckBox>(dialog, "DSP_checkBox")->click();
    }

    QSettings ini = saveIni();
    QCOMPARE(ini.value("ENABLE_STATE/DSP").toString(), QStringLiteral("false"));
    QCOMPARE(ini.value("FILE_PATH/DSP").toString(), stored);

    MainDialog restarted;
    checkRows(restarted, 0, {"", "", "", stored, ""});
}

// The file is fixed when the window opens; a later change of directory does
// not move it.
void SavedSelectionsTest::fileIsTheOneOfTheStartDirectory()
{
    QTemporaryDir other;
    {
        MainDialog dialog;
        QDir::setCurrent(other.path());
        child<QCheckBox>(dialog, "Master_checkBox")->click();
    }
    // Has to come before the second window, which creates a Save.ini in this directory.
    QVERIFY(!QFile::exists(other.filePath("Save.ini")));
    QCOMPARE(saveIni(scratch->path()).value("ENABLE_STATE/MASTER").toString(),
             QStringLiteral("true"));

    {
        MainDialog elsewhere;
        checkRows(elsewhere, 0, {"", "", "", "", ""});
    }
    QSettings created = saveIni(other.path());
    // Even an untouched window stores all five states, but no path group, as nothing is ticked.
    for (const QString &key : kKeys)
        QCOMPARE(created.value("ENABLE_STATE/" + key).toString(), QStringLiteral("false"));
    QVERIFY(created.childGroups().contains("ENABLE_STATE"));
    QVERIFY(!created.childGroups().contains("FILE_PATH"));
}

void SavedSelectionsTest::somethingElseUnderTheName_data()
{
    QTest::addColumn<bool>("fifo"); // else a directory
    QTest::newRow("FIFO") << true;
    QTest::newRow("directory") << false;
}

// Opening a FIFO would block the window until some writer came; neither it nor a directory is
// read or replaced, and the window starts with nothing ticked.
void SavedSelectionsTest::somethingElseUnderTheName()
{
    QFETCH(bool, fifo);
    std::unique_ptr<Fifo> pipe;
    if (fifo) {
        pipe = std::make_unique<Fifo>(scratch->file("Save.ini"));
        QVERIFY(pipe->made());
    } else {
        QVERIFY(QDir().mkdir("Save.ini"));
    }
    {
        MainDialog dialog;
        checkRows(dialog, 0, {"", "", "", "", ""});
        // Gives the window a change to save, so that writing, too, meets the FIFO or directory.
        child<QCheckBox>(dialog, "Master_checkBox")->click();
    }
    const QFileInfo left(scratch->file("Save.ini"));
    // isFile is false for both a FIFO and a directory, so the pair shows that something is still
    // there and that no regular file took its place.
    QVERIFY(left.exists() && !left.isFile());
    if (pipe)
        QVERIFY(!pipe->opened());
}

QTEST_MAIN(SavedSelectionsTest)
#include "tst_saved_selections.moc"
