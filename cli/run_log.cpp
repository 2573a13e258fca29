#include "run_log.h"

#include "engine/download_job.h"
#include "engine/flash_writer.h"
#include "engine/regular_file.h"
#include "engine/report_words.h"
#include "engine/version.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>

#include <chrono>

namespace {

// The record's calendar date and time of day: the line's clock has no calendar, only intervals.
QByteArray calendarTime()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
}

// Keeps a record line one line whatever the text holds.
QByteArray escaped(const QByteArray &bytes, bool quoted)
{
    QByteArray out;
    for (const char c : bytes) {
        const uchar b = uchar(c);
        if (c == '\\')
            out += "\\\\";
        else if (b < 0x20 || b == 0x7F || (quoted && (b > 0x7F || c == '"')))
            out += "\\x" + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return quoted ? '"' + out + '"' : out;
}

QByteArray escaped(const QString &text)
{
    return escaped(text.toUtf8(), false);
}

} // namespace

bool RunLog::open(const QString &path, QString &why)
{
    // Not opened at all when it is something else than a file: a FIFO would block the tool.
    if (QFileInfo::exists(path) && !isRegularFile(path)) {
        why = QStringLiteral("the log '%1' is no regular file").arg(path);
        return false;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        why = QStringLiteral("cannot open the log '%1': %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

void RunLog::tagLines(const QString &port)
{
    tag = escaped(port) + '\t';
}

bool RunLog::begin(const QString &port, const DownloadJob &job, SerialPlatform &clock, QString &why)
{
    lineClock = &clock;
    started = lineClock->now();
    write("run " + calendarTime() + " tarnex-cli " + kToolVersion + " port " + escaped(port));
    if (job.verifyMode)
        write(stamp() + " job verify");
    for (const ChipIndex chip : {ChipMaster, ChipMotor, ChipCM, ChipDSP, ChipISP}) {
        if (!job.enabled(chip))
            continue;
        const QFileInfo info(job.imagePath(chip));
        QFile content(info.absoluteFilePath());
        QCryptographicHash sha256(QCryptographicHash::Sha256);
        if (!content.open(QIODevice::ReadOnly) || !sha256.addData(&content)) {
            why = QStringLiteral("cannot read the image file '%1'").arg(job.imagePath(chip));
            return false;
        }
        write(stamp() + " image " + kReportWords.chips[chip].label + " size " +
              QByteArray::number(content.size()) + " sha256 " + sha256.result().toHex() + ' ' +
              escaped(info.absoluteFilePath()));
    }
    if (job.cmEnabled) {
        // Which program the camera module runs matters as much as the image it writes.
        QByteArray writer;
        if (!FlashWriter::load(job.cmWriterPath, writer, why))
            return false;
        const QString source = job.cmWriterPath.isEmpty()
                                   ? FlashWriter::describe(job.cmWriterPath)
                                   : QFileInfo(job.cmWriterPath).absoluteFilePath();
        write(stamp() + " writer size " + QByteArray::number(writer.size()) + " sha256 " +
              QCryptographicHash::hash(writer, QCryptographicHash::Sha256).toHex() + ' ' +
              escaped(source));
    }
    why = writeError();
    return why.isEmpty();
}

void RunLog::diagnostic(const QString &text)
{
    // A log that was not begun records nothing.
    if (!lineClock)
        return;
    // Progress lines start with a carriage return; each piece is a line of its own.
    for (const QString &piece :
         text.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts))
        write(stamp() + " diag " + escaped(piece));
}

void RunLog::event(const ReportEvent &event)
{
    if (!lineClock)
        return;
    QByteArray line = stamp() + ' ' + eventName(event.kind);
    if (event.kind == ReportEvent::Kind::SerialRead ||
        event.kind == ReportEvent::Kind::SerialWritten)
        line += ' ' + escaped(event.serial, true);
    else if (!event.text.isEmpty())
        line += ' ' + escaped(event.text);
    write(line);
    if (event.kind == ReportEvent::Kind::Finished)
        write("end " + calendarTime() + ' ' + event.result + " exit " +
              QByteArray::number(event.exitStatus));
}

QString RunLog::writeError() const
{
    QMutexLocker lock(&mutex);
    return error;
}

QByteArray RunLog::stamp() const
{
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(lineClock->now() - started).count();
    return '+' + QByteArray::number(ms / 1000) + '.' +
           QByteArray::number(ms % 1000).rightJustified(3, '0');
}

void RunLog::write(const QByteArray &line)
{
    QMutexLocker lock(&mutex);
    // A log that was not asked for records nothing.
    if (!error.isEmpty() || !file.isOpen())
        return;
    // One write per line, so that the records of several ports in one file never split a line.
    const QByteArray bytes = tag + line + '\n';
    if (file.write(bytes) != bytes.size() || !file.flush())
        error = QStringLiteral("cannot write the log '%1': %2")
                    .arg(file.fileName(), file.errorString());
}
