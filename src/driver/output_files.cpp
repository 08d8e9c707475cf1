#include "driver/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "driver/quoted_name.h"

namespace zel {
namespace {

// ---- Temporary files the signal handler knows -----------------------------------------------------------------

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One temporary file of the process, by its folder's descriptor and its name there (so that it is found wherever
// the folder has moved since), and its path as it was made, for messages. The handler reads `used`, the folder,
// the name and the path; all are set with the cleanup signals held off in the thread that changes them.
struct TempSlot {
    std::atomic<bool> used{false};
    int folder = -1;
    char name[NAME_MAX + 1];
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

// Six characters of a temporary name, from the kernel's random source (a clock and a counter where it has none).
void RandomLetters(char* out) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> counter{0};
        auto mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
        for (unsigned char& b : bytes) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(mix >> 56);
        }
    }
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        out[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
    }
}

// Creates a new empty file zelcancel-XXXXXX.partial in the folder (its descriptor; folderPath names it in
// messages) and makes the signal handler know it. Returns the descriptor (-1 with errno on failure) and the name.
int CreateTemp(int folder, const std::string& folderPath, std::string& name) {
    char leaf[] = "zelcancel-XXXXXX.partial";
    if (folderPath.size() + 1 + sizeof leaf > PATH_MAX) {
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
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        RandomLetters(leaf + 10);
        fd = ::openat(folder, leaf, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    TempSlot& s = gTempSlots[slot];
    s.folder = folder;
    std::memcpy(s.name, leaf, sizeof leaf);
    const std::string path = folderPath + "/" + leaf;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.used.store(true);
    name = leaf;
    return fd;
}

// Makes the signal handler forget a temporary file (removed, placed, or an old file's place aside).
void ForgetTemp(int folder, const std::string& name) {
    SignalsHeld held;
    for (TempSlot& slot : gTempSlots) {
        if (slot.used.load() && slot.folder == folder && name == slot.name) {
            slot.used.store(false);
            return;
        }
    }
}

void WriteText(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    while (length > 0) {
        const ssize_t put = ::write(STDERR_FILENO, text, length);
        if (put <= 0) {
            return;
        }
        text += put;
        length -= static_cast<std::size_t>(put);
    }
}

// A path as Quoted shows it, within the quotes, by async-signal-safe writes only.
void WriteEscaped(const char* path) {
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = path; *p != '\0'; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (b >= 0x20 && b != 0x7F) {
            const char one[2] = {*p, '\0'};
            WriteText(one);
        } else if (*p == '\n' || *p == '\r' || *p == '\t') {
            const char escape[3] = {'\\', *p == '\n' ? 'n' : *p == '\r' ? 'r' : 't', '\0'};
            WriteText(escape);
        } else {
            const char escape[5] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\0'};
            WriteText(escape);
        }
    }
}

extern "C" void RemoveTempsAndDie(int signo) {
    for (TempSlot& slot : gTempSlots) {
        if (slot.used.load() && ::unlinkat(slot.folder, slot.name, 0) != 0 && errno != ENOENT) {
            // Only async-signal-safe calls here: the message is put together from its parts.
            WriteText("zelcancel: the temporary file '");
            WriteEscaped(slot.path);
            WriteText("' could not be removed\n");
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

int CommitHooks::Rename(int folder, const char* from, const char* to) { return ::renameat(folder, from, folder, to); }
int CommitHooks::Remove(int folder, const char* name) { return ::unlinkat(folder, name, 0); }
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
    return path.empty() ? what + " " + problem : what + " " + Quoted(path) + " " + problem;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

OutputCommit::OutputCommit(CommitHooks* hooks) : hooks_(hooks != nullptr ? *hooks : plainHooks_) {}

OutputCommit::~OutputCommit() {
    if (!committed_) {
        const std::string note = Discard();
        if (!note.empty()) {
            std::fprintf(stderr, "zelcancel: warning: %s\n", note.c_str());
        }
    }
    for (File& f : files_) {
        FinishFlush(f);
        if (f.fd >= 0 && !f.toStdout) {
            ::close(f.fd);
        }
        if (f.folder >= 0) {
            ::close(f.folder);
        }
    }
}

int OutputCommit::Stage(const std::string& target, std::string& error) {
    File file;
    file.target = target;
    if (target == "-") {
        file.toStdout = true;
        file.fd = STDOUT_FILENO;
        files_.push_back(std::move(file));
        return static_cast<int>(files_.size()) - 1;
    }
    file.folderPath = Folder(target);
    file.name = std::filesystem::path(target).filename().string();
    // The folder is held by a descriptor (O_PATH: neither read nor searched through it), so that every later step
    // works in this folder wherever it is moved, and a folder that is no longer at its path can be told.
    file.folder = ::open(file.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat folder {};
    if (file.folder < 0 || ::fstat(file.folder, &folder) != 0) {
        error = "cannot create " + Quoted(target) + ": " + Reason();
        if (file.folder >= 0) {
            ::close(file.folder);
        }
        return -1;
    }
    file.folderDevice = folder.st_dev;
    file.folderInode = folder.st_ino;
    file.fd = CreateTemp(file.folder, file.folderPath, file.temp);
    if (file.fd < 0) {
        error = "cannot create " + Quoted(target) + ": " + Reason();
        ::close(file.folder);
        return -1;
    }
    // A new file is private; give it the permissions a newly created file would have.
    ::fchmod(file.fd, NewFileMode());
    files_.push_back(std::move(file));
    return static_cast<int>(files_.size()) - 1;
}

bool OutputCommit::Write(int index, const void* bytes, std::size_t count, std::string& error) {
    File& f = files_[static_cast<std::size_t>(index)];
    if (!WriteAll(f.fd, static_cast<const char*>(bytes), count)) {
        error = f.toStdout ? "cannot write to standard output: " + Reason()
                           : "cannot write " + Quoted(f.target) + ": " + Reason();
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
        CommitHooks* hooks = &hooks_;
        const int fd = f.fd;
        try {
            f.flush = std::async(std::launch::async, [hooks, fd]() {
                const int result = hooks->Flush(fd);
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

std::string OutputCommit::TempPath(const File& f, const std::string& name) { return f.folderPath + "/" + name; }

bool OutputCommit::RemoveName(const File& f, const std::string& name, const std::string& what, std::string& note) {
    if (hooks_.Remove(f.folder, name.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    note += (note.empty() ? "" : "; ") + what + " could not be removed (" + Reason() + ")";
    return false;
}

std::string OutputCommit::TempFileText(const File& f, const std::string& name) {
    return "the temporary file " + Quoted(TempPath(f, name));
}

// Step 1 for one file: on the disk, with the permission bits of the file it replaces, in the folder it was staged
// in, and the target still usable.
bool OutputCommit::Prepare(File& f, std::string& error) {
    FinishFlush(f);
    const int fd = f.fd;
    f.fd = -1;
    struct stat folder {};
    if (::stat(f.folderPath.c_str(), &folder) != 0 || folder.st_dev != f.folderDevice ||
        folder.st_ino != f.folderInode) {
        error = "cannot create " + Quoted(f.target) + ": its folder was moved or replaced during the run";
        ::close(fd);
        return false;
    }
    struct stat old {};
    if (::fstatat(f.folder, f.name.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(fd, old.st_mode & 0777);
    }
    if (f.flushError != 0) {
        // A writeback error is reported to one flush only: the background flush that saw it fails the commit.
        error = "cannot write " + Quoted(f.target) + ": " + std::strerror(f.flushError);
        ::close(fd);
        return false;
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        error = "cannot write " + Quoted(f.target) + ": " + Reason();
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        error = "cannot write " + Quoted(f.target) + ": " + Reason();
        return false;
    }
    const std::string problem = TargetProblem(f.target);
    if (!problem.empty()) {
        error = "cannot create " + Quoted(f.target) + ": it now " + problem;
        return false;
    }
    return true;
}

bool OutputCommit::Commit(std::string& error) {
    if (committed_) {
        return true;
    }
    for (File& f : files_) {
        if (!f.toStdout && !Prepare(f, error)) {
            const std::string note = Discard();
            error += note.empty() ? "" : "; " + note;
            return false;
        }
    }
    hooks_.After(CommitStep::kFlushed, -1);
    SignalsHeld held; // a signal from here on waits until every target is new or as before
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File& f = files_[i];
        if (f.toStdout) {
            continue;
        }
        struct stat st {};
        if (::fstatat(f.folder, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // The old file goes aside under a temporary name (a placeholder that the rename replaces).
            std::string aside;
            const int fd = CreateTemp(f.folder, f.folderPath, aside);
            if (fd < 0) {
                error = "cannot replace " + Quoted(f.target) + ": " + Reason();
                error += Undo();
                return false;
            }
            ::close(fd);
            ForgetTemp(f.folder, aside); // the handler must never remove the old file
            if (hooks_.Rename(f.folder, f.name.c_str(), aside.c_str()) != 0) {
                error = "cannot replace " + Quoted(f.target) + ": " + Reason();
                std::string note;
                RemoveName(f, aside, TempFileText(f, aside), note);
                error += note.empty() ? "" : "; " + note;
                error += Undo();
                return false;
            }
            f.aside = aside;
            hooks_.After(CommitStep::kMovedAside, static_cast<int>(i));
        }
        if (hooks_.Rename(f.folder, f.temp.c_str(), f.name.c_str()) != 0) {
            error = "cannot create " + Quoted(f.target) + ": " + Reason();
            error += Undo();
            return false;
        }
        ForgetTemp(f.folder, f.temp);
        f.temp.clear();
        f.placed = true;
        hooks_.After(CommitStep::kPlaced, static_cast<int>(i));
    }
    hooks_.After(CommitStep::kAllPlaced, -1);
    if (CleanupSignalWaiting()) {
        // The run was interrupted while its files went in place: leave everything as it was; the signal ends the
        // process when it is let through.
        error = "interrupted" + Undo();
        return false;
    }
    for (File& f : files_) {
        if (!f.aside.empty()) {
            std::string note;
            if (!RemoveName(f, f.aside, TempFileText(f, f.aside), note)) {
                // Every target is new all the same: the run succeeded, and the old file's place is told.
                std::fprintf(stderr, "zelcancel: warning: the previous %s is left as %s (it could not be removed)\n",
                             Quoted(f.target).c_str(), Quoted(TempPath(f, f.aside)).c_str());
            }
            f.aside.clear();
        }
    }
    committed_ = true;
    return true;
}

std::string OutputCommit::Undo() {
    std::string kept;
    std::string note;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        File& f = *it;
        if (!f.aside.empty()) {
            // Back under its name; this replaces the new file when it was placed.
            if (::renameat(f.folder, f.aside.c_str(), f.folder, f.name.c_str()) == 0) {
                f.aside.clear();
            } else {
                // Never removed: the old file stays under its temporary name, and the message says where.
                kept += "; the previous " + Quoted(f.target) + " is kept as " + Quoted(TempPath(f, f.aside));
            }
        } else if (f.placed) {
            RemoveName(f, f.name, "the new " + Quoted(f.target), note);
        }
        f.placed = false;
    }
    const std::string discarded = Discard();
    for (const std::string& part : {note, discarded}) {
        kept += part.empty() ? "" : "; " + part;
    }
    return kept;
}

std::string OutputCommit::Discard() {
    std::string note;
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
            RemoveName(f, f.temp, TempFileText(f, f.temp), note);
            ForgetTemp(f.folder, f.temp); // removed, or told in the note: either way nothing more to do
            f.temp.clear();
        }
    }
    return note;
}

} // namespace zel
