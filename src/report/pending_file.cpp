/*
 * Writes a file under a temporary name and renames it into place. tempPath_ carries the state: set
 * while a temporary file is owned and empty otherwise, which lets Commit refuse to run and Discard
 * be called repeatedly.
 */
#include "report/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zel {

bool PendingFile::Write(const std::string& path, const std::string& bytes, std::string& error) {
    Discard();
    path_ = path;
    // mkstemp overwrites the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> pattern(path.begin(), path.end());
    const char suffix[] = ".partial-XXXXXX";
    pattern.insert(pattern.end(), suffix, suffix + sizeof(suffix)); // with the terminating zero
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    tempPath_ = pattern.data();
    // mkstemp makes the file private; give it the permissions a newly created file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked: after 4096 of 10000, the next call asks for 5904.
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The message is built first, since close and unlink may change errno.
            error = "cannot write '" + path + "': " + std::strerror(errno);
            ::close(fd);
            Discard();
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    // close can report a write error that was held back until now.
    if (::close(fd) != 0) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        Discard();
        return false;
    }
    return true;
}

bool PendingFile::Commit(std::string& error) {
    if (tempPath_.empty()) {
        error = "nothing was written for '" + path_ + "'";
        return false;
    }
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        error = "cannot create '" + path_ + "': " + std::strerror(errno);
        Discard();
        return false;
    }
    // The temporary name is gone, so the destructor has nothing to remove.
    tempPath_.clear();
    return true;
}

void PendingFile::Discard() {
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

} // namespace zel
