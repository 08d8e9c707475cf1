// Fuzz target: the command line, and the sizes and memory estimate any settings it accepts lead to.
//
// Decodes a few options (each with a value drawn from texts the parser must survive) and the ten positional
// arguments, each a number of any size and sign, an extreme value, or a text the integer rule cuts short ("12k",
// "2e5", "0x10", blanks). Whatever the parser accepts is sized for both chains as a run would be: the chain's
// refusals, the run sizes, the buffer plan, the margins and the memory estimate with its refusal texts. Checks
// that nothing crashes or overflows (the sanitizers report that), that the sizes stay within the largest
// transforms and the estimate adds up.
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "chain/make_chain.h"
#include "driver/framing.h"
#include "driver/memory_budget.h"
#include "driver/run_sizes.h"
#include "fuzz_input.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;

namespace {

const char* const kTexts[] = {"0",    "-0",  "1",   "-1",         "2",           "7", "12k", "2e5",
                              "0x10", " 42", "96k", "2147483647", "-2147483648", "",  "x",   "9e99"};

const char* const kExtremes[] = {"9223372036854775807",  "-9223372036854775808", "268435456", "268435457", "4294967296",
                                 "99999999999999999999", "-99999999999999999999"};

std::string Number(FuzzInput& in) {
    switch (in.IntIn(0, 3)) {
    case 0:
        return std::to_string(in.IntIn(-1000000, 1000000));
    case 1:
        return std::to_string(static_cast<std::int64_t>(in.Bits(8)));
    case 2:
        return kExtremes[in.IntIn(0, sizeof kExtremes / sizeof kExtremes[0] - 1)];
    default:
        return kTexts[in.IntIn(0, sizeof kTexts / sizeof kTexts[0] - 1)];
    }
}

void SizeForBothChains(zel::RunSettings settings) {
    for (const bool enhanced : {false, true}) {
        settings.chain.enhanced = enhanced;
        const std::unique_ptr<zel::ChainOperations> chain = zel::MakeChain(settings.chain);
        const std::string refusal = chain->CheckSettings(settings);
        const zel::RunSizes sizes = zel::ComputeRunSizes(settings, *chain);
        Require(sizes.blockLength == std::int64_t{1} << sizes.blockExponent);
        Require(sizes.overlap == sizes.blockLength / 32);
        Require(sizes.blocks >= 1);
        Require(sizes.lockedLength >= 0 && sizes.pulseLength >= 0);
        Require(sizes.shaping.transform <= std::int64_t{1} << zel::kMaxShapingOrder);
        Require(sizes.previewSamples >= 0 && sizes.previewPoints >= 0);
        const zel::BufferPlan plan = chain->PlanBuffers(settings, sizes);
        for (const zel::PlannedBuffer& buffer : plan.Buffers()) {
            Require(buffer.count >= 0);
        }
        const zel::PipelineMargins margins = chain->Margins(settings);
        Require(margins.before >= 0 && margins.after >= 0);
        const zel::MemoryEstimate estimate = zel::EstimateRunMemory(settings, *chain);
        Require(estimate.AddressSpace() >= estimate.Total());
        const std::string message = zel::MemoryRefusal(estimate, std::uint64_t{1} << 30, std::uint64_t{1} << 31);
        Require(message.find('\n') == std::string::npos);
        (void)refusal;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    std::vector<std::string> words{"zelcancel"};
    const int options = static_cast<int>(in.IntIn(0, 3));
    for (int k = 0; k < options; ++k) {
        switch (in.IntIn(0, 5)) {
        case 0:
            words.push_back("--threads");
            words.push_back(Number(in));
            break;
        case 1:
            words.push_back("--enhanced");
            break;
        case 2:
            words.push_back("--piece");
            words.push_back(Number(in) + "/" + Number(in));
            break;
        case 3:
            words.push_back("--piece-margin");
            words.push_back(Number(in));
            break;
        case 4:
            words.push_back("--no-memory-check");
            break;
        default:
            words.push_back("--plot-span");
            words.push_back(Number(in));
            break;
        }
    }
    words.push_back("in.iq");
    words.push_back("out");
    for (int k = 0; k < 8; ++k) {
        words.push_back(Number(in));
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    zel::UsageError error;
    const std::optional<zel::CommandLine> line =
        zel::ParseCommandLine(static_cast<int>(words.size()), argv.data(), error);
    if (!line) {
        Require(!error.message.empty());
        return 0;
    }
    if (line->action != zel::CommandLine::Action::kRun) {
        return 0;
    }
    (void)zel::CheckRunSettings(line->settings);
    SizeForBothChains(line->settings);
    return 0;
}
