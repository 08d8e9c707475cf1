// Test helper: runs a built program in a folder with a deadline, optionally under an address-space limit, and
// collects its exit, its stderr and its peak memory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace zel::test {

// True in a build with AddressSanitizer: its shadow memory inflates the resident size and it cannot run under an
// address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

struct ToolRun {
    bool finished = false;      // ended before the deadline (otherwise it was killed)
    bool exited = false;        // ended by exit (not by a signal)
    int exitCode = -1;          // the exit status when exited
    int signal = 0;             // the signal that ended it, when not exited
    std::string stderrText;     // all it wrote to stderr
    std::string stdoutText;     // all it wrote to stdout
    long maxResidentKiB = 0;    // peak resident memory
    double seconds = 0.0;       // wall time
};

// Runs program with args (argv[1] on) in folder. stdout and stderr go to files in a folder of their own, so
// that folder holds only what the program leaves. addressSpaceBytes > 0 sets RLIMIT_AS for the child.
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                          double timeoutSeconds, std::uint64_t addressSpaceBytes = 0) {
    TempDir streams;
    const std::string outPath = streams / "stdout";
    const std::string errPath = streams / "stderr";
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    ToolRun run;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        if (addressSpaceBytes > 0) {
            struct rlimit limit {addressSpaceBytes, addressSpaceBytes};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    const auto deadline = started + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.exited = WIFEXITED(status);
    run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.maxResidentKiB = usage.ru_maxrss;
    run.stderrText = ReadText(errPath);
    run.stdoutText = ReadText(outPath);
    return run;
}

// The built zelcancel.
inline std::string ZelcancelPath() { return std::string(ZEL_BINARY_DIR) + "/zelcancel"; }

// Exactly one line, ending with its newline.
inline bool IsOneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

} // namespace zel::test
