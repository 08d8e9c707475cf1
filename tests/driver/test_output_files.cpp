// The run's files as one unit: nothing under a target's name before Commit; after a failure or a signal at any
// step every target is exactly as before (content, permission bits, symbolic and hard links) and no temporary file
// is left; names are checked without opening anything.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/output_files.h"
#include "support/files.h"

namespace zel {
namespace {

using test::ReadText;
using test::TempDir;

void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// What a user can see of a name: its kind, where a link leads, the content, the permission bits and the number of
// names of the file.
struct Seen {
    bool exists = false;
    bool link = false;
    std::string linkText;
    std::string content;
    mode_t mode = 0;
    nlink_t links = 0;
    ino_t inode = 0;
    bool operator==(const Seen&) const = default;
};

Seen Look(const std::string& path) {
    Seen s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return s;
    }
    s.exists = true;
    s.link = S_ISLNK(st.st_mode);
    if (s.link) {
        char text[4096];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        s.linkText.assign(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    } else {
        s.content = ReadText(path);
        s.mode = st.st_mode & 07777;
        s.links = st.st_nlink;
        s.inode = st.st_ino;
    }
    return s;
}

// A folder with the targets of a run in the states that matter: an old residual of mode 600 with a second hard
// link elsewhere, an old report reached through a symbolic link, an old metadata file, and no picture yet.
struct Scene {
    TempDir dir;
    TempDir elsewhere;
    std::vector<std::string> targets;
    std::map<std::string, Seen> before;
    std::vector<std::string> elsewhereBefore;

    Scene() {
        Put(dir / "res.~xqr", "old residual", 0600);
        ::link((dir / "res.~xqr").c_str(), (elsewhere / "res-link").c_str());
        Put(elsewhere / "report-data.json", "old report");
        std::filesystem::create_symlink(elsewhere / "report-data.json", dir / "r.json");
        Put(dir / "res.sigmf-meta", "old metadata", 0640);
        targets = {dir / "r.json", dir / "p.png", dir / "res.sigmf-meta", dir / "res.~xqr"};
        for (const std::string& t : targets) {
            before[t] = Look(t);
        }
        before[elsewhere / "res-link"] = Look(elsewhere / "res-link");
        before[elsewhere / "report-data.json"] = Look(elsewhere / "report-data.json");
        elsewhereBefore = elsewhere.Files();
    }

    // Stages every target and writes "new <name>" into it.
    void StageAll(OutputCommit& files) const {
        for (const std::string& t : targets) {
            std::string error;
            const int index = files.Stage(t, error);
            ASSERT_GE(index, 0) << error;
            const std::string text = "new " + std::filesystem::path(t).filename().string();
            ASSERT_TRUE(files.Write(index, text.data(), text.size(), error)) << error;
        }
    }

    void ExpectAsBefore(const std::string& why) const {
        for (const auto& [path, seen] : before) {
            EXPECT_EQ(Look(path), seen) << why << ": " << path;
        }
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"r.json", "res.sigmf-meta", "res.~xqr"})) << why;
        EXPECT_EQ(elsewhere.Files(), elsewhereBefore) << why;
    }

    void ExpectAllNew(const std::string& why) const {
        for (const std::string& t : targets) {
            EXPECT_EQ(ReadText(t), "new " + std::filesystem::path(t).filename().string()) << why << ": " << t;
        }
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"p.png", "r.json", "res.sigmf-meta", "res.~xqr"})) << why;
    }
};

// Fails the n-th rename (counting from 0), with the given error.
class FailingRename : public CommitHooks {
public:
    explicit FailingRename(int failing) : failing_(failing) {}
    int Rename(int folder, const char* from, const char* to) override {
        if (count_++ == failing_) {
            errno = EXDEV;
            return -1;
        }
        return CommitHooks::Rename(folder, from, to);
    }
    int count_ = 0;

private:
    int failing_;
};

TEST(OutputCommit, PutsEveryFileInPlaceKeepingModesAndLinks) {
    Scene scene;
    {
        OutputCommit files;
        scene.StageAll(files);
        // Nothing under the targets' names yet, one temporary file of a fixed-length name per target beside them.
        for (const std::string& t : scene.targets) {
            EXPECT_EQ(Look(t), scene.before.at(t)) << t;
        }
        int temporary = 0;
        for (const std::string& name : scene.dir.Files()) {
            temporary += name.rfind("zelcancel-", 0) == 0 && name.size() == 24 ? 1 : 0;
        }
        EXPECT_EQ(temporary, 4);
    }
    scene.ExpectAsBefore("an OutputCommit that never committed");

    OutputCommit files;
    scene.StageAll(files);
    std::string error;
    ASSERT_TRUE(files.Commit(error)) << error;
    scene.ExpectAllNew("after Commit");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(Look(scene.dir / "res.~xqr").mode, 0600u);             // a replaced file keeps its mode
    EXPECT_EQ(Look(scene.dir / "res.sigmf-meta").mode, 0640u);
    EXPECT_EQ(Look(scene.dir / "p.png").mode, 0666u & ~mask);          // a new one gets a new file's
    EXPECT_FALSE(Look(scene.dir / "r.json").link);                     // a link is replaced by the new file,
    EXPECT_EQ(ReadText(scene.elsewhere / "report-data.json"), "old report"); // what it led to is untouched
    EXPECT_EQ(ReadText(scene.elsewhere / "res-link"), "old residual"); // another name keeps the old file
}

TEST(OutputCommit, AFailedRenameAtAnyStepLeavesEveryTargetAsBefore) {
    // Three existing targets move aside and back, four new files are renamed: seven renames in all.
    for (int failing = 0; failing < 7; ++failing) {
        Scene scene;
        FailingRename hooks(failing);
        std::string error;
        {
            OutputCommit files(&hooks);
            scene.StageAll(files);
            EXPECT_FALSE(files.Commit(error)) << "rename " << failing;
        }
        EXPECT_NE(error.find("Invalid cross-device link"), std::string::npos) << error;
        scene.ExpectAsBefore("rename " + std::to_string(failing) + " failed");
    }
    // The count is right: with the eighth rename failing, nothing fails.
    Scene scene;
    FailingRename hooks(7);
    OutputCommit files(&hooks);
    scene.StageAll(files);
    std::string error;
    EXPECT_TRUE(files.Commit(error)) << error;
    EXPECT_EQ(hooks.count_, 7);
    scene.ExpectAllNew("no rename failed");
}

// Flushes in the background as a file grows: counted, and failing with EIO from the n-th on (-1: never).
class CountedFlush : public CommitHooks {
public:
    explicit CountedFlush(int failingFrom) : failingFrom_(failingFrom) {}
    int Flush(int fd) override {
        if (failingFrom_ >= 0 && flushes_++ >= failingFrom_) {
            errno = EIO;
            return -1;
        }
        ++done_;
        return CommitHooks::Flush(fd);
    }
    std::atomic<int> flushes_{0};
    std::atomic<int> done_{0};

private:
    int failingFrom_;
};

// A residual of many megabytes is flushed in the background as it is written and arrives whole; a background flush
// that fails (a writeback error, which only one flush reports) fails the commit and leaves every target as before.
TEST(OutputCommit, BackgroundFlushesKeepTheFileWholeAndTheirErrorsFailTheCommit) {
    std::string chunk(256 * 1024, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i * 7 + 3);
    }
    const int chunks = 96; // 24 MiB: several background flushes
    // Only the first flush is sure to run (the next starts once one has finished, however long that takes).
    for (const int failingFrom : {-1, 0}) {
        Scene scene;
        CountedFlush hooks(failingFrom);
        std::string error;
        bool committed = false;
        {
            OutputCommit files(&hooks);
            const int index = files.Stage(scene.dir / "res.~xqr", error);
            ASSERT_GE(index, 0) << error;
            for (int c = 0; c < chunks; ++c) {
                ASSERT_TRUE(files.Write(index, chunk.data(), chunk.size(), error)) << error;
            }
            committed = files.Commit(error);
        }
        if (failingFrom < 0) {
            ASSERT_TRUE(committed) << error;
            EXPECT_GE(hooks.done_.load(), 1);
            const std::string written = ReadText(scene.dir / "res.~xqr");
            ASSERT_EQ(written.size(), chunk.size() * chunks);
            for (int c = 0; c < chunks; ++c) {
                ASSERT_EQ(written.compare(chunk.size() * static_cast<std::size_t>(c), chunk.size(), chunk), 0) << c;
            }
        } else {
            EXPECT_FALSE(committed);
            EXPECT_EQ(error, "cannot write '" + (scene.dir / "res.~xqr") + "': " + std::strerror(EIO));
            scene.ExpectAsBefore("a background flush failed from flush " + std::to_string(failingFrom));
        }
    }
}

TEST(OutputCommit, ATargetThatBecameAFolderDuringTheRunFailsTheCommit) {
    Scene scene;
    OutputCommit files;
    scene.StageAll(files);
    std::filesystem::create_directory(scene.dir / "p.png");
    std::string error;
    EXPECT_FALSE(files.Commit(error));
    EXPECT_EQ(error, "cannot create '" + (scene.dir / "p.png") + "': it now is a folder");
    std::filesystem::remove(scene.dir / "p.png");
    scene.ExpectAsBefore("a folder at the picture's name");
}

// Runs body in a child process that has the cleanup on signals, and returns the signal that ended it (0 if it
// exited).
int SignalEndingChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        InstallOutputCleanupOnSignals();
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Raises a signal after one step of Commit.
class SignalAt : public CommitHooks {
public:
    SignalAt(CommitStep step, int index, int signo) : step_(step), index_(index), signo_(signo) {}
    void After(CommitStep step, int index) override {
        if (step == step_ && index == index_) {
            ::raise(signo_);
        }
    }

private:
    CommitStep step_;
    int index_;
    int signo_;
};

TEST(OutputCommit, ASignalAtAnyStepLeavesEveryTargetAsBefore) {
    struct Case {
        const char* why;
        std::function<void(OutputCommit&, const Scene&)> run; // in the child
    };
    const auto commitWith = [](CommitStep step, int index, int signo) {
        return [=](OutputCommit&, const Scene& scene) {
            SignalAt hooks(step, index, signo);
            OutputCommit files(&hooks);
            scene.StageAll(files);
            std::string error;
            files.Commit(error);
        };
    };
    const Case cases[] = {
        {"SIGINT while the files are rendered",
         [](OutputCommit& files, const Scene& scene) {
             scene.StageAll(files);
             ::raise(SIGINT);
         }},
        {"SIGTERM once the files are flushed", commitWith(CommitStep::kFlushed, -1, SIGTERM)},
        {"SIGHUP after the report moved aside", commitWith(CommitStep::kMovedAside, 0, SIGHUP)},
        {"SIGINT after the report was placed", commitWith(CommitStep::kPlaced, 0, SIGINT)},
        {"SIGTERM after the picture was placed", commitWith(CommitStep::kPlaced, 1, SIGTERM)},
        {"SIGQUIT after the residual moved aside", commitWith(CommitStep::kMovedAside, 3, SIGQUIT)},
        {"SIGTERM after every file was placed", commitWith(CommitStep::kAllPlaced, -1, SIGTERM)},
    };
    for (const Case& c : cases) {
        Scene scene;
        const int signo = SignalEndingChild([&] {
            OutputCommit files;
            c.run(files, scene);
        });
        EXPECT_NE(signo, 0) << c.why << ": the child was not ended by its signal";
        scene.ExpectAsBefore(c.why);
    }
    // A signal after the commit finds the files in place: the steps above did have something to undo.
    Scene scene;
    EXPECT_EQ(SignalEndingChild([&] {
                  OutputCommit files;
                  scene.StageAll(files);
                  std::string error;
                  if (files.Commit(error)) {
                      ::raise(SIGTERM);
                  }
              }),
              SIGTERM);
    scene.ExpectAllNew("a signal after the commit");
}

// A target's folder moved (or replaced) while the run writes: its temporary files are removed where the folder now
// is, by a run that fails, by the commit, which refuses to put anything in place, and by a signal.
TEST(OutputCommit, AFolderMovedDuringTheRunKeepsNoTemporaryFile) {
    enum class End { kFailedRun, kCommit, kSignal };
    for (const End end : {End::kFailedRun, End::kCommit, End::kSignal}) {
        TempDir dir;
        std::filesystem::create_directory(dir / "sub");
        const std::string target = dir / "sub/res.~xqr";
        const auto stageAndMove = [&](OutputCommit& files) {
            std::string error;
            const int index = files.Stage(target, error);
            ASSERT_GE(index, 0) << error;
            ASSERT_TRUE(files.Write(index, "new", 3, error)) << error;
            std::filesystem::rename(dir / "sub", dir / "moved");
        };
        if (end == End::kSignal) {
            EXPECT_EQ(SignalEndingChild([&] {
                          OutputCommit files;
                          stageAndMove(files);
                          ::raise(SIGTERM);
                      }),
                      SIGTERM);
        } else {
            OutputCommit files;
            stageAndMove(files);
            if (end == End::kCommit) {
                std::string error;
                EXPECT_FALSE(files.Commit(error));
                EXPECT_EQ(error, "cannot create '" + target + "': its folder was moved or replaced during the run");
            }
        }
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"moved"});
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(dir / "moved"), std::filesystem::directory_iterator()), 0)
            << "a temporary file is left in the moved folder";
    }
}

// As an append-only folder behaves: new files can be made in it, but none renamed or removed.
class AppendOnlyFolder : public CommitHooks {
public:
    int Rename(int, const char*, const char*) override {
        errno = EPERM;
        return -1;
    }
    int Remove(int, const char*) override {
        errno = EPERM;
        return -1;
    }
};

// The temporary files named in a message, each "the temporary file '<folder>/zelcancel-XXXXXX.partial' could not be
// removed (Operation not permitted)".
std::vector<std::string> TemporaryFilesNamed(const std::string& message) {
    const std::string before = "the temporary file '";
    const std::string after = "' could not be removed (Operation not permitted)";
    std::vector<std::string> paths;
    for (std::size_t at = message.find(before); at != std::string::npos; at = message.find(before, at + 1)) {
        const std::size_t start = at + before.size();
        const std::size_t end = message.find(after, start);
        if (end == std::string::npos) {
            break;
        }
        const std::string path = message.substr(start, end - start);
        const std::string name = std::filesystem::path(path).filename().string();
        if (name.size() == 24 && name.rfind("zelcancel-", 0) == 0 && name.compare(16, 8, ".partial") == 0) {
            paths.push_back(path);
        }
    }
    return paths;
}

// A temporary file that cannot be removed is named, so that the user can remove it: in the failed commit's message,
// or (a run that failed before its commit) in a warning on stderr.
TEST(OutputCommit, ATemporaryFileThatCannotBeRemovedIsNamed) {
    for (const bool existing : {false, true}) {
        TempDir dir;
        if (existing) {
            Put(dir / "res.~xqr", "old");
        }
        AppendOnlyFolder hooks;
        std::string error;
        {
            OutputCommit files(&hooks);
            const int index = files.Stage(dir / "res.~xqr", error);
            ASSERT_GE(index, 0) << error;
            ASSERT_TRUE(files.Write(index, "new", 3, error)) << error;
            EXPECT_FALSE(files.Commit(error));
            testing::internal::CaptureStderr();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "told twice";
        const std::string failed =
            (existing ? "cannot replace '" : "cannot create '") + (dir / "res.~xqr") + "': Operation not permitted; ";
        EXPECT_EQ(error.rfind(failed, 0), 0u) << error;
        // The temporary file, and for an existing target the placeholder made for it too: every file left is named.
        const std::vector<std::string> named = TemporaryFilesNamed(error);
        EXPECT_EQ(named.size(), existing ? 2u : 1u) << error;
        std::vector<std::string> left;
        for (const std::string& name : dir.Files()) {
            if (name != "res.~xqr") {
                left.push_back(dir / name);
            }
        }
        std::vector<std::string> sorted = named;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, left) << error;
        if (existing) {
            EXPECT_EQ(ReadText(dir / "res.~xqr"), "old");
        }
    }
    // A run that failed before its commit: the warning names the file.
    TempDir dir;
    AppendOnlyFolder hooks;
    testing::internal::CaptureStderr();
    {
        OutputCommit files(&hooks);
        std::string error;
        ASSERT_GE(files.Stage(dir / "r.json", error), 0) << error;
    }
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_EQ(dir.Files().size(), 1u);
    EXPECT_EQ(warning, "zelcancel: warning: the temporary file '" + (dir / dir.Files()[0]) +
                           "' could not be removed (Operation not permitted)\n");
}

TEST(OutputCommit, TemporaryNamesDoNotGrowWithTheTargetsName) {
    TempDir dir;
    const long nameMax = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 20);
    const std::string longest = dir / std::string(static_cast<std::size_t>(nameMax), 'x');
    Put(longest, "old");
    EXPECT_EQ(CheckTargetName(longest, "output"), "");
    OutputCommit files;
    std::string error;
    const int index = files.Stage(longest, error);
    ASSERT_GE(index, 0) << error;
    ASSERT_TRUE(files.Write(index, "new", 3, error)) << error;
    ASSERT_TRUE(files.Commit(error)) << error;
    EXPECT_EQ(ReadText(longest), "new");
    EXPECT_EQ(dir.Files().size(), 1u);
    // One character more than the file system takes is refused by the check, before anything is written.
    EXPECT_NE(CheckTargetName(longest + "y", "--report file").find("the file system takes at most"),
              std::string::npos);
}

TEST(OutputCommit, StandardOutputIsWrittenAsItComes) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    std::string error;
    {
        OutputCommit files;
        const int index = files.Stage("-", error);
        ASSERT_GE(index, 0);
        EXPECT_TRUE(files.Write(index, "abc", 3, error)) << error;
        EXPECT_EQ(files.BytesToStandardOutput(), 3);
        EXPECT_TRUE(files.Commit(error)) << error;
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipeEnds[1]);
    char text[8] = {};
    EXPECT_EQ(::read(pipeEnds[0], text, sizeof text), 3);
    EXPECT_EQ(std::string(text), "abc");
    ::close(pipeEnds[0]);
}

TEST(CheckTargetName, RefusesWhatIsNotAFileWithoutOpeningIt) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    Put(dir / "file", "x");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Any opening of the FIFO shows as an event.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (dir / "fifo").c_str(), IN_OPEN | IN_ACCESS), 0);

    struct Case {
        std::string path;
        std::string problem; // the end of the message; empty for a usable name
    };
    const Case cases[] = {
        {dir / "fifo", "is a FIFO; choose another name"},
        {dir / "link-to-fifo", "is a FIFO; choose another name"},
        {dir / "folder", "is a folder"},
        {dir / "folder/", "is a folder"},
        {".", "is a folder"},
        {"/dev/null", "is a character device; choose another name"},
        {socketPath, "is a socket; choose another name"},
        {"/dev/stdout", "is not a file (to write to standard output, give '-')"},
        {"/dev/stderr", "is not a file (to write to standard output, give '-')"},
        {"/dev/fd/1", "is not a file (to write to standard output, give '-')"},
        {"/proc/self/fd/1", "is not a file (to write to standard output, give '-')"},
        {"/proc/self/new.json", "is not a file (to write to standard output, give '-')"},
        {dir / "file", ""},
        {dir / "new", ""},
        {dir / "dangling", ""},          // the link is replaced; nothing is written where it leads
        {dir / "no/such/folder/x", ""},  // for Stage to report
        {"", "has no name"},
    };
    for (const Case& c : cases) {
        const std::string message = CheckTargetName(c.path, "--report file");
        if (c.problem.empty()) {
            EXPECT_EQ(message, "") << c.path;
        } else if (c.path.empty()) {
            EXPECT_EQ(message, "--report file has no name");
        } else {
            EXPECT_EQ(message, "--report file '" + c.path + "' " + c.problem);
        }
    }
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
    ::close(watch);
    ::close(sock);
}

TEST(CheckTargetName, SameFileFollowsLinksAndNeverOpens) {
    TempDir dir;
    Put(dir / "a", "x");
    ::link((dir / "a").c_str(), (dir / "b").c_str());
    std::filesystem::create_symlink(dir / "a", dir / "c");
    Put(dir / "d", "x");
    EXPECT_TRUE(SameFile(dir / "a", dir / "b"));
    EXPECT_TRUE(SameFile(dir / "c", dir / "a"));
    EXPECT_FALSE(SameFile(dir / "a", dir / "d"));
    EXPECT_FALSE(SameFile(dir / "a", dir / "missing"));
}

TEST(InstallOutputCleanupOnSignals, KeepsSignalsTheProcessWasStartedToIgnore) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        InstallOutputCleanupOnSignals();
        struct sigaction hup {}, interrupt {}, pipe {};
        ::sigaction(SIGHUP, nullptr, &hup);
        ::sigaction(SIGINT, nullptr, &interrupt);
        ::sigaction(SIGPIPE, nullptr, &pipe);
        const bool ok = hup.sa_handler == SIG_IGN && interrupt.sa_handler != SIG_IGN &&
                        interrupt.sa_handler != SIG_DFL && pipe.sa_handler == SIG_IGN;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "SIGHUP ignored before must stay ignored, SIGINT get the cleanup, SIGPIPE be ignored";
}

} // namespace
} // namespace zel
