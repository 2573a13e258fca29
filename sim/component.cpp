/*
 * Gives chip events their wording for the trace and writes a chip's saved contents to a file in
 * the state directory.
 */
#include "sim/component.h"

#include <fstream>
#include <stdexcept>

namespace camsim {

std::string describe(const Event &event)
{
    const char *mode = event.mode == BootMode::BootLoader ? "the boot loader" : "the application";
    switch (event.kind) {
    case Event::Kind::Reset:
        return std::string("reset into ") + mode;
    case Event::Kind::SetBootMode:
        return std::string("boot mode ") + mode;
    }
    return "?";
}

void StateDir::write(const std::string &name, const Bytes &bytes) const
{
    const std::string path = path_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test after flushing
    // covers all three steps.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace camsim
