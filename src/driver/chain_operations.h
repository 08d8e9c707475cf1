// The chain as the driver sees it: ChainOperations. The driver names no concrete chain; chains live in src/chain
// and are made by MakeChain (chain/make_chain.h).
//
// The plan, known from the chain's options and the run's settings before anything is opened (the sizes, the
// memory estimate and the pieces' layout are worked out from it):
//   PlannedSteps()                      the per-block steps the pipeline will have (they size the block walk)
//   SizeRun(settings, sizes)            fills in the chain's own sizes of RunSizes (the driver's are set already)
//   PlanBuffers(settings, sizes)        the chain's arrays for the run: run-wide, per block and per workspace
//   Margins(settings)                   the blocks a piece walks around the blocks it writes
//   CheckSettings(settings)             the chain's refusals of the settings (empty when it can run them); the
//                                       driver asks before the memory estimate, so that a usage error is told as
//                                       one, never as a lack of memory
//   NewProbe()                          a fresh chain of the same kind and options (a piece runs one on block 0 to
//                                       fix the symbol rate as the whole stretch would); FixedSymbolRate() then
//                                       tells the rate it fixed
// The run's operations, in calling order:
//   Prepare(sampleRate, bandwidth, m)   before the input is opened; designs the low-pass filter.
//   Begin(settings, sizes)              after the driver's files exist; chooses the stages and sizes the
//                                       workspaces for the run (RunSizes).
//   PreviewLength / TakePreview         samples the chain wants before block 0: the driver reads up to
//                                       PreviewLength samples from the start of the stretch (no more than the
//                                       stretch holds), shifts them down as it shifts the blocks (oscillator counter
//                                       0) and hands them to TakePreview once; a length of 0 asks for nothing.
//   Pipeline()                          the per-block steps, run by the block walk (block_pipeline.h).
//   Release()                           after the run.
//   MixPhasors()                        how the run's down and up shifts make their phasors.
// Prepare and Begin return an empty string when the run can go on, otherwise a one-line reason. Every operation
// is pure virtual: a wrapper that forwards some of them must forward all of them, so that it cannot change the
// chain it wraps by leaving one to a default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/block_pipeline.h"
#include "driver/buffer_plan.h"
#include "driver/run_sizes.h"
#include "driver/settings.h"
#include "dsp/oscillator.h"
#include "dsp/types.h"

namespace zel {

class ChainOperations {
public:
    virtual ~ChainOperations() = default;

    virtual std::vector<PipelineStep> PlannedSteps() const = 0;
    virtual void SizeRun(const RunSettings& settings, RunSizes& sizes) const = 0;
    virtual BufferPlan PlanBuffers(const RunSettings& settings, const RunSizes& sizes) const = 0;
    virtual PipelineMargins Margins(const RunSettings& settings) const = 0;
    virtual std::string CheckSettings(const RunSettings& settings) const = 0;
    virtual std::unique_ptr<ChainOperations> NewProbe() const = 0;
    // The symbol rate the chain fixed, in Bd; negative before it fixed one.
    virtual double FixedSymbolRate() const = 0;

    virtual std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) = 0;
    virtual std::string Begin(const RunSettings& settings, const RunSizes& sizes) = 0;
    virtual std::int64_t PreviewLength() const = 0;
    virtual void TakePreview(const ComplexValue* samples, std::int64_t count) = 0;
    virtual BlockPipeline& Pipeline() = 0;
    virtual void Release() = 0;
    virtual PhasorMaker MixPhasors() const = 0;
};

} // namespace zel
