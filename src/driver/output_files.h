// The files a run writes, put in place as one unit.
//
// Every file of a run (the residual, its metadata, the report, the picture) is written to a temporary file in its
// target's folder, named zelcancel-XXXXXX.partial whatever the target's name (so a target of the longest name the
// file system takes still has room for its temporary file). Nothing appears under a target's name before Commit.
// While a file is written, its data goes to the disk as the run goes: each megabyte is handed to the writeback, and
// every few megabytes a flush of what is there so far (fdatasync) runs on a thread of its own, so that the flush
// before the commit finds little left to do (the first flush of a new file alone took about 50 ms here).
// Commit puts them all in place with the cleanup signals held off:
//   1. each temporary file is flushed to the disk (a background flush that failed fails the commit), given the
//      permission bits of the file it replaces (a new target keeps those of a newly created file), and the
//      targets are checked again;
//   2. for each target in turn: an existing target is moved aside to a temporary name, then the temporary file is
//      renamed to the target;
//   3. when every rename succeeded and no signal is waiting, the moved-aside files are removed.
// A failure in 1 or 2, or a signal that arrived meanwhile, undoes what was done in reverse order: each moved-aside
// file goes back under its name (content, permission bits and links as before, since it is the same file) and each
// new target is removed, so every target is exactly as before the run and no temporary file is left. A signal is
// then let through and ends the process.
//
// Each target's folder is held by a descriptor from Stage on, and every file of it is made, renamed and removed
// relative to that descriptor: a folder moved during the run keeps no temporary file (the commit then refuses to
// put anything in place: the target's path no longer leads to the folder the files are in). A temporary file that
// cannot be removed (an append-only folder, say) is named: in the failure's message where there is one, else in a
// warning on stderr ("zelcancel: warning: the temporary file '...' could not be removed (...)").
//
// A target of "-" is standard output: written as it comes, with nothing to put in place (and nothing to take back).
//
// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) remove every temporary file the process holds
// before the process ends (InstallOutputCleanupOnSignals); a signal the process inherited as ignored stays ignored.
// SIGPIPE is ignored, so that a closed pipe shows up as a failed write (EPIPE), and SIGXFSZ too (a file-size limit
// shows up as a failed write).
//
// Failures come back as one-line messages; nothing is thrown.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace zel {

// Installs the cleanup on signals (see above). Called once, early in main.
void InstallOutputCleanupOnSignals();

// The steps of Commit, for tests that inject failures or signals.
enum class CommitStep {
    kFlushed,     // every temporary file is flushed; nothing renamed yet
    kMovedAside,  // target `index` was moved aside (only for a target that existed)
    kPlaced,      // target `index` holds its new file
    kAllPlaced,   // every target holds its new file; the moved-aside files are still there
};

// A test seam: Commit calls these instead of the plain system calls.
class CommitHooks {
public:
    virtual ~CommitHooks() = default;
    // renameat(2) within the target's folder (its descriptor): 0 on success, -1 with errno set on failure. Putting
    // an old file back after a failure does not come here.
    virtual int Rename(int folder, const char* from, const char* to);
    // unlinkat(2) of a name in the target's folder: 0, or -1 with errno set.
    virtual int Remove(int folder, const char* name);
    // fdatasync(2) of a file being written, on the background thread: 0, or -1 with errno set.
    virtual int Flush(int fd);
    // Called after each step; index is the target's index (-1 for kFlushed and kAllPlaced).
    virtual void After(CommitStep step, int index);
};

// Why a target cannot be written to, checked before the run without opening anything: an existing target that is
// not a regular file (a folder, FIFO, device or socket, also through a symbolic link), a name in a folder of
// processes or devices' descriptors (/proc, /sys; /dev/stdout and the like lead there), or a name longer than
// the file system takes. `what` names the file in the message ("--report file"). Empty when the name is usable.
std::string CheckTargetName(const std::string& path, const std::string& what);

// True when both names exist and are one file (same device and inode, symbolic links followed).
bool SameFile(const std::string& a, const std::string& b);

class OutputCommit {
public:
    explicit OutputCommit(CommitHooks* hooks = nullptr);
    ~OutputCommit(); // removes every temporary file unless Commit succeeded
    OutputCommit(const OutputCommit&) = delete;
    OutputCommit& operator=(const OutputCommit&) = delete;

    // Creates the temporary file for target ("-": standard output, nothing to create). Returns the file's index,
    // or -1 with "cannot create 'target': reason" when the folder does not take it. The caller has checked the
    // name (CheckTargetName).
    int Stage(const std::string& target, std::string& error);
    // Appends bytes to file `index`; false with "cannot write 'target': reason" (standard output: "cannot write
    // to standard output: reason").
    bool Write(int index, const void* bytes, std::size_t count, std::string& error);
    // Puts every staged file in place (see above). False with a message when nothing changed.
    bool Commit(std::string& error);
    // Removes the temporary files (nothing was put in place). Empty, or what could not be removed ("the temporary
    // file 'dir/zelcancel-abc123.partial' could not be removed (Operation not permitted)", joined by "; ").
    std::string Discard();

    const std::string& Target(int index) const { return files_[static_cast<std::size_t>(index)].target; }
    std::int64_t BytesWritten(int index) const { return files_[static_cast<std::size_t>(index)].written; }
    std::size_t Count() const { return files_.size(); }
    // Bytes written so far to standard output.
    std::int64_t BytesToStandardOutput() const;

private:
    struct File {
        std::string target;
        std::string folderPath; // the target's folder as named ("." for a bare name)
        std::string name;       // the target's name in it
        int folder = -1;        // the folder's descriptor (O_PATH); -1 for standard output
        dev_t folderDevice = 0; // the folder's identity when it was staged
        ino_t folderInode = 0;
        std::string temp;  // the temporary file's name in the folder; empty for standard output and once renamed
        std::string aside; // the name an existing target was moved to; empty when none
        int fd = -1;
        std::int64_t written = 0;
        std::int64_t writebackFrom = 0; // bytes before it have been handed to the disk's writeback
        std::int64_t syncedTo = 0;      // bytes before it are on the disk
        bool toStdout = false;
        bool placed = false;    // the target holds the new file
        std::future<int> flush;           // a background flush of the file: 0 or the errno it failed with
        std::int64_t flushedFrom = 0;     // bytes the last background flush was started after
        int flushError = 0;               // the first error of a background flush
    };
    static constexpr std::int64_t kWritebackBytes = std::int64_t{1} << 20;
    static constexpr std::int64_t kFlushBytes = std::int64_t{4} << 20;
    // Waits for the file's background flush, if one runs, and keeps its error.
    static void FinishFlush(File& file);
    bool Prepare(File& file, std::string& error);
    std::string Undo(); // a note for the message when an old file could not go back or a file could not be removed
    // Removes a name in the file's folder; false, with "<what> could not be removed (reason)" added to note, when
    // it exists and cannot be removed.
    bool RemoveName(const File& file, const std::string& name, const std::string& what, std::string& note);
    static std::string TempPath(const File& file, const std::string& name);
    static std::string TempFileText(const File& file, const std::string& name);

    CommitHooks plainHooks_;
    CommitHooks& hooks_;
    std::vector<File> files_;
    bool committed_ = false;
};

} // namespace zel
