#pragma once

#include <QByteArray>
#include <QString>

// The program the CM leg uploads into the camera module's RAM through its boot ROM: the one
// built into the tool, which drives the simulated module, or the module maker's own writer for
// a real module, from a file. Either is checked before the port is opened, so that a file the
// module could not run never reaches the camera.
namespace FlashWriter {

// The module's RAM as the boot ROM leaves it: the writer is loaded at kLoadAddress, and the RAM
// ends at kRamEnd; the writer must leave room for its stack above its bytes.
constexpr quint32 kLoadAddress = 0x20000400;
constexpr quint32 kRamEnd = 0x20008000;
constexpr int kMinBytes = 16; // the start stub with its stack and entry words
constexpr int kMaxBytes = 30 * 1024;
// Where the start stub keeps the stack top and the entry address, least significant byte first.
constexpr int kStackWordOffset = 8;
constexpr int kEntryWordOffset = 12;

// The file the window takes the module maker's writer from, in the working directory.
constexpr const char *kWindowFile = "FlashWriter.boot";

// What makes `writer` unfit for the module, in words for the user; empty when it fits.
QString problem(const QByteArray &writer);

// The writer to send: the file at `path`, or the built-in one when `path` is empty. False,
// with `error` set, when the file cannot be read or does not fit the module.
bool load(const QString &path, QByteArray &writer, QString &error);

// "built-in" or the file's path, for the run's records.
QString describe(const QString &path);

} // namespace FlashWriter
