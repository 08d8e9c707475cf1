#include <cstdio>
#include <exception>
#include <new>

#include "app/command_line.h"
#include "driver/sample_files.h"

int main(int argc, char** argv) {
    zel::InstallOutputCleanupOnSignals();
    try {
        return zel::ZelcancelMain(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zelcancel: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelcancel: %s\n", e.what());
    }
    return 1;
}
