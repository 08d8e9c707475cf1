// Test helpers: a chain that forwards to the chain of its options (every operation), for tests that watch what the driver hands the
// chain (override what to watch), and an observer that keeps what the driver told it of every block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/make_chain.h"
#include "driver/framing.h"

namespace zel::test {

class ForwardingChain : public ChainOperations {
public:
    explicit ForwardingChain(ChainOptions options = {}) : chain_(MakeChain(options)) {}
    std::vector<PipelineStep> PlannedSteps() const override { return chain_->PlannedSteps(); }
    void SizeRun(const RunSettings& settings, RunSizes& sizes) const override { chain_->SizeRun(settings, sizes); }
    BufferPlan PlanBuffers(const RunSettings& settings, const RunSizes& sizes) const override {
        return chain_->PlanBuffers(settings, sizes);
    }
    PipelineMargins Margins(const RunSettings& settings) const override { return chain_->Margins(settings); }
    std::string CheckSettings(const RunSettings& settings) const override { return chain_->CheckSettings(settings); }
    std::unique_ptr<ChainOperations> NewProbe() const override { return chain_->NewProbe(); }
    double FixedSymbolRate() const override { return chain_->FixedSymbolRate(); }
    std::string Prepare(std::int64_t rate, double bandwidth, int overlap) override {
        return chain_->Prepare(rate, bandwidth, overlap);
    }
    std::string Begin(const RunSettings& settings, const RunSizes& sizes) override {
        return chain_->Begin(settings, sizes);
    }
    std::int64_t PreviewLength() const override { return chain_->PreviewLength(); }
    void TakePreview(const ComplexValue* samples, std::int64_t count) override { chain_->TakePreview(samples, count); }
    BlockPipeline& Pipeline() override { return chain_->Pipeline(); }
    void Release() override { chain_->Release(); }
    PhasorMaker MixPhasors() const override { return chain_->MixPhasors(); }

protected:
    // The wrapped chain's pipeline, for wrappers that watch its steps.
    BlockPipeline& Inner() const { return chain_->Pipeline(); }
    const ChainOperations& Wrapped() const { return *chain_; }

private:
    std::unique_ptr<ChainOperations> chain_;
};

// One block as an observer heard of it.
struct NotedBlock {
    std::int64_t index = 0;
    std::int64_t firstSample = 0;
    int read = 0;
    int writtenOffset = 0;
    int written = 0;
    bool hasEstimates = false;
    BlockEstimates estimates;
    SetupFigures setup;
};

class NotingObserver : public RunObserver {
public:
    void RunStarted(const RunLayout& l) override { layout = l; }
    void BlockDone(const BlockRecord& r) override {
        NotedBlock b{r.index, r.firstSample, r.read, r.writtenOffset, r.written, r.estimates != nullptr, {}, {}};
        if (r.estimates != nullptr) {
            b.estimates = *r.estimates;
        }
        if (r.setup != nullptr) {
            b.setup = *r.setup;
        }
        blocks.push_back(b);
    }
    std::string RunFinished() override {
        finished = true;
        return {};
    }

    RunLayout layout;
    std::vector<NotedBlock> blocks;
    bool finished = false;
};

} // namespace zel::test
