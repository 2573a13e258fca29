#pragma once

// Shown in the window title and by --version; a new release changes only this.
inline const char *const kToolVersion = "1.06";
