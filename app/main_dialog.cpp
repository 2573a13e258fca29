#include "main_dialog.h"

#include "app/dialog_widgets.h"
#include "engine/camera_keys.h"
#include "engine/flash_writer.h"
#include "engine/job_checks.h"
#include "engine/port_list.h"
#include "engine/regular_file.h"
#include "engine/report_words.h"
#include "engine/status_codes.h"
#include "engine/version.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyle>

#include <cstring>

namespace {

const QString kTitle = QStringLiteral("Tarnex Download AP version ");
const QString kVersion = QString::fromLatin1(kToolVersion);

const int kWidth = 676;
// The horizontal margin the port list's style gives each item, on either side.
const int kPortListItemMargin = 4;
const int kHiddenAreaHeight = 419;
const int kShownAreaHeight = 459;
const QRect kInfoWithAreaHidden(40, 380, 621, 20);
const QRect kInfoWithAreaShown(40, 420, 621, 20);

const quint8 kControlBit = 1 << 0;
const quint8 kAltBit = 1 << 1;
const quint8 kShiftBit = 1 << 2;
const quint8 kWholeChord = kControlBit | kAltBit | kShiftBit;

const int kOpeningBaud = 9600;
const int kSerialNumberBytes = sizeof(DownloadJob::serialNumber);
const int kDotsWrap = 120;

const char kEnableGroup[] = "ENABLE_STATE";
const char kPathGroup[] = "FILE_PATH";

const QString kPlainLabel = QStringLiteral("QLabel { background-color : none;}");
const QString kActiveLabel = QStringLiteral("QLabel { background-color : yellow;}");

quint8 chordBit(int key)
{
    switch (key) {
    case Qt::Key_Control:
        return kControlBit;
    case Qt::Key_Alt:
        return kAltBit;
    case Qt::Key_Shift:
        return kShiftBit;
    default:
        return 0;
    }
}

} // namespace

MainDialog::MainDialog(QWidget *parent) : QDialog(parent), ui(std::make_unique<DialogWidgets>())
{
    ui->setupUi(this);
    setWindowTitle(kTitle + kVersion);

    loadEnableFlags();
    for (const TargetRow &row : targetRows()) {
        row.lineEdit->setEnabled(row.enabled);
        row.browseButton->setEnabled(row.enabled);
        row.checkBox->setChecked(row.enabled);
    }
    loadPaths();
    fillPortList();

    connect(&worker, &GUI_Message::ProcessFinishSignals, this, &MainDialog::ProcessFinishSolt);
    connect(&worker, &GUI_Message::PopupMsgSignals, this, &MainDialog::PopUpMessage);
    connect(&worker, &GUI_Message::ChipIDSignal, this, &MainDialog::ChipIDSolt);
    connect(&worker, &GUI_Message::StatusSignal, this, &MainDialog::StatusSolt);

    setSerialAreaShown(false);
}

MainDialog::~MainDialog()
{
    // A run still going (the application was made to quit) works on job, which
    // is destroyed before the worker.
    worker.wait();
    saveSelections();
}

std::array<MainDialog::TargetRow, 5> MainDialog::targetRows()
{
    return {{
        {ui->Master_checkBox, ui->Master_lineEdit, ui->Master_pushButton, job.masterEnabled,
         job.masterPath, "MASTER"},
        {ui->Motor_checkBox, ui->Motor_lineEdit, ui->Motor_pushButton, job.motorEnabled,
         job.motorPath, "MOTOR"},
        {ui->CM_checkBox, ui->CM_lineEdit, ui->CM_pushButton, job.cmEnabled, job.cmPath, "CM"},
        {ui->DSP_checkBox, ui->DSP_lineEdit, ui->DSP_pushButton, job.dspEnabled, job.dspPath,
         "DSP"},
        {ui->ISP_checkBox, ui->ISP_lineEdit, ui->ISP_pushButton, job.ispEnabled, job.ispPath,
         "ISP"},
    }};
}

// The file is the one in the working directory at start-up, even if the
// directory changes later.
void MainDialog::loadEnableFlags()
{
    const QString path = QDir::currentPath() + QStringLiteral("/Save.ini");
    // Something other than a file under that name (a FIFO would block the window for good) is
    // neither read nor replaced: the window starts with nothing ticked and saves nothing.
    if (QFileInfo::exists(path) && !isRegularFile(path))
        return;
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->beginGroup(kEnableGroup);
    for (const TargetRow &row : targetRows())
        row.enabled = settings->value(row.settingsKey).toBool();
    settings->endGroup();
}

// Every path is read, ticked or not: an unticked row still shows its last file.
void MainDialog::loadPaths()
{
    if (!settings)
        return;
    settings->beginGroup(kPathGroup);
    for (const TargetRow &row : targetRows()) {
        row.path = settings->value(row.settingsKey).toString();
        row.lineEdit->setText(row.path);
    }
    settings->endGroup();
}

// The path of an unticked row is not written, so the file keeps the one it had.
void MainDialog::saveSelections()
{
    if (!settings)
        return;
    const auto rows = targetRows();
    settings->beginGroup(kEnableGroup);
    for (const TargetRow &row : rows) {
        row.enabled = row.checkBox->isChecked();
        settings->setValue(row.settingsKey, row.enabled);
    }
    settings->endGroup();
    settings->beginGroup(kPathGroup);
    for (const TargetRow &row : rows) {
        if (row.enabled)
            settings->setValue(row.settingsKey, row.path);
    }
    settings->endGroup();
    settings->sync();
}

// Filled once; the box makes the first name current. The box keeps its narrow place in the
// dialog, but no name may be cut: "/dev/ttyUSB1" must not pass for "/dev/ttyUSB10". The open
// list is as wide as the longest name and the chosen name is always shown whole as a tip.
void MainDialog::fillPortList()
{
    QComboBox *ports = ui->ComPort_comboBox;
    const QStringList names = availablePortNames();
    ports->addItems(names);
    int widest = 0;
    for (const QString &name : names)
        widest = qMax(widest, ports->view()->fontMetrics().horizontalAdvance(name));
    // Room for the list's frame, its item margins and a scroll bar.
    const int chrome = 2 * ports->view()->frameWidth() + 4 * kPortListItemMargin +
                       ports->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    ports->view()->setMinimumWidth(qMax(ports->width(), widest + chrome));
    ports->setToolTip(ports->currentText());
    connect(ports, &QComboBox::currentTextChanged, ports, &QComboBox::setToolTip);
}

void MainDialog::setSerialAreaShown(bool shown)
{
    ui->Serial_lineEdit->setVisible(shown);
    ui->Serial_Read_pushButton->setVisible(shown);
    ui->Serial_Write_pushButton->setVisible(shown);
    ui->Serail_Label->setVisible(shown);
    ui->Info_lineEdit->setGeometry(shown ? kInfoWithAreaShown : kInfoWithAreaHidden);
    setFixedSize(kWidth, shown ? kShownAreaHeight : kHiddenAreaHeight);
    serialAreaShown = shown;
}

// Every press while the whole chord is held toggles, auto-repeat included.
// Neither handler calls the base dialog, so Escape does not close the window
// and Enter presses no button.
void MainDialog::keyPressEvent(QKeyEvent *event)
{
    chordKeys |= chordBit(event->key());
    if (chordKeys == kWholeChord)
        setSerialAreaShown(!serialAreaShown);
}

void MainDialog::keyReleaseEvent(QKeyEvent *event)
{
    chordKeys &= ~chordBit(event->key());
}

// The run works on job and reports to this window: the window stays until it has ended, and
// then closes by itself. The user may stop the run first: it then ends as interrupted, and the
// camera is still sent the frames that return it to its normal mode, as when the command line
// is interrupted.
void MainDialog::closeEvent(QCloseEvent *event)
{
    if (worker.isRunning()) {
        event->ignore();
        if (!closeWhenFinished) {
            closeWhenFinished = true;
            // Not modal to the application: the run's reports keep reaching the window.
            auto *box = new QMessageBox(
                QMessageBox::Question, tr("Question"),
                tr("A download is running. Stop it? The camera is returned to its normal mode "
                   "before the window closes. Otherwise the window closes when the download "
                   "has finished."),
                QMessageBox::Yes | QMessageBox::No, this);
            box->setDefaultButton(QMessageBox::No);
            box->setAttribute(Qt::WA_DeleteOnClose);
            connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton *button) {
                if (box->standardButton(button) == QMessageBox::Yes)
                    worker.requestStop();
            });
            box->open();
        }
        return;
    }
    QDialog::closeEvent(event);
}

void MainDialog::browse(const TargetRow &row)
{
    // An empty or bare file name lies in the working directory.
    const QString startDirectory = QFileInfo(row.lineEdit->text()).absoluteDir().absolutePath();
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Select File"), startDirectory,
                                                          tr("Binary Files(*.bin)"));
    if (fileName.isEmpty())
        return;
    row.lineEdit->clear();
    row.lineEdit->setText(fileName);
    row.path = row.lineEdit->text();
}

void MainDialog::tick(const TargetRow &row, int state)
{
    const bool enabled = state != Qt::Unchecked;
    row.lineEdit->setEnabled(enabled);
    row.browseButton->setEnabled(enabled);
    row.enabled = enabled;
}

void MainDialog::on_Master_pushButton_clicked()
{
    browse(targetRows()[ChipMaster]);
}

void MainDialog::on_Motor_pushButton_clicked()
{
    browse(targetRows()[ChipMotor]);
}

void MainDialog::on_CM_pushButton_clicked()
{
    browse(targetRows()[ChipCM]);
}

void MainDialog::on_DSP_pushButton_clicked()
{
    browse(targetRows()[ChipDSP]);
}

void MainDialog::on_ISP_pushButton_clicked()
{
    browse(targetRows()[ChipISP]);
}

void MainDialog::on_Master_checkBox_stateChanged(int arg1)
{
    tick(targetRows()[ChipMaster], arg1);
}

void MainDialog::on_Motor_checkBox_stateChanged(int arg1)
{
    tick(targetRows()[ChipMotor], arg1);
}

void MainDialog::on_CM_checkBox_stateChanged(int arg1)
{
    tick(targetRows()[ChipCM], arg1);
}

void MainDialog::on_DSP_checkBox_stateChanged(int arg1)
{
    tick(targetRows()[ChipDSP], arg1);
}

void MainDialog::on_ISP_checkBox_stateChanged(int arg1)
{
    tick(targetRows()[ChipISP], arg1);
}

// While a job runs nothing may start another one or change the job record.
void MainDialog::lockControls()
{
    const auto rows = targetRows();
    for (const TargetRow &row : rows)
        row.browseButton->setEnabled(false);
    for (const TargetRow &row : rows)
        row.checkBox->setEnabled(false);
    ui->ComPort_comboBox->setEnabled(false);
    ui->Process_pushButton->setEnabled(false);
    ui->Serial_lineEdit->setEnabled(false);
    ui->Serial_Read_pushButton->setEnabled(false);
    ui->Serial_Write_pushButton->setEnabled(false);
}

void MainDialog::on_Process_pushButton_clicked()
{
    jobOk = true;
    targetStarted = false;
    lockControls();
    for (const TargetRow &row : targetRows())
        row.path = row.lineEdit->text();
    startWorker();
}

void MainDialog::on_Serial_Read_pushButton_clicked()
{
    lockControls();
    ui->Info_lineEdit->setText(QString());
    ui->Serial_lineEdit->setText(QString());
    job.readSerialMode = true;
    job.writeSerialMode = false;
    startWorker();
}

// Too long a number leaves only the serial-number controls usable, so that a
// corrected number can be written before anything else is done.
void MainDialog::on_Serial_Write_pushButton_clicked()
{
    lockControls();
    ui->Info_lineEdit->setText(QString());
    const QByteArray number = ui->Serial_lineEdit->text().toLocal8Bit();
    if (number.size() > DownloadJob::kMaxWrittenSerialBytes) {
        ui->Info_lineEdit->setText(QStringLiteral("Serial number Error"));
        ui->Serial_lineEdit->setText(QString());
        ui->Serial_lineEdit->setEnabled(true);
        ui->Serial_Read_pushButton->setEnabled(true);
        ui->Serial_Write_pushButton->setEnabled(true);
        return;
    }
    job.serialLength = number.size();
    std::memcpy(job.serialNumber, number.constData(), number.size());
    job.readSerialMode = false;
    job.writeSerialMode = true;
    startWorker();
}

void MainDialog::ProcessFinishSolt()
{
    // The serial-number results are the worker's until its thread has ended.
    worker.wait();
    if (job.readSerialMode) {
        job.readSerialMode = false;
        const auto *bytes = reinterpret_cast<const char *>(job.serialNumber);
        const uint length = qstrnlen(bytes, qBound(0, job.serialLength, kSerialNumberBytes));
        ui->Serial_lineEdit->setText(QString::fromUtf8(bytes, length));
    }
    if (job.writeSerialMode) {
        job.writeSerialMode = false;
        ui->Info_lineEdit->setText(job.serialLength != 0 ? QStringLiteral("Write serial success")
                                                         : QStringLiteral("Write serial fail"));
    }
    unlockControls();
    if (closeWhenFinished)
        close();
}

void MainDialog::unlockControls()
{
    const auto rows = targetRows();
    for (const TargetRow &row : rows) {
        if (row.enabled)
            row.browseButton->setEnabled(true);
    }
    for (const TargetRow &row : rows)
        row.checkBox->setEnabled(true);
    ui->ComPort_comboBox->setEnabled(true);
    ui->Process_pushButton->setEnabled(true);
    ui->Serial_lineEdit->setEnabled(true);
    ui->Serial_Read_pushButton->setEnabled(true);
    ui->Serial_Write_pushButton->setEnabled(true);
}

// The camera keys are read afresh for every job, so that a corrected file
// needs no restart; a malformed one starts nothing at all.
void MainDialog::startWorker()
{
    CameraKeys keys;
    QString error;
    if (!loadCameraKeys(QDir::current().filePath(QString::fromLatin1(kCameraKeysFile)), keys,
                        error)) {
        QMessageBox::information(this, tr("Error"), error);
        job.readSerialMode = false;
        job.writeSerialMode = false;
        unlockControls();
        return;
    }
    if (!job.readSerialMode && !job.writeSerialMode) {
        // The module maker's writer, when the user has put it beside the keys, replaces the
        // built-in one, which drives only the simulated module.
        const QString writer =
            QDir::current().filePath(QString::fromLatin1(FlashWriter::kWindowFile));
        job.cmWriterPath = QFileInfo::exists(writer) ? writer : QString();
        const QString refusal = jobFileRefusal(job);
        if (!refusal.isEmpty()) {
            QMessageBox::information(this, tr("Error"), refusal);
            unlockControls();
            return;
        }
    }
    worker.setCameraKeys(keys);
    worker.startJob(ui->ComPort_comboBox->currentText(), kOpeningBaud, job);
}

// Modal: reports queued behind the box are delivered while it is open.
void MainDialog::PopUpMessage(char type, const char *text)
{
    const char *title = type == 1 ? "Warning" : type == 2 ? "Information" : "Error";
    QMessageBox::information(this, tr(title), tr(text));
}

void MainDialog::ChipIDSolt(int chip)
{
    const std::array<QLabel *, 5> chipLabels = {ui->Master_Label, ui->Motor_Label, ui->CM_Label,
                                                ui->DSP_Label, ui->ISP_Label};
    for (QLabel *label : chipLabels)
        label->setStyleSheet(kPlainLabel);
    if (chip >= ChipMaster && chip <= ChipISP) {
        chipLabels[chip]->setStyleSheet(kActiveLabel);
        targetStarted = true;
    }
    if (jobOk) {
        ui->Processing_label->setText(QString::fromLatin1(kReportWords.ready));
        if (chip == ChipFinished && targetStarted)
            PopUpMessage(2, kReportWords.downloadOk);
    } else {
        ui->Processing_label->setText(QString::fromLatin1(kReportWords.fail));
    }
    ui->Info_lineEdit->setText(QString());
}

// A repeated state grows a row of dots, up to 119 before it starts again, so
// that a long step visibly moves.
void MainDialog::StatusSolt(int state, int Status)
{
    if (state == lastState) {
        dotCount = (dotCount + 1) % kDotsWrap;
    } else {
        lastState = state;
        dotCount = 0;
    }
    const QString dots(dotCount, QLatin1Char('.'));
    switch (state) {
    case StatusProgress:
        ui->Processing_label->setText(QString::number(Status) + QLatin1Char('%'));
        ui->Info_lineEdit->setText(QString::fromLatin1(kReportWords.processing) + dots);
        if (Status == 100) {
            ui->Processing_label->setText(QString::fromLatin1(kReportWords.ready));
            ui->Info_lineEdit->setText(QString());
        }
        break;
    case StatusFailed:
        jobOk = false;
        break;
    case StatusErasing:
        ui->Info_lineEdit->setText(QString::fromLatin1(kReportWords.erasing) + dots);
        break;
    case StatusVerifying:
        ui->Info_lineEdit->setText(QString::fromLatin1(kReportWords.verifying) + dots);
        break;
    case StatusWaitChip:
        ui->Info_lineEdit->setText(QString::fromLatin1(waitText(Status)));
        break;
    default:
        break;
    }
}
