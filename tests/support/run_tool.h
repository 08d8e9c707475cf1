// Test helper: runs a built program in a folder with a deadline, optionally under an address-space limit, with
// signals ignored or a standard stream into a closed pipe, and collects its exit, its stderr and its peak memory;
// or holds it at a full stdout pipe (HeldProgram).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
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

// How the child is started besides its arguments.
struct ProgramOptions {
    std::uint64_t addressSpaceBytes = 0; // > 0: RLIMIT_AS for the child
    bool stderrToClosedPipe = false;     // stderr is a pipe whose reading end is closed (nothing is collected)
    bool stdoutToClosedPipe = false;     // the same for stdout
    std::vector<int> ignoredSignals;     // signals the child starts with ignored (as nohup starts a program)
    std::uint64_t fileSizeBytes = 0;     // > 0: RLIMIT_FSIZE for the child (as `ulimit -f` sets it)
    std::string stdinPath;               // the child's standard input (default: /dev/null)
    std::vector<int> closedDescriptors;  // of 0, 1 and 2: those the child starts without (as `2>&-` starts it)
};

// In the child, between fork and exec: only async-signal-safe calls.
inline void ApplyInChild(const ProgramOptions& options) {
    for (const int signo : options.ignoredSignals) {
        ::signal(signo, SIG_IGN);
    }
    if (options.addressSpaceBytes > 0) {
        struct rlimit limit {options.addressSpaceBytes, options.addressSpaceBytes};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.fileSizeBytes > 0) {
        struct rlimit limit {options.fileSizeBytes, options.fileSizeBytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
}

// A pipe whose reading end is closed; the writing end, or -1.
inline int ClosedPipe() {
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    ::close(ends[0]);
    return ends[1];
}

// The program and its arguments as execv takes them.
class ArgumentVector {
public:
    ArgumentVector(const std::string& program, const std::vector<std::string>& args) : words_{program} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string& word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
    }
    char* const* data() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Runs program with args (argv[1] on) in folder. stdout and stderr go to files in a folder of their own, so
// that folder holds only what the program leaves.
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                          double timeoutSeconds, const ProgramOptions& options) {
    TempDir streams;
    const std::string outPath = streams / "stdout";
    const std::string errPath = streams / "stderr";
    ArgumentVector argv(program, args);

    ToolRun run;
    const auto started = std::chrono::steady_clock::now();
    const int closedOut = options.stdoutToClosedPipe ? ClosedPipe() : -1;
    const int closedErr = options.stderrToClosedPipe ? ClosedPipe() : -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int out = closedOut >= 0 ? closedOut : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = closedErr >= 0 ? closedErr : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        for (const int fd : options.closedDescriptors) {
            ::close(fd);
        }
        ApplyInChild(options);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    for (const int fd : {closedOut, closedErr}) {
        if (fd >= 0) {
            ::close(fd);
        }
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

inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                          double timeoutSeconds, std::uint64_t addressSpaceBytes = 0) {
    ProgramOptions options;
    options.addressSpaceBytes = addressSpaceBytes;
    return RunProgram(program, args, folder, timeoutSeconds, options);
}

// A program started with its stdout into a pipe that the test reads when it chooses, so that the program can be
// held at a known point: once it has written its first bytes it is running, and a program that writes more than
// the pipe holds (64 KiB) cannot end before the test reads. stderr goes to a file.
class HeldProgram {
public:
    HeldProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                const ProgramOptions& options = {}) {
        errPath_ = streams_ / "stderr";
        ArgumentVector argv(program, args);
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            ::close(ends[0]);
            ApplyInChild(options);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        reading_ = ends[0];
    }
    ~HeldProgram() {
        if (reading_ >= 0) {
            ::close(reading_);
        }
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // Waits (at most timeoutSeconds) until the program has written to stdout. False if it ended or the time ran
    // out first.
    bool WaitUntilHeld(double timeoutSeconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int queued = 0;
            if (::ioctl(reading_, FIONREAD, &queued) == 0 && queued > 0) {
                return true;
            }
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                ended_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void Signal(int signo) { ::kill(pid_, signo); }
    // Reads stdout to its end and waits for the program.
    ToolRun Finish() {
        ToolRun run;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(reading_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            run.stdoutText.append(buffer, static_cast<std::size_t>(got));
        }
        if (!ended_) {
            ::waitpid(pid_, &status_, 0);
            ended_ = true;
        }
        run.finished = true;
        run.exited = WIFEXITED(status_);
        run.exitCode = run.exited ? WEXITSTATUS(status_) : -1;
        run.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
        run.stderrText = ReadText(errPath_);
        return run;
    }

private:
    TempDir streams_;
    std::string errPath_;
    pid_t pid_ = -1;
    int reading_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// The built zelcancel.
inline std::string ZelcancelPath() { return std::string(ZEL_BINARY_DIR) + "/zelcancel"; }

// Options with a file-size limit in bytes (`ulimit -f` counts 1024-byte blocks).
inline ProgramOptions FileSizeLimit(std::uint64_t bytes) {
    ProgramOptions options;
    options.fileSizeBytes = bytes;
    return options;
}

// zelcancel run in dir with a line of arguments split at blanks (no quoting), within 120 s.
inline ToolRun RunZelcancel(const TempDir& dir, const std::string& line, const ProgramOptions& options = {}) {
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t blank = line.find(' ', at);
        const std::size_t end = blank == std::string::npos ? line.size() : blank;
        if (end > at) {
            args.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return RunProgram(ZelcancelPath(), args, dir.path().string(), 120.0, options);
}

// Exactly one line, ending with its newline.
inline bool IsOneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

} // namespace zel::test
