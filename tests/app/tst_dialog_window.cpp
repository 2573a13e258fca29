/*
 * Checks how the window looks and how it reacts to the keyboard, without running a job. One table
 * describes the child widgets and serves two purposes: each row is compared with the real widget,
 * and the order of the rows is the expected order of creation and of the Tab key. The port tests
 * set an environment variable before they construct the window, as the list is expected to be
 * filled by then. The key tests send events directly to a widget and then look at the window's
 * size, the visible controls or the buttons' click signals.
 */
#include "dialog_test_support.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The name is both the object name used to find the widget and the tag of its test row, so it must
// be unique.
struct WidgetRow {
    const char *name;
    const char *className;
    // Relative to the window, as x, y, width and height.
    QRect geometry;
    char font; // A to E as below, '-' for the application's font
    const char *text;
    // Compared as text in widgets(). An empty string there means that nothing more is checked, and
    // so would a word that widgets() does not know.
    const char *setting; // property fixed at construction, if any
    bool enabled;        // at start without Save.ini
    bool hidden;
};

// In creation order, which is also the Tab order.
const WidgetRow kWidgets[] = {
    {"CM_Label", "QLabel", {80, 170, 81, 21}, 'A', "CM", "", true, false},
    {"CM_lineEdit", "QLineEdit", {170, 170, 381, 31}, 'B', "", "read-only", false, false},
    {"CM_checkBox", "QCheckBox", {30, 170, 41, 16}, '-', "", "unchecked", true, false},
    {"CM_pushButton", "QPushButton", {580, 170, 81, 31}, '-', "Browse", "", false, false},
    {"Processing_label", "QLabel", {70, 290, 141, 51}, 'C', "Ready", "", true, false},
    {"ComPort_comboBox", "QComboBox", {350, 300, 91, 21}, '-', "", "not editable", true, false},
    {"ComPort_label", "QLabel", {260, 300, 71, 21}, 'D', "ComPort", "", true, false},
    {"Process_pushButton", "QPushButton", {520, 270, 141, 81}, 'E', "Process", "", true, false},
    {"Info_lineEdit", "QLineEdit", {40, 380, 621, 20}, 'D', "", "read-only", true, false},
    {"Master_Label", "QLabel", {80, 20, 71, 21}, 'A', "Master", "", true, false},
    {"Master_checkBox", "QCheckBox", {30, 30, 41, 16}, '-', "", "unchecked", true, false},
    {"Master_pushButton", "QPushButton", {580, 20, 81, 31}, '-', "Browse", "", false, false},
    {"Master_lineEdit", "QLineEdit", {170, 20, 381, 31}, 'B', "", "read-only", false, false},
    {"Motor_checkBox", "QCheckBox", {30, 120, 41, 16}, '-', "", "unchecked", true, false},
    {"Motor_Label", "QLabel", {80, 120, 71, 21}, 'A', "Motor", "", true, false},
    {"Motor_pushButton", "QPushButton", {580, 120, 81, 31}, '-', "Browse", "", false, false},
    {"Motor_lineEdit", "QLineEdit", {170, 120, 381, 31}, 'B', "", "read-only", false, false},
    {"DSP_checkBox", "QCheckBox", {30, 220, 41, 16}, '-', "", "unchecked", true, false},
    {"DSP_lineEdit", "QLineEdit", {170, 220, 381, 31}, 'B', "", "read-only", false, false},
    {"DSP_pushButton", "QPushButton", {580, 220, 81, 31}, '-', "Browse", "", false, false},
    {"DSP_Label", "QLabel", {80, 220, 81, 21}, 'A', "DSP", "", true, false},
    {"ISP_checkBox", "QCheckBox", {30, 70, 41, 16}, '-', "", "unchecked", true, false},
    {"ISP_pushButton", "QPushButton", {580, 70, 81, 31}, '-', "Browse", "", false, false},
    {"ISP_lineEdit", "QLineEdit", {170, 70, 381, 31}, 'B', "", "read-only", false, false},
    {"ISP_Label", "QLabel", {80, 70, 81, 21}, 'A', "USB", "", true, false},
    {"Serial_Write_pushButton", "QPushButton", {580, 370, 81, 31}, '-', "寫入", "", true, true},
    {"Serail_Label", "QLabel", {50, 370, 81, 21}, 'A', "機器序號", "", true, true},
    {"Serial_Read_pushButton", "QPushButton", {480, 370, 81, 31}, '-', "讀取", "", true, true},
    {"Serial_lineEdit", "QLineEdit", {140, 370, 311, 31}, 'D', "", "editable", true, true},
};

// The controls that the key chord shows and hides; they are the rows of kWidgets marked hidden.
const QStringList kSerialArea{"Serial_lineEdit", "Serial_Read_pushButton",
                              "Serial_Write_pushButton", "Serail_Label"};

// Check boxes and push buttons are both covered by QAbstractButton. A combo box falls through to
// the empty string, which is what its row in the table holds.
QString widgetText(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *line = qobject_cast<QLineEdit *>(widget))
        return line->text();
    return QString();
}

// The event goes straight to the target and is handled before the call returns, so neither focus
// nor an active window is needed. Building it by hand also allows the auto-repeat flag to be set.
void sendKey(QWidget *target, QEvent::Type type, int key, bool autoRepeat)
{
    QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(target, &event);
}

} // namespace

class DialogWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        scratch = std::make_unique<ScratchDirectory>();
        // The environment outlives a test, so a value set by one port test would otherwise add
        // entries to the windows of the tests after it.
        qunsetenv("TARNEX_EXTRA_PORTS");
    }
    void cleanup() { scratch.reset(); }

    void widgets_data();
    void widgets();
    void creationAndTabOrder();
    void titleAndFixedSize();
    void portList_data();
    void portList();
    void portNamesShownWhole();
    void keyChord_data();
    void keyChord();
    void escapeAndEnterDoNothing_data();
    void escapeAndEnterDoNothing();

private:
    std::unique_ptr<ScratchDirectory> scratch;
};

// The texts are decoded from UTF-8 explicitly, because some rows hold Chinese characters.
void DialogWindowTest::widgets_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<char>("font");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hidden");
    for (const WidgetRow &row : kWidgets)
        QTest::newRow(row.name) << row.className << row.geometry << row.font
                                << QString::fromUtf8(row.text) << row.setting << row.enabled
                                << row.hidden;
}

void DialogWindowTest::widgets()
{
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(char, font);
    QFETCH(QString, text);
    QFETCH(QString, setting);
    QFETCH(bool, enabled);
    QFETCH(bool, hidden);

    MainDialog dialog;
    // The tag of the current row is the object name; child() ends the program if the window has no
    // such widget.
    QWidget *widget = child(dialog, QTest::currentDataTag());
    QCOMPARE(widget->parentWidget(), &dialog);
    QCOMPARE(widget->metaObject()->className(), className);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widgetText(widget), text);
    QCOMPARE(widget->isEnabled(), enabled);
    // The window is not shown here, so isVisible() would be false for every child. isHidden()
    // tells apart the ones that were hidden on purpose.
    QCOMPARE(widget->isHidden(), hidden);

    struct ExpectedFont {
        int pointSize;
        bool bold;
    };
    // The letters of the table's font column: 'A' is 14 point bold, 'B' is 10 point normal. All of
    // them are Arial.
    const QMap<char, ExpectedFont> fonts{
        {'A', {14, true}},  {'B', {10, false}}, {'C', {26, true}},
        {'D', {12, false}}, {'E', {22, false}},
    };
    // The attribute is set only when a widget is given a font of its own, so this holds whatever
    // the application's font is on the machine.
    if (font == '-') {
        QVERIFY(!widget->testAttribute(Qt::WA_SetFont));
    } else {
        QCOMPARE(widget->font().family(), QStringLiteral("Arial"));
        QCOMPARE(widget->font().pointSize(), fonts[font].pointSize);
        QCOMPARE(widget->font().weight(), fonts[font].bold ? int(QFont::Bold) : int(QFont::Normal));
    }

    if (setting == "read-only")
        QVERIFY(qobject_cast<QLineEdit *>(widget)->isReadOnly());
    else if (setting == "editable")
        QVERIFY(!qobject_cast<QLineEdit *>(widget)->isReadOnly());
    else if (setting == "unchecked")
        QVERIFY(!qobject_cast<QCheckBox *>(widget)->isChecked());
    else if (setting == "not editable")
        QVERIFY(!qobject_cast<QComboBox *>(widget)->isEditable());
}

void DialogWindowTest::creationAndTabOrder()
{
    MainDialog dialog;
    QStringList expected;
    for (const WidgetRow &row : kWidgets)
        expected << row.name;

    QStringList children;
    // children() keeps the order of creation but may also contain objects that are not widgets,
    // which are passed over.
    for (QObject *object : dialog.children()) {
        if (object->isWidgetType())
            children << object->objectName();
    }
    QCOMPARE(children, expected);

    QStringList focusChain;
    // The focus chain is a ring, so the walk ends when it is back at the window.
    for (QWidget *next = dialog.nextInFocusChain(); next != &dialog;
         next = next->nextInFocusChain()) {
        // The chain also passes through widgets inside other widgets, such as the parts of a combo
        // box; only direct children are in the table.
        if (next->parentWidget() == &dialog)
            focusChain << next->objectName();
    }
    QCOMPARE(focusChain, expected);
}

// Equal minimum and maximum sizes are what keep the user from resizing the window. The height of
// 419 is the one without the serial-number controls.
void DialogWindowTest::titleAndFixedSize()
{
    MainDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("MainDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Tarnex Download AP version 1.06"));
    dialog.show();
    QCOMPARE(dialog.size(), QSize(676, 419));
    QCOMPARE(dialog.minimumSize(), QSize(676, 419));
    QCOMPARE(dialog.maximumSize(), QSize(676, 419));
    QVERIFY(!dialog.isSizeGripEnabled());
}

void DialogWindowTest::portList_data()
{
    QTest::addColumn<QString>("extraPorts");
    QTest::addColumn<QStringList>("extraNames");
    const QString separator = QDir::listSeparator();
    QTest::newRow("system ports") << QString() << QStringList();
    // The doubled separator makes an empty entry between the two names, which must not turn up in
    // the list.
    QTest::newRow("extra ports after the system's")
        << "/tmp/cam-a" + separator + separator + "/tmp/cam-b"
        << QStringList{"/tmp/cam-a", "/tmp/cam-b"};
}

void DialogWindowTest::portList()
{
    QFETCH(QString, extraPorts);
    QFETCH(QStringList, extraNames);
    // For the first row the variable stays unset, as init() left it.
    if (!extraPorts.isEmpty())
        qputenv("TARNEX_EXTRA_PORTS", extraPorts.toLocal8Bit());

    // Built from the ports of the machine that runs the test, so it holds with any number of them,
    // even none. The extra names come after the system's.
    QStringList expected;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        expected << port.portName();
    expected << extraNames;

    MainDialog dialog;
    auto *ports = child<QComboBox>(dialog, "ComPort_comboBox");
    QStringList shown;
    for (int i = 0; i < ports->count(); ++i)
        shown << ports->itemText(i);
    QCOMPARE(shown, expected);
    // An empty list has no current entry, hence -1. value(0) then gives an empty string where
    // at(0) would be out of range.
    QCOMPARE(ports->currentIndex(), expected.isEmpty() ? -1 : 0);
    QCOMPARE(ports->currentText(), expected.value(0));
}

// The box keeps its narrow place, yet no name is cut: the open list is as wide as the longest
// name and the chosen one is shown whole as the box's tip, so that "/dev/pts/1" cannot pass for
// "/dev/pts/17".
void DialogWindowTest::portNamesShownWhole()
{
    const QStringList names{"/dev/pts/1", "/dev/pts/17",
                            "/dev/serial/by-id/usb-Tarnex_camera_adapter-if00-port0"};
    // Joined with the platform's list separator, which is the form the window splits again.
    qputenv("TARNEX_EXTRA_PORTS", names.join(QDir::listSeparator()).toLocal8Bit());
    MainDialog dialog;
    auto *ports = child<QComboBox>(dialog, "ComPort_comboBox");
    QCOMPARE(ports->geometry(), QRect(350, 300, 91, 21));
    const QFontMetrics metrics = ports->view()->fontMetrics();
    // The last name is the longest of the three. The width has to exceed the bare text, not just
    // equal it.
    QVERIFY2(ports->view()->minimumWidth() > metrics.horizontalAdvance(names.last()),
             qPrintable(QString::number(ports->view()->minimumWidth())));
    for (const QString &name : names) {
        // Ports of the machine may come first, so the index has to be looked up. findText()
        // matches the whole name by default, so "/dev/pts/1" does not find "/dev/pts/17".
        ports->setCurrentIndex(ports->findText(name));
        QCOMPARE(ports->toolTip(), name);
    }
}

// A script is a list of key events: C, A and S press Control, Alt and Shift,
// X presses any other key, lower case releases the key, and a trailing * marks
// an auto-repeated press.
void DialogWindowTest::keyChord_data()
{
    // The rows follow one rule: a press toggles the area whenever all three chord keys are down,
    // itself included. For "C A S X* X*", S shows it, the first X* hides it and the second shows
    // it again. For "C A S a X X", S shows it, and with Alt released the later presses change
    // nothing.
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("shown");
    QTest::newRow("no key") << "" << false;
    QTest::newRow("control alt shift") << "C A S" << true;
    QTest::newRow("shift alt control") << "S A C" << true;
    QTest::newRow("two of the three") << "C A" << false;
    QTest::newRow("other key first") << "X C A S" << true;
    QTest::newRow("released and pressed again hides") << "C A S s S" << false;
    QTest::newRow("any key while held toggles") << "C A S X" << false;
    QTest::newRow("each auto-repeat toggles") << "C A S X* X*" << true;
    QTest::newRow("auto-repeat of a chord key toggles") << "C A S S* S* S*" << false;
    QTest::newRow("no toggle once one is released") << "C A S a X X" << true;
    QTest::newRow("releasing another key clears nothing") << "C A S X x X" << true;
    QTest::newRow("chord again after full release") << "C A S c a s C A S" << false;
}

void DialogWindowTest::keyChord()
{
    QFETCH(QString, script);
    QFETCH(bool, shown);
    const QMap<QChar, int> keys{
        {'c', Qt::Key_Control}, {'a', Qt::Key_Alt}, {'s', Qt::Key_Shift}, {'x', Qt::Key_X}};

    MainDialog dialog;
    // Needed for the checks at the end, since isVisible() is false for children of a window that
    // is not shown.
    dialog.show();
    // Skipping empty parts gives the empty script no steps at all.
    for (const QString &step : script.split(' ', Qt::SkipEmptyParts)) {
        const QChar letter = step.at(0);
        // Case decides between press and release, and the key is looked up in lower case, so 'S'
        // and 's' mean the same key.
        sendKey(&dialog, letter.isUpper() ? QEvent::KeyPress : QEvent::KeyRelease,
                keys[letter.toLower()], step.endsWith('*'));
    }

    // The area adds 40 to the height, 419 to 459, and the information line moves down by the same
    // 40, from 380 to 420.
    const QSize size(676, shown ? 459 : 419);
    QCOMPARE(dialog.minimumSize(), size);
    QCOMPARE(dialog.maximumSize(), size);
    QCOMPARE(dialog.size(), size);
    QCOMPARE(child(dialog, "Info_lineEdit")->geometry(), QRect(40, shown ? 420 : 380, 621, 20));
    for (const QString &name : kSerialArea)
        QCOMPARE(child(dialog, name)->isVisible(), shown);
}

// An empty target stands for the window itself.
void DialogWindowTest::escapeAndEnterDoNothing_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("key");
    QTest::newRow("Escape on the window") << "" << int(Qt::Key_Escape);
    QTest::newRow("Escape in Serial_lineEdit") << "Serial_lineEdit" << int(Qt::Key_Escape);
    QTest::newRow("Return in Serial_lineEdit") << "Serial_lineEdit" << int(Qt::Key_Return);
    QTest::newRow("Enter in Serial_lineEdit") << "Serial_lineEdit" << int(Qt::Key_Enter);
    QTest::newRow("Return on the window") << "" << int(Qt::Key_Return);
}

void DialogWindowTest::escapeAndEnterDoNothing()
{
    QFETCH(QString, target);
    QFETCH(int, key);

    // With CM ticked its Browse button is enabled and becomes the dialog's
    // default button, which a plain dialog would press on Enter.
    QSettings(scratch->file("Save.ini"), QSettings::IniFormat).setValue("ENABLE_STATE/CM", true);
    // A guard against hanging: if the key did press Browse, the file dialog would block the test.
    // Cancelling it lets the test go on and fail on the click count instead.
    FileDialogAnswer cancel{QString()};
    MainDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Confirms the starting point; without a default button the Enter rows would prove nothing.
    QVERIFY(child<QPushButton>(dialog, "CM_pushButton")->isDefault());
    // The last of the three presses shows the serial-number controls, so that Serial_lineEdit can
    // take the focus.
    for (int chordKey : {Qt::Key_Control, Qt::Key_Alt, Qt::Key_Shift})
        sendKey(&dialog, QEvent::KeyPress, chordKey, false);
    // Released again before the tested key is sent, as any press with all three held would toggle
    // the area.
    for (int chordKey : {Qt::Key_Control, Qt::Key_Alt, Qt::Key_Shift})
        sendKey(&dialog, QEvent::KeyRelease, chordKey, false);
    QWidget *receiver = target.isEmpty() ? static_cast<QWidget *>(&dialog) : child(dialog, target);
    receiver->setFocus();

    // Held by pointer because a QSignalSpy cannot be copied into the vector.
    QVector<std::shared_ptr<QSignalSpy>> clicks;
    for (QPushButton *button : dialog.findChildren<QPushButton *>())
        clicks << std::make_shared<QSignalSpy>(button, &QPushButton::clicked);

    QTest::keyClick(receiver, Qt::Key(key));

    // A plain QDialog closes on Escape, which would hide the window.
    QVERIFY(dialog.isVisible());
    for (const auto &spy : clicks)
        QCOMPARE(spy->count(), 0);
}

// As the Q_OBJECT class is declared in this .cpp file, its moc output is included below.
QTEST_MAIN(DialogWindowTest)
#include "tst_dialog_window.moc"
