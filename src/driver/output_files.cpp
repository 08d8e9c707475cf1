#include "driver/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zel {
namespace {

// ---- Temporary files the signal handler knows -----------------------------------------------------------------

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One temporary file of the process. The handler reads `used` and the path; both are set with the cleanup signals
// held off in the thread that changes them.
struct TempSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
constexpr int kTempSlots = 32;
TempSlot gTempSlots[kTempSlots];

sigset_t CleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : kCleanupSignals) {
        sigaddset(&set, signo);
    }
    return set;
}

// Holds the cleanup signals off in this thread while it lives; a signal that arrives meanwhile waits.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = CleanupSignals();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

bool CleanupSignalWaiting() {
    sigset_t waiting;
    sigemptyset(&waiting);
    if (sigpending(&waiting) != 0) {
        return false;
    }
    for (const int signo : kCleanupSignals) {
        if (sigismember(&waiting, signo) == 1) {
            return true;
        }
    }
    return false;
}

// Creates a new empty file zelcancel-XXXXXX.partial in folder and makes the signal handler know it. Returns the
// descriptor (-1 with errno on failure) and the path.
int CreateTemp(const std::string& folder, std::string& path) {
    std::string pattern = folder + "/zelcancel-XXXXXX.partial";
    if (pattern.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    SignalsHeld held; // created and known to the handler at once
    int slot = 0;
    while (slot < kTempSlots && gTempSlots[slot].used.load()) {
        ++slot;
    }
    if (slot == kTempSlots) {
        errno = EMFILE;
        return -1;
    }
    const int fd = ::mkostemps(pattern.data(), 8, O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::memcpy(gTempSlots[slot].path, pattern.c_str(), pattern.size() + 1);
    gTempSlots[slot].used.store(true);
    path = pattern;
    return fd;
}

// Removes a temporary file (if it still exists) and forgets it.
void RemoveTemp(const std::string& path, bool unlink) {
    SignalsHeld held;
    for (TempSlot& slot : gTempSlots) {
        if (slot.used.load() && path == slot.path) {
            if (unlink) {
                ::unlink(slot.path);
            }
            slot.used.store(false);
            return;
        }
    }
    if (unlink) {
        ::unlink(path.c_str());
    }
}

extern "C" void RemoveTempsAndDie(int signo) {
    for (TempSlot& slot : gTempSlots) {
        if (slot.used.load()) {
            ::unlink(slot.path);
        }
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo); // delivered when the handler returns, with the default action
}

// ---- Names ------------------------------------------------------------------------------------------------------

std::string Folder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool UnderSystemFolder(const std::string& path) {
    for (const char* root : {"/proc", "/sys"}) {
        const std::size_t n = std::strlen(root);
        if (path.compare(0, n, root) == 0 && (path.size() == n || path[n] == '/')) {
            return true;
        }
    }
    return false;
}

std::string KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

std::string Reason() { return std::strerror(errno); }

bool WriteAll(int fd, const char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd, bytes + done, count - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

void InstallOutputCleanupOnSignals() {
    const sigset_t all = CleanupSignals();
    for (const int signo : kCleanupSignals) {
        struct sigaction inherited {};
        if (::sigaction(signo, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue; // started to ignore it (nohup, a shell's background job): keep ignoring it
        }
        struct sigaction action {};
        action.sa_handler = RemoveTempsAndDie;
        action.sa_mask = all;
        ::sigaction(signo, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

int CommitHooks::Rename(const char* from, const char* to) { return ::rename(from, to); }
int CommitHooks::Flush(int fd) { return ::fdatasync(fd); }
void CommitHooks::After(CommitStep, int) {}

namespace {

// What makes the name unusable as a target, as the end of a sentence ("is a folder"); empty when it is usable.
std::string TargetProblem(const std::string& path) {
    if (path.empty()) {
        return "has no name";
    }
    const std::string leaf = std::filesystem::path(path).filename().string();
    if (path.back() == '/' || leaf == "." || leaf == "..") {
        return "is a folder";
    }
    if (path.size() >= PATH_MAX) {
        return "is longer than " + std::to_string(PATH_MAX - 1) + " characters";
    }
    const std::string folder = Folder(path);
    long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) {
        nameMax = NAME_MAX;
    }
    if (static_cast<long>(leaf.size()) > nameMax) {
        return "has a name of " + std::to_string(leaf.size()) + " characters; the file system takes at most " +
               std::to_string(nameMax);
    }
    const std::string notAFile = "is not a file (to write to standard output, give '-')";
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) != nullptr && UnderSystemFolder(resolved)) {
        return notAFile;
    }
    // A symbolic link is replaced by the new file, so one that leads to a process's descriptors (/dev/stdout) or
    // to anything but a regular file is refused. Only names are read here: nothing is opened.
    std::string hop = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(hop.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlink(hop.c_str(), text, sizeof text - 1);
        if (length < 0) {
            break;
        }
        text[length] = '\0';
        hop = text[0] == '/' ? std::string(text) : Folder(hop) + "/" + text;
        if (UnderSystemFolder(std::filesystem::path(hop).lexically_normal().string()) ||
            (::realpath(Folder(hop).c_str(), resolved) != nullptr && UnderSystemFolder(resolved))) {
            return notAFile;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? "is a folder" : "is " + KindOf(st.st_mode) + "; choose another name";
    }
    return {};
}

} // namespace

std::string CheckTargetName(const std::string& path, const std::string& what) {
    const std::string problem = TargetProblem(path);
    if (problem.empty()) {
        return {};
    }
    return path.empty() ? what + " " + problem : what + " '" + path + "' " + problem;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

OutputCommit::OutputCommit(CommitHooks* hooks) : hooks_(hooks) {}

OutputCommit::~OutputCommit() {
    if (!committed_) {
        Discard();
    }
    for (File& f : files_) {
        FinishFlush(f);
        if (f.fd >= 0 && !f.toStdout) {
            ::close(f.fd);
        }
    }
}

int OutputCommit::Stage(const std::string& target, std::string& error) {
    File file;
    file.target = target;
    if (target == "-") {
        file.toStdout = true;
        file.fd = STDOUT_FILENO;
    } else {
        file.fd = CreateTemp(Folder(target), file.temp);
        if (file.fd < 0) {
            error = "cannot create '" + target + "': " + Reason();
            return -1;
        }
        // mkstemp makes the file private; give it the permissions a newly created file would have.
        ::fchmod(file.fd, NewFileMode());
    }
    files_.push_back(std::move(file));
    return static_cast<int>(files_.size()) - 1;
}

bool OutputCommit::Write(int index, const void* bytes, std::size_t count, std::string& error) {
    File& f = files_[static_cast<std::size_t>(index)];
    if (!WriteAll(f.fd, static_cast<const char*>(bytes), count)) {
        error = f.toStdout ? "cannot write to standard output: " + Reason()
                           : "cannot write '" + f.target + "': " + Reason();
        return false;
    }
    f.written += static_cast<std::int64_t>(count);
#if defined(SYNC_FILE_RANGE_WRITE)
    // Start writing the file back to the disk as the run goes, a few megabytes at a time, so that the flush before
    // the commit waits for the last few megabytes only. A hint: where it does not apply (a pipe, a file system
    // without it) nothing changes.
    if (!f.toStdout && f.written - f.writebackFrom >= kWritebackBytes) {
        ::sync_file_range(f.fd, f.writebackFrom, f.written - f.writebackFrom, SYNC_FILE_RANGE_WRITE);
        if (f.writebackFrom > 0) {
            // The chunk before, handed over a while ago: wait until it is on the disk.
            ::sync_file_range(f.fd, f.syncedTo, f.writebackFrom - f.syncedTo,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            f.syncedTo = f.writebackFrom;
        }
        f.writebackFrom = f.written;
    }
#endif
    // A flush of what is written so far, in the background, once the one before has finished. The file stays open
    // until the flush is waited for (FinishFlush before every close).
    if (!f.toStdout && f.written - f.flushedFrom >= kFlushBytes &&
        (!f.flush.valid() || f.flush.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        FinishFlush(f);
        CommitHooks* hooks = hooks_;
        const int fd = f.fd;
        try {
            f.flush = std::async(std::launch::async, [hooks, fd]() {
                const int result = hooks != nullptr ? hooks->Flush(fd) : ::fdatasync(fd);
                return result == 0 || errno == EINVAL ? 0 : errno;
            });
        } catch (const std::system_error&) {
            // No thread for it: the flush before the commit does all of it.
        }
        f.flushedFrom = f.written;
    }
    return true;
}

void OutputCommit::FinishFlush(File& f) {
    if (!f.flush.valid()) {
        return;
    }
    const int result = f.flush.get();
    if (result != 0 && f.flushError == 0) {
        f.flushError = result;
    }
}

std::int64_t OutputCommit::BytesToStandardOutput() const {
    std::int64_t bytes = 0;
    for (const File& f : files_) {
        bytes += f.toStdout ? f.written : 0;
    }
    return bytes;
}

// Step 1 for one file: on the disk, with the permission bits of the file it replaces, and the target still usable.
bool OutputCommit::Prepare(File& f, std::string& error) {
    struct stat old {};
    if (::stat(f.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(f.fd, old.st_mode & 0777);
    }
    FinishFlush(f);
    const int fd = f.fd;
    f.fd = -1;
    if (f.flushError != 0) {
        // A writeback error is reported to one flush only: the background flush that saw it fails the commit.
        error = "cannot write '" + f.target + "': " + std::strerror(f.flushError);
        ::close(fd);
        return false;
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        error = "cannot write '" + f.target + "': " + Reason();
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        error = "cannot write '" + f.target + "': " + Reason();
        return false;
    }
    const std::string problem = TargetProblem(f.target);
    if (!problem.empty()) {
        error = "cannot create '" + f.target + "': it now " + problem;
        return false;
    }
    return true;
}

bool OutputCommit::Commit(std::string& error) {
    if (committed_) {
        return true;
    }
    CommitHooks plain;
    CommitHooks& hooks = hooks_ != nullptr ? *hooks_ : plain;
    for (File& f : files_) {
        if (!f.toStdout && !Prepare(f, error)) {
            Discard();
            return false;
        }
    }
    hooks.After(CommitStep::kFlushed, -1);
    SignalsHeld held; // a signal from here on waits until every target is new or as before
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File& f = files_[i];
        if (f.toStdout) {
            continue;
        }
        struct stat st {};
        if (::lstat(f.target.c_str(), &st) == 0) {
            // The old file goes aside under a temporary name (a placeholder that the rename replaces).
            std::string aside;
            const int fd = CreateTemp(Folder(f.target), aside);
            if (fd < 0) {
                error = "cannot replace '" + f.target + "': " + Reason();
                error += Undo();
                return false;
            }
            ::close(fd);
            RemoveTemp(aside, false); // the handler must never remove the old file
            if (hooks.Rename(f.target.c_str(), aside.c_str()) != 0) {
                error = "cannot replace '" + f.target + "': " + Reason();
                ::unlink(aside.c_str());
                error += Undo();
                return false;
            }
            f.aside = aside;
            hooks.After(CommitStep::kMovedAside, static_cast<int>(i));
        }
        if (hooks.Rename(f.temp.c_str(), f.target.c_str()) != 0) {
            error = "cannot create '" + f.target + "': " + Reason();
            error += Undo();
            return false;
        }
        RemoveTemp(f.temp, false);
        f.temp.clear();
        f.placed = true;
        hooks.After(CommitStep::kPlaced, static_cast<int>(i));
    }
    hooks.After(CommitStep::kAllPlaced, -1);
    if (CleanupSignalWaiting()) {
        // The run was interrupted while its files went in place: leave everything as it was; the signal ends the
        // process when it is let through.
        error = "interrupted" + Undo();
        return false;
    }
    for (File& f : files_) {
        if (!f.aside.empty()) {
            ::unlink(f.aside.c_str());
            f.aside.clear();
        }
    }
    committed_ = true;
    return true;
}

std::string OutputCommit::Undo() {
    std::string kept;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        File& f = *it;
        if (!f.aside.empty()) {
            // Back under its name; this replaces the new file when it was placed.
            if (::rename(f.aside.c_str(), f.target.c_str()) == 0) {
                f.aside.clear();
            } else {
                // Never removed: the old file stays under its temporary name, and the message says where.
                kept += "; the previous '" + f.target + "' is kept as '" + f.aside + "'";
            }
        } else if (f.placed) {
            ::unlink(f.target.c_str());
        }
        f.placed = false;
    }
    Discard();
    return kept;
}

void OutputCommit::Discard() {
    for (File& f : files_) {
        if (f.toStdout) {
            continue;
        }
        FinishFlush(f);
        if (f.fd >= 0) {
            ::close(f.fd);
            f.fd = -1;
        }
        if (!f.temp.empty()) {
            RemoveTemp(f.temp, true);
            f.temp.clear();
        }
    }
}

} // namespace zel
