/*
 * Writes log text straight to stdout through stdio and formats printf-style lines in a fixed 1 KB
 * buffer. It also turns client text and errno values into text that is safe for a single log line.
 */
#include "foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Kelm {

void Log(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void LogF(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the length the whole text would need. A 1500-character line is cut to 1023
    // bytes plus the terminator, and only those 1023 are written.
    if (static_cast<size_t>(length) >= sizeof buffer) length = sizeof buffer - 1;
    std::fwrite(buffer, 1, static_cast<size_t>(length), stdout);
}

void SetLogLineBuffered()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

std::string ShownInLog(std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (char each : text) {
        const unsigned char byte = static_cast<unsigned char>(each);
        // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
        if (byte >= 0x20 && byte != 0x7f) {
            shown += each;
        } else if (each == '\n') {
            shown += "\\n";
        } else if (each == '\r') {
            shown += "\\r";
        } else if (each == '\t') {
            shown += "\\t";
        } else {
            // For example, byte 07 is shown as \x07.
            shown += "\\x";
            shown += HEX[byte >> 4];
            shown += HEX[byte & 0x0f];
        }
    }
    return shown;
}

std::string ErrorText(int error)
{
    char buffer[256];
    // The GNU form: returns the text, which may or may not be in buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace Kelm
