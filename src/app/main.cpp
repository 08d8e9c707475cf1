#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "app/command_line.h"
#include "driver/output_files.h"

namespace {

// A failure's text on the one line the tool prints.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// A standard descriptor the tool was started without (`2>&-`) would be the number the next open file gets, and
// the residual or a report would then receive what was meant for that stream. Each closed one is given the null
// device, opened the other way round for 0 and 1: reading the recording from standard input or writing to standard
// output then fails with a message (EBADF) instead of using an empty or vanishing stream; messages on a closed 2
// vanish as they would have.
void TakeClosedStandardDescriptors() {
    constexpr int kModes[3] = {O_WRONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: fd itself, as those below it are open by now.
        const int opened = ::open("/dev/null", kModes[fd]);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
        if (::fcntl(fd, F_GETFD) < 0) {
            _exit(1); // nothing to say it on: stderr may be what is missing
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    TakeClosedStandardDescriptors();
    zel::InstallOutputCleanupOnSignals();
    try {
        return zel::ZelcancelMain(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zelcancel: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelcancel: %s\n", OneLine(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "zelcancel: the run failed\n");
    }
    return 1;
}
