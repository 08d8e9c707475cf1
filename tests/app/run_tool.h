// Test helper: runs the built zelcancel in a folder as a user would, and collects its exit code and output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/files.h"

namespace zel::test {

struct Result {
    int exitCode;
    std::string stderrText;
    std::string stdoutText;
};

// Runs zelcancel with the given arguments inside the folder, after an optional shell prefix (for example a ulimit).
inline Result RunTool(const TempDir& dir, const std::string& args, const std::string& prefix = "") {
    const std::string command = "cd '" + dir.path().string() + "' && " + prefix + " '" ZEL_BINARY_DIR "/zelcancel' " +
                                args + " >'" + (dir / ".stdout") + "' 2>'" + (dir / ".stderr") + "'";
    const int status = std::system(command.c_str());
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(dir / ".stderr"), ReadText(dir / ".stdout")};
    std::remove((dir / ".stdout").c_str());
    std::remove((dir / ".stderr").c_str());
    return r;
}

} // namespace zel::test
