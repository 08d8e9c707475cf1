// PendingFile: a file that appears under its name only when everything it belongs to has succeeded.
//
// Write puts the bytes into a new temporary file beside the target (name + ".partial-XXXXXX"), Commit renames it
// to the target, replacing a file of that name. Until Commit, the target is untouched; a PendingFile destroyed
// before Commit removes its temporary file. Failures come back as one-line messages; nothing is thrown.
#pragma once

#include <string>

namespace zel {

class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { Discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool Write(const std::string& path, const std::string& bytes, std::string& error);
    bool Commit(std::string& error);
    // Removes the temporary file, if there is one.
    void Discard();

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string tempPath_;
};

} // namespace zel
