// The fault matrix, every row: each exchange the simulator names spoiled in every way it can be,
// and the camera vanishing in each leg, in virtual time (fault_matrix.h).
#include "fault_matrix.h"

#include "sim/chip.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace faultmatrix;

// Turns the table from rows() into QtTest cases. Each group has a pair of slots: the _data slot
// picks the group's rows through addRows, and QtTest then calls the other slot once per row, where
// runRow plays it. The rows share one temporary directory and the images that initTestCase writes
// there before them.
class FaultMatrix : public QObject
{
    Q_OBJECT

    QTemporaryDir work;

    // Passes a row's position rather than the row itself, so rows() must keep its order between
    // this call and runRow.
    void addRows(const char *group)
    {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < rows().size(); ++i)
            if (rows()[i].group() == group)
                QTest::newRow(rows()[i].name().c_str()) << int(i);
    }

    void runRow()
    {
        QFETCH(int, index);
        const Row &row = rows()[size_t(index)];
        const Outcome outcome = run(row, work.filePath(QStringLiteral("images")).toStdString(),
                                    work.path().toStdString());
        qInfo("%s", tableLine(row, outcome).c_str());
        // Comes before the check because QVERIFY2 returns on failure. One failed row keeps the
        // whole shared directory.
        if (!outcome.problems.empty())
            work.setAutoRemove(false); // the failed row's trace, state and output stay
        QVERIFY2(outcome.problems.empty(), outcome.problems.c_str());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        // Must be the same path that runRow hands to run().
        writeImages(work.filePath(QStringLiteral("images")).toStdString());
    }

    // A new exchange, or a spoiling mode a chip starts to declare, cannot go untested.
    void everyExchangeHasRows()
    {
        std::vector<std::string> exchanges;
        for (const camsim::ChipType &chip : camsim::builtInChips()) {
            exchanges.insert(exchanges.end(), chip.exchanges.begin(), chip.exchanges.end());
            for (const auto &[exchange, modes] : chip.spoils)
                for (camsim::FaultMode mode : modes) {
                    bool found = false;
                    // Matches the mode name only at the start of the fault, so text may follow it:
                    // "late" would match "late=6000:1".
                    for (const Row &row : rows())
                        for (const std::string &fault : row.faults)
                            found = found || (row.exchange == exchange &&
                                              fault.rfind(camsim::faultModeName(mode), 0) == 0);
                    QVERIFY2(found, (exchange + ":" + camsim::faultModeName(mode)).c_str());
                }
        }
        // With no exchanges the check below would pass without testing anything.
        QVERIFY(!exchanges.empty());
        // Gathered first so that one failure lists them all.
        std::string missing;
        for (const std::string &name : missingExchanges(exchanges))
            missing += name + " ";
        QVERIFY2(missing.empty(), ("no row: " + missing).c_str());
    }

    // A row runs only if its group is named in one of these _data slots, so a new group needs its
    // own pair.
    void mainController_data() { addRows("mc"); }
    void mainController() { runRow(); }
    void isp_data() { addRows("isp"); }
    void isp() { runRow(); }
    void dsp_data() { addRows("dsp"); }
    void dsp() { runRow(); }
    void cameraModule_data() { addRows("cm-rom"); }
    void cameraModule() { runRow(); }
    void masterBootLoader_data() { addRows("master-bl"); }
    void masterBootLoader() { runRow(); }
    void motorBootLoader_data() { addRows("motor-bl"); }
    void motorBootLoader() { runRow(); }
    void vanishing_data() { addRows("vanishing"); }
    void vanishing() { runRow(); }
};

QTEST_GUILESS_MAIN(FaultMatrix)
#include "tst_fault_matrix.moc"
