#pragma once

#include <cstddef>
#include <cstdint>

// The line of the fuzz build: the worker's Serial (serial/serial.h) reads the bytes served here
// and every write goes out whole. Once they are used up a read fails at once (-1), like a line
// that has gone away, so that no protocol waits out a time limit on the fuzzer's time.
void fuzzLineServe(const uint8_t *data, size_t size);
