#pragma once

#include "engine/gui_message.h"
#include "serial/serial.h"

#include <cstdint>

// Result of DownloadCm: 0 success, any other code names the step that failed.
enum CmResult : uint8_t {
    CmSuccess = 0,
    CmNoSyncEcho = 2,          // 0x86 not echoed in 100 attempts
    CmNoTransferEcho = 3,      // 0x10 not echoed
    CmWriterLoadRefused = 5,   // writer-load command not answered with 0x10
    CmWriterNotAccepted = 6,   // writer stream not sent, or its checksum not answered with 0x10
    CmImageCommandRefused = 7, // image command not answered with 0x06
    CmPageNotAnswered = 8,     // a page not sent, or not answered within its time
    CmPageRefused = 9,         // a page answered with something other than 0x06
    CmImageTooShort = 16,      // image below 1024 bytes; refused after the writer is running
    CmImageTooLarge = 17,      // more pages than the module's flash holds; nothing sent
};

// Camera-module boot protocol: uploads the flash writer through the module's
// boot ROM, then hands the image to the running writer page by page.
class CMDL : public virtual Serial, public virtual GUI_Message
{
public:
    // The module's flash: 1 MiB in pages of 256 bytes, well within the two bytes the image
    // command gives the page count.
    static constexpr int kPageBytes = 256;
    static constexpr int kFlashPages = 4096;
    // The image's first 1024 bytes carry the boot password; a shorter image cannot be written.
    static constexpr int kMinImageBytes = 1024;
    // The boot ROM's password (the word three times) and its load command (address, 16-bit
    // count), each closed by a checksum byte.
    static constexpr int kPasswordBytes = 3 * 4 + 1;
    static constexpr int kLoadCommandBytes = 4 + 2 + 1;

    // The pages of 256 bytes that `length` bytes fill, the last one in part.
    static int pagesOf(int length);
    // Whether the module can take an image of `length` bytes: CmSuccess, CmImageTooLarge or
    // CmImageTooShort. DownloadCm refuses a large one before it sends anything and a short one
    // only once the writer runs.
    static CmResult imageFit(int length);

    CMDL();
    ~CMDL() override;

    bool SendExpect(const uint8_t *bytes, uint8_t expected, int count, int timeoutMs);
    bool ReadReplyByte(uint8_t &byte, int timeoutMs);
    CmResult DownloadCm(const uint8_t *writer, int writerLength, const uint8_t *image,
                        int imageLength);

protected:
    // The camera keys setting supplies the password; the worker passes it on
    // before a job starts.
    void setBootPassword(uint32_t password);

    uint32_t bootPassword[3];
    uint32_t imageAddress = 0x5E000000;

private:
    bool writeAll(const uint8_t *data, int length);
    CmResult fail(CmResult code, const QString &detail);
};
