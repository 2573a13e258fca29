#pragma once

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

// The widgets of the main window, in creation order: that order is also the
// Tab order, since none is set explicitly.
struct DialogWidgets {
    QLabel *CM_Label;
    QLineEdit *CM_lineEdit;
    QCheckBox *CM_checkBox;
    QPushButton *CM_pushButton;
    QLabel *Processing_label;
    QComboBox *ComPort_comboBox;
    QLabel *ComPort_label;
    QPushButton *Process_pushButton;
    QLineEdit *Info_lineEdit;
    QLabel *Master_Label;
    QCheckBox *Master_checkBox;
    QPushButton *Master_pushButton;
    QLineEdit *Master_lineEdit;
    QCheckBox *Motor_checkBox;
    QLabel *Motor_Label;
    QPushButton *Motor_pushButton;
    QLineEdit *Motor_lineEdit;
    QCheckBox *DSP_checkBox;
    QLineEdit *DSP_lineEdit;
    QPushButton *DSP_pushButton;
    QLabel *DSP_Label;
    QCheckBox *ISP_checkBox;
    QPushButton *ISP_pushButton;
    QLineEdit *ISP_lineEdit;
    QLabel *ISP_Label;
    QPushButton *Serial_Write_pushButton;
    QLabel *Serail_Label;
    QPushButton *Serial_Read_pushButton;
    QLineEdit *Serial_lineEdit;

    // Builds the widgets as children of the dialog, assigns their texts and
    // connects the dialog's on_<object>_<signal> slots by name.
    void setupUi(QDialog *dialog);
};
