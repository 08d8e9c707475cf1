#include "driver/open_line.h"

namespace zel {
namespace {

std::FILE* openOn = nullptr; // the stream a line is open on; null for none

} // namespace

void MarkOpenLine(std::FILE* stream, bool open) {
    if (open) {
        openOn = stream;
    } else if (openOn == stream) {
        openOn = nullptr;
    }
}

void EndOpenLine(std::FILE* stream) {
    if (stream != nullptr && openOn == stream) {
        std::fputc('\n', stream);
        std::fflush(stream);
        openOn = nullptr;
    }
}

} // namespace zel
