#pragma once

#include <QString>

// Whether `path` names a regular file (through symbolic links), found without opening it: a
// FIFO would block the opener until a writer comes, a device such as /dev/zero never ends, and
// neither is a file the tool could mean.
bool isRegularFile(const QString &path);
