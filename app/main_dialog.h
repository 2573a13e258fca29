#pragma once

#include "engine/download_job.h"
#include "engine/master_thread.h"

#include <QDialog>

#include <array>
#include <memory>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSettings;
struct DialogWidgets;

// The tool's one window: targets, paths, port, Process, and the serial-number
// area that Control+Alt+Shift shows and hides.
class MainDialog : public QDialog
{
    Q_OBJECT
public:
    explicit MainDialog(QWidget *parent = nullptr);
    ~MainDialog() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_Master_pushButton_clicked();
    void on_Motor_pushButton_clicked();
    void on_CM_pushButton_clicked();
    void on_DSP_pushButton_clicked();
    void on_Master_checkBox_stateChanged(int arg1);
    void on_Motor_checkBox_stateChanged(int arg1);
    void on_CM_checkBox_stateChanged(int arg1);
    void on_DSP_checkBox_stateChanged(int arg1);
    void on_Process_pushButton_clicked();
    void on_ISP_pushButton_clicked();
    void on_ISP_checkBox_stateChanged(int arg1);
    void on_Serial_Read_pushButton_clicked();
    void on_Serial_Write_pushButton_clicked();
    void ProcessFinishSolt();
    void PopUpMessage(char type, const char *text);
    void ChipIDSolt(int chip);
    void StatusSolt(int state, int Status);

private:
    // The widgets and fields of one target, Master, Motor, CM, DSP or ISP.
    struct TargetRow {
        QCheckBox *checkBox;
        QLineEdit *lineEdit;
        QPushButton *browseButton;
        bool &enabled;
        QString &path;
        const char *settingsKey;
    };
    // Indexed by ChipIndex, which lists the targets in the same order.
    std::array<TargetRow, 5> targetRows();

    void loadEnableFlags();
    void loadPaths();
    void saveSelections();
    void fillPortList();
    void browse(const TargetRow &row);
    static void tick(const TargetRow &row, int state);
    void lockControls();
    void unlockControls();
    void startWorker();
    void setSerialAreaShown(bool shown);

    std::unique_ptr<DialogWidgets> ui;
    MasterThread worker;
    DownloadJob job;
    std::unique_ptr<QSettings> settings;
    bool jobOk = true;
    bool targetStarted = false;
    // The user asked to close the window while a job ran.
    bool closeWhenFinished = false;
    quint8 chordKeys = 0;
    bool serialAreaShown = false;
    // What StatusSolt showed last, to grow or restart the row of dots.
    int lastState = 255;
    int dotCount = 0;

    // The tests reach the job record, the two flags and the worker through it.
    friend struct DialogProbe;
};
