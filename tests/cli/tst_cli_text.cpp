/*
 * Checks two functions that judge bytes as UTF-8 for different ends: escapedForTerminal() has to
 * turn its input into printable text, while serialTextProblem() accepts the input or says what is
 * wrong with it. QtTest calls each _data slot first to fill a table, then runs the slot of the
 * same name once per row. The tables part ways on the backslash, which is escaped for the terminal
 * but accepted in serial text.
 */
#include "cli/cli_text.h"

#include <QtTest>

class TestCliText : public QObject
{
    Q_OBJECT
private slots:
    void escaped_data();
    void escaped();
    void serialText_data();
    void serialText();
};

void TestCliText::escaped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("printable ASCII") << QByteArray("TX-2026 a~") << QByteArray("TX-2026 a~");
    // The length 3 is needed: without it the array would end at the leading NUL and be empty.
    QTest::newRow("NUL, ESC, DEL")
        << QByteArray("\x00\x1b\x7f", 3) << QByteArray("\\x00\\x1b\\x7f");
    QTest::newRow("backslash") << QByteArray("a\\b") << QByteArray("a\\x5cb");
    QTest::newRow("two, three and four bytes")
        << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
        << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // C2 9B is U+009B, well-formed but a control, so both its bytes are escaped; C2 A0 is U+00A0
    // and passes unchanged.
    QTest::newRow("C1 control, then no-break space")
        << QByteArray("\xc2\x9b\xc2\xa0") << QByteArray("\\xc2\\x9b\xc2\xa0");
    // C0 AF would decode to 0x2F, a slash spread over two bytes, which UTF-8 forbids.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    // The lead byte alone is escaped; what follows is judged on its own.
    QTest::newRow("cut-off sequence, then ASCII")
        << QByteArray("\xe2\x82Z") << QByteArray("\\xe2\\x82Z");
    QTest::newRow("cut off at the end") << QByteArray("A\xf0\x9f") << QByteArray("A\\xf0\\x9f");
    // The literal is split because \x80A would be read as one hexadecimal escape.
    QTest::newRow("stray continuation byte") << QByteArray("\x80"
                                                           "A")
                                             << QByteArray("\\x80A");
}

void TestCliText::escaped()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, printed);
    QCOMPARE(escapedForTerminal(bytes), printed);
}

void TestCliText::serialText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("problem"); // a fragment; empty when the text is accepted
    QTest::newRow("ASCII") << QByteArray("TX-2026") << QString();
    QTest::newRow("UTF-8") << QByteArray("CAM\xc3\xa9\xe2\x82\xac") << QString();
    QTest::newRow("backslash") << QByteArray("A\\B") << QString();
    QTest::newRow("tab") << QByteArray("A\tB") << "control character";
    QTest::newRow("DEL") << QByteArray("A\x7f") << "control character";
    QTest::newRow("C1 control") << QByteArray("A\xc2\x85") << "control character";
    QTest::newRow("Latin-1 byte") << QByteArray("A\xe9") << "not valid UTF-8";
    // C1 81 would decode to 0x41, the letter A, which has a one-byte form.
    QTest::newRow("overlong") << QByteArray("\xc1\x81") << "not valid UTF-8";
    QTest::newRow("surrogate") << QByteArray("\xed\xbf\xbf") << "not valid UTF-8";
}

void TestCliText::serialText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, problem);
    const QString found = serialTextProblem(text);
    if (problem.isEmpty())
        QVERIFY2(found.isEmpty(), qPrintable(found));
    else
        QVERIFY2(found.contains(problem), qPrintable(found));
}

QTEST_GUILESS_MAIN(TestCliText)
#include "tst_cli_text.moc"
