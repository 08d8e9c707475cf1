// A run recorder that keeps every block's row, for tests that look at the blocks one by one (the recorder itself
// keeps only the last).
#pragma once

#include <vector>

#include "report/run_record.h"

namespace zel::test {

class KeptRows : public RunRecorder {
public:
    using RunRecorder::RunRecorder;
    void BlockDone(const BlockRecord& record) override {
        RunRecorder::BlockDone(record);
        rows_.push_back(LastBlock());
    }
    const std::vector<BlockRow>& Blocks() const { return rows_; }

private:
    std::vector<BlockRow> rows_;
};

} // namespace zel::test
