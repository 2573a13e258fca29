#include "regular_file.h"

#include <QFileInfo>

bool isRegularFile(const QString &path)
{
    // QFileInfo takes its answer from stat(), which never opens the file.
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}
