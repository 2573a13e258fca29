/*
 * Builds the main window's widgets in code, each with a fixed rectangle and an object name and
 * some with an Arial font, and keeps their pointers in the struct for the dialog's code. Widgets
 * are created first, then given their texts, and the slots are connected last, because that step
 * looks up finished children by object name. The dialog owns the widgets, so the struct's raw
 * pointers are good only while the dialog lives. There is no layout manager: a resize moves
 * nothing.
 */
#include "dialog_widgets.h"

#include "engine/report_words.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

namespace {

// The size is in points, so text follows the screen's logical DPI while the rectangles it has to
// fit do not.
QFont arial(int pointSize, bool bold)
{
    QFont font;
    font.setFamily(QStringLiteral("Arial"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

// Without a font the widget keeps the application's default one. Check boxes start
// unchecked, the combo box not editable and Serial_lineEdit editable, as Qt makes them.
template <class Widget>
Widget *create(QDialog *dialog, const char *name, const QRect &geometry,
               const QFont *font = nullptr)
{
    // The parent deletes the widget, so nothing that holds the returned pointer may delete it as
    // well.
    auto *widget = new Widget(dialog);
    // The name is half of the slot lookup: "CM_pushButton" and the signal clicked lead to
    // on_CM_pushButton_clicked. Renaming one without the other leaves the button dead.
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    if (font)
        widget->setFont(*font);
    return widget;
}

// Returns the source text itself when no installed translation has an entry for it in the
// "MainDialog" context.
QString text(const char *source)
{
    return QCoreApplication::translate("MainDialog", source);
}

} // namespace

// Must run once, before any member is used. A second call would put another set of widgets over
// the first, which would stay alive under the dialog.
void DialogWidgets::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("MainDialog"));
    dialog->setEnabled(true);
    // Only a starting size: MainDialog fixes the width at 676 and the height at 419 or 459,
    // depending on the serial-number area.
    dialog->resize(676, 466);
    dialog->setAutoFillBackground(false);
    dialog->setSizeGripEnabled(false);

    const QFont rowLabel = arial(14, true);
    const QFont path = arial(10, false);
    const QFont status = arial(26, true);
    const QFont line = arial(12, false);
    const QFont process = arial(22, false);

    // The five target rows share their columns and stand 50 pixels apart: Master at y 20, ISP 70,
    // Motor 120, CM 170, DSP 220. Creation starts with CM instead, and reordering these lines
    // would change the Tab order.
    CM_Label = create<QLabel>(dialog, "CM_Label", {80, 170, 81, 21}, &rowLabel);
    CM_lineEdit = create<QLineEdit>(dialog, "CM_lineEdit", {170, 170, 381, 31}, &path);
    // Read-only stops typing but not setText, through which MainDialog shows a stored or browsed
    // path.
    CM_lineEdit->setReadOnly(true);
    CM_checkBox = create<QCheckBox>(dialog, "CM_checkBox", {30, 170, 41, 16});
    CM_pushButton = create<QPushButton>(dialog, "CM_pushButton", {580, 170, 81, 31});
    Processing_label = create<QLabel>(dialog, "Processing_label", {70, 290, 141, 51}, &status);
    ComPort_comboBox = create<QComboBox>(dialog, "ComPort_comboBox", {350, 300, 91, 21});
    ComPort_label = create<QLabel>(dialog, "ComPort_label", {260, 300, 71, 21}, &line);
    Process_pushButton =
        create<QPushButton>(dialog, "Process_pushButton", {520, 270, 141, 81}, &process);
    // This is the place for a visible serial-number area; MainDialog moves the line up to y 380
    // when the area is hidden.
    Info_lineEdit = create<QLineEdit>(dialog, "Info_lineEdit", {40, 420, 621, 20}, &line);
    Info_lineEdit->setReadOnly(true);
    Master_Label = create<QLabel>(dialog, "Master_Label", {80, 20, 71, 21}, &rowLabel);
    Master_checkBox = create<QCheckBox>(dialog, "Master_checkBox", {30, 30, 41, 16});
    Master_pushButton = create<QPushButton>(dialog, "Master_pushButton", {580, 20, 81, 31});
    Master_lineEdit = create<QLineEdit>(dialog, "Master_lineEdit", {170, 20, 381, 31}, &path);
    Master_lineEdit->setReadOnly(true);
    Motor_checkBox = create<QCheckBox>(dialog, "Motor_checkBox", {30, 120, 41, 16});
    Motor_Label = create<QLabel>(dialog, "Motor_Label", {80, 120, 71, 21}, &rowLabel);
    Motor_pushButton = create<QPushButton>(dialog, "Motor_pushButton", {580, 120, 81, 31});
    Motor_lineEdit = create<QLineEdit>(dialog, "Motor_lineEdit", {170, 120, 381, 31}, &path);
    Motor_lineEdit->setReadOnly(true);
    DSP_checkBox = create<QCheckBox>(dialog, "DSP_checkBox", {30, 220, 41, 16});
    DSP_lineEdit = create<QLineEdit>(dialog, "DSP_lineEdit", {170, 220, 381, 31}, &path);
    DSP_lineEdit->setReadOnly(true);
    DSP_pushButton = create<QPushButton>(dialog, "DSP_pushButton", {580, 220, 81, 31});
    DSP_Label = create<QLabel>(dialog, "DSP_Label", {80, 220, 81, 21}, &rowLabel);
    ISP_checkBox = create<QCheckBox>(dialog, "ISP_checkBox", {30, 70, 41, 16});
    ISP_pushButton = create<QPushButton>(dialog, "ISP_pushButton", {580, 70, 81, 31});
    ISP_lineEdit = create<QLineEdit>(dialog, "ISP_lineEdit", {170, 70, 381, 31}, &path);
    ISP_lineEdit->setReadOnly(true);
    ISP_Label = create<QLabel>(dialog, "ISP_Label", {80, 70, 81, 21}, &rowLabel);
    // The serial-number widgets start at y 370 and so overlap the information line's higher place;
    // they have to be hidden while it is there.
    Serial_Write_pushButton =
        create<QPushButton>(dialog, "Serial_Write_pushButton", {580, 370, 81, 31});
    Serail_Label = create<QLabel>(dialog, "Serail_Label", {50, 370, 81, 21}, &rowLabel);
    Serial_Read_pushButton =
        create<QPushButton>(dialog, "Serial_Read_pushButton", {480, 370, 81, 31});
    Serial_lineEdit = create<QLineEdit>(dialog, "Serial_lineEdit", {140, 370, 311, 31}, &line);

    // Texts are assigned once every widget exists; the line edits and check boxes have none.
    CM_Label->setText(text(kReportWords.chips[ChipCM].label));
    CM_pushButton->setText(text("Browse"));
    Processing_label->setText(text(kReportWords.ready));
    ComPort_label->setText(text("ComPort"));
    Process_pushButton->setText(text("Process"));
    Master_Label->setText(text(kReportWords.chips[ChipMaster].label));
    Master_pushButton->setText(text("Browse"));
    Motor_Label->setText(text(kReportWords.chips[ChipMotor].label));
    Motor_pushButton->setText(text("Browse"));
    DSP_pushButton->setText(text("Browse"));
    DSP_Label->setText(text(kReportWords.chips[ChipDSP].label));
    ISP_pushButton->setText(text("Browse"));
    ISP_Label->setText(text(kReportWords.chips[ChipISP].label));
    // translate() reads its source as UTF-8, so these literals must reach it in that encoding.
    Serial_Write_pushButton->setText(text("寫入"));
    Serail_Label->setText(text("機器序號"));
    Serial_Read_pushButton->setText(text("讀取"));

    // The slots are live from here on: when the MainDialog constructor then ticks a box, its
    // stateChanged slot already runs.
    QMetaObject::connectSlotsByName(dialog);
}
