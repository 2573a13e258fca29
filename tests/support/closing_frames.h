#pragma once

// The six control frames that end every download run, whatever its outcome, as they appear
// on the line, 400 ms apart.
inline const char *const kClosingFrames[] = {"AA AA 80 80", "AA 07 42 EF", "AA 51 44 BF",
                                             "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"};
