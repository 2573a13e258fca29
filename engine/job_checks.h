#pragma once

#include "engine/download_job.h"

#include <QString>

// What the run would refuse in a job's files before the first byte goes out, found before the
// port is opened, so that the camera is not touched for a file that cannot be sent: a Master or
// Motor image that is empty, a camera-module image larger than the module's flash, a flash
// writer the module could not run. Returns the first refusal in words for the user, or nothing.
QString jobFileRefusal(const DownloadJob &job);
