// Test helper: the companion tools as the tests use them. Recordings made by zelgen (with the recording without
// its first carrier beside it) and the carrier suppression zelmeasure measures on a residual.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_tool.h"

namespace zel::test {

// A companion program (zelgen, zelmeasure, zelpsd) or zelcancel, run in dir within 120 s.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
    ToolRun run = RunProgram(std::string(ZEL_BINARY_DIR) + "/" + program, args, dir.path().string(), 120.0);
    EXPECT_TRUE(run.finished) << program << " did not finish";
    return run;
}

// zelgen into dir/name with the ideal residual in dir/name-without-.iq + ".ideal.iq"; `carriers` are --carrier
// values, the first the one to remove.
inline void MakeScene(const TempDir& dir, const std::string& name, std::int64_t rate, std::int64_t samples,
                      const std::vector<std::string>& carriers, double noise = 20.0) {
    std::vector<std::string> args = {dir / name,
                                     "--rate",
                                     std::to_string(rate),
                                     "--samples",
                                     std::to_string(samples),
                                     "--noise",
                                     std::to_string(noise),
                                     "--ideal",
                                     dir / (name + ".ideal")};
    for (const std::string& c : carriers) {
        args.push_back("--carrier");
        args.push_back(c);
    }
    const ToolRun run = RunTool("zelgen", args, dir);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.stderrText;
}

// zelmeasure's suppression in dB over residual samples from ... to - 1 (to < 0: to the end); start is the START the
// residual was made with.
inline double Suppression(const TempDir& dir, const std::string& recording, const std::string& residual,
                          std::int64_t from, std::int64_t to = -1, std::int64_t start = 0) {
    std::vector<std::string> args = {dir / recording, dir / residual, dir / (recording + ".ideal"), "--start",
                                     std::to_string(start), "--from", std::to_string(from)};
    if (to >= 0) {
        args.push_back("--to");
        args.push_back(std::to_string(to));
    }
    const ToolRun run = RunTool("zelmeasure", args, dir);
    double db = 0.0;
    EXPECT_EQ(std::sscanf(run.stdoutText.c_str(), "suppression %lf dB", &db), 1) << run.stdoutText << run.stderrText;
    return db;
}

} // namespace zel::test
