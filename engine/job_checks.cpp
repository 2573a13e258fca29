/*
 * Looks at the files of the enabled targets only, Master and Motor first, then the camera-module
 * image, then its flash writer, and stops at the first refusal. An empty string means that nothing
 * was refused.
 */
#include "engine/job_checks.h"

#include "cm/cmdl.h"
#include "engine/flash_writer.h"

#include <QFileInfo>

QString jobFileRefusal(const DownloadJob &job)
{
    const struct {
        bool DownloadJob::*enabled;
        QString DownloadJob::*path;
        const char *chip;
    } mcuTargets[] = {
        {&DownloadJob::masterEnabled, &DownloadJob::masterPath, "Master"},
        {&DownloadJob::motorEnabled, &DownloadJob::motorPath, "Motor"},
    };
    // A file that does not exist also has size 0, so isFile() keeps a wrong path from being called
    // empty.
    for (const auto &target : mcuTargets)
        if (job.*target.enabled && QFileInfo(job.*target.path).isFile() &&
            QFileInfo(job.*target.path).size() == 0)
            return QStringLiteral("the %1 image '%2' is empty").arg(target.chip, job.*target.path);
    if (job.cmEnabled) {
        const qint64 flashBytes = qint64(CMDL::kFlashPages) * CMDL::kPageBytes;
        if (QFileInfo(job.cmPath).size() > flashBytes)
            return QStringLiteral("the camera-module image '%1' is larger than the module's "
                                  "flash (%2 bytes)")
                .arg(job.cmPath)
                .arg(flashBytes);
        // The loaded bytes are dropped here; only the error text matters.
        QByteArray writer;
        QString error;
        if (!FlashWriter::load(job.cmWriterPath, writer, error))
            return error;
    }
    return QString();
}
