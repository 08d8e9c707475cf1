/*
 * Calls the tool's entry function and turns an exception that escapes it into one line on stderr
 * and exit code 1. Signal cleanup is installed first, so it is in place before the run starts.
 */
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

} // namespace

int main(int argc, char** argv) {
    zel::InstallOutputCleanupOnSignals();
    try {
        return zel::ZelcancelMain(argc, argv);
    } catch (const std::bad_alloc&) {
        // A fixed text, so reporting exhausted memory builds no string.
        std::fprintf(stderr, "zelcancel: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelcancel: %s\n", OneLine(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "zelcancel: the run failed\n");
    }
    return 1;
}
