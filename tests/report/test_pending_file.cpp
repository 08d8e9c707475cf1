// Pending files: nothing under the target's name before Commit, nothing left over after a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/pending_file.h"
#include "support/files.h"

namespace zel {
namespace {

using test::ReadText;
using test::TempDir;

// Exercises the life of a pending file in a temporary folder: Write puts the content under a
// temporary name, Commit moves it to the target's name, and destruction without Commit removes it.
// Each test lists the folder afterwards, so a leftover temporary file fails it as surely as wrong
// content would.
TEST(PendingFile, AppearsOnlyAtCommitAndReplacesAnOldFile) {
    TempDir dir;
    {
        // The unnamed stream closes at the end of this statement, so the old text is on disk
        // before Write runs.
        std::ofstream(dir / "r.json") << "old";
    }
    PendingFile file;
    std::string error;
    ASSERT_TRUE(file.Write(dir / "r.json", "new text", error)) << error;
    EXPECT_EQ(ReadText(dir / "r.json"), "old");
    EXPECT_EQ(dir.Files().size(), 2u); // the old file and the temporary one
    ASSERT_TRUE(file.Commit(error)) << error;
    EXPECT_EQ(ReadText(dir / "r.json"), "new text");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"r.json"});
}

TEST(PendingFile, LeavesNothingWithoutCommit) {
    TempDir dir;
    {
        PendingFile file;
        std::string error;
        ASSERT_TRUE(file.Write(dir / "p.png", std::string(1000, 'x'), error)) << error;
    }
    // The file object has gone out of scope by now; its destructor has done the clean-up.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{});
}

TEST(PendingFile, ReportsAFolderThatDoesNotTakeIt) {
    TempDir dir;
    PendingFile file;
    std::string error;
    EXPECT_FALSE(file.Write(dir / "no/such/folder/r.json", "x", error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    // After a failed Write there is nothing to move, so Commit must fail too.
    EXPECT_FALSE(file.Commit(error));
    EXPECT_EQ(dir.Files(), std::vector<std::string>{});
}

TEST(PendingFile, AFailedRenameLeavesNothing) {
    TempDir dir;
    std::filesystem::create_directory(dir / "taken");
    std::ofstream(dir / "taken/inside") << "x"; // a non-empty folder cannot be replaced by a file
    PendingFile file;
    std::string error;
    // Write succeeds because the target's name is not touched until Commit.
    ASSERT_TRUE(file.Write(dir / "taken", "x", error)) << error;
    EXPECT_FALSE(file.Commit(error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"taken"});
}

} // namespace
} // namespace zel
