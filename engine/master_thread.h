#pragma once

#include "camera/control_frame.h"
#include "camera/isp.h"
#include "camera/visca.h"
#include "cm/cmdl.h"
#include "engine/camera_keys.h"
#include "engine/download_job.h"
#include "mcu/master_motor.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The single worker: one job at a time on its own thread, reporting through
// the signals of its GUI_Message part.
class MasterThread : public CMDL, public MasterMotor
{
public:
    // Nothing this large is a firmware image; refusing it keeps a wrong pick from
    // eating the machine's memory.
    static constexpr qint64 kMaxImageBytes = 64 * 1024 * 1024;
    // An ISP image starts with a part that stays on the host; one with nothing after it is
    // refused before the camera's flash is touched.
    static constexpr int kIspLeadingBytes = 16416;
    // What follows goes out in data frames of this many bytes, the last one shorter.
    static constexpr int kIspBlockBytes = 128;
    static bool ispImageHasData(qint64 size) { return size > kIspLeadingBytes; }

    MasterThread();
    ~MasterThread() override;

    // The front ends set the keys before they start a job, never while one runs.
    void setCameraKeys(const CameraKeys &keys)
    {
        cameraKeys = keys;
        setBootPassword(keys.cmBootPassword);
    }
    void startJob(const QString &portName, int openingBaud, DownloadJob &job);
    // Where this worker's diagnostic and error lines go while it runs a job; null for the
    // process's streams. A front end with several workers at once tells their lines apart so.
    void setDiagnosticStreams(std::FILE *lines, std::FILE *errorLines)
    {
        diagnosticLines = lines;
        diagnosticErrorLines = errorLines;
    }
    // Whether a requested stop ended the last job (a stop that came after its last exchange did
    // not). Read it only after the thread has ended.
    bool wasStopped() const { return stopped; }
    int loadImage(QString path, int &size, QByteArray &image);
    // The file's bytes as loadImage takes them: false for what is no regular file, cannot be
    // read or is larger than kMaxImageBytes.
    static bool readImageFile(const QString &path, QByteArray &image);

    // The camera's main controller.
    int WriteControlFrame(uint8_t reg, uint8_t value);
    // The frames one after the other, each with its pauses.
    template <std::size_t N> void writeControlFrames(const RegisterValue (&frames)[N])
    {
        for (const RegisterValue &frame : frames)
            WriteControlFrame(frame.reg, frame.value);
    }
    bool ViscaExchange(const ViscaPacket &packet, ViscaWait wait, int timeoutMs);
    void EnterDownloadMode();
    bool PollDspReady();
    bool PrepareForDownload();
    bool WriteSerialNumber();

    // The ISP's flash, and the motor controller reached through the ISP.
    int WaitIspAck(int timeoutMs);
    int SetIspDownloadMode();
    int SetMotorDownloadMode();
    int InitIspChip();
    int EraseIspChip();
    int WriteIspChecksum(uint8_t checksum);
    bool SendMotorBypass();
    int WriteIspBlocks(const uint8_t *data, int length, uint8_t blockLength, uint8_t reverse);
    // The frame that made the last WriteIspBlocks fail.
    const IspBlockFailure &lastIspBlockFailure() const { return ispBlockFailure; }

    // The DSP's program memory. DownloadDsp returns true when the download failed.
    static bool IsDspImage(const uint8_t *image);
    int WriteDspChunk(int address, const uint8_t *data, unsigned int count);
    bool DownloadDsp(const uint8_t *image, int size);

    // Steps the legs share.
    bool pollCameraReady();
    // Polls until one poll succeeds or limitMs have passed since the start; at least one poll.
    bool waitReady(bool (MasterThread::*poll)(), int limitMs);
    // At 9600 baud: waits for the camera to be ready, switches it into download mode and
    // leaves the port at 115200 once the camera's bridge is up. False if it never got ready.
    bool switchToDownloadMode(int readyLimitMs);
    // Up to `attempts` tries of an ISP command, stopping at the first accepted; the last result.
    int attemptIspCommand(int (MasterThread::*command)(), int attempts);

protected:
    void run() override;

    QString portName;
    int openingBaud = 0;
    DownloadJob *job = nullptr;
    CameraKeys cameraKeys;
    bool stopped = false;
    std::FILE *diagnosticLines = nullptr;
    std::FILE *diagnosticErrorLines = nullptr;
    int masterSize = 0;
    int motorSize = 0;
    int flashWriterSize = 0;
    int cmSize = 0;
    int dspSize = 0;
    int ispSize = 0;
    QByteArray masterImage;
    QByteArray motorImage;
    QByteArray flashWriterImage;
    QByteArray cmImage;
    QByteArray dspImage;
    QByteArray ispImage;
    IspBlockFailure ispBlockFailure;

private:
    int sendIspCommand(const IspCommand &command, uint8_t argument);
    // The boot-loader part of the Master and Motor legs; true on failure.
    bool programOrVerify(const QByteArray &image, int size);
    bool masterLeg();
    void discardStaleAnswers();
    bool ispLeg();
    bool motorLeg();
    bool cmLeg();
    bool dspLeg();
    bool runLegs();
    // One part of the run; false when it failed or a stop ended it.
    bool untilStopped(bool (MasterThread::*part)());
    // The job's one exchange in a serial-number mode; false when a write was not confirmed.
    bool serialNumberExchange();
    void closingSequence();
};
