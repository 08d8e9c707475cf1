// enhanced_ablation: zelcancel with the enhanced chain's stages switched in code, to measure what each one gives.
//
//   ZEL_SWITCHES="stitching=0 windowBlocks=2" enhanced_ablation [zelcancel's options] IN BASE RATE OFFSET ...
//   ZEL_TRUE_SYMBOLS=SCENE.sym enhanced_ablation --enhanced ...    (the true symbols in place of its decisions)
//
// The command line is zelcancel's (it runs the same chain, through the same driver); the switches come from the
// environment variable ZEL_SWITCHES, which only this program reads: space-separated name=value pairs, the names
// those of EnhancedSwitches (src/driver/settings.h): tracking, learnedPoints, pointUpdate, phaseWindow, phaseDegree,
// timingWindow, timingDegree, windowBlocks, endWindow, tapBlocks, stitching, pulseSpan, rollOffChoice, aliasSteps,
// aliasOnJumps, correctionFilter, carrierShift, gainTrack, gainTrackBlocks, trackedDecisions, cleanedTrack, sampleTrack, amplifierTerms,
// endFits, presence, crossFade. An unknown name
// is refused. bench/ablation.sh runs it through bench/depth.sh with one switch off at a time.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/command_line.h"
#include "chain/make_chain.h"
#include "decide/true_symbols.h"

namespace {

bool ApplySwitch(zel::EnhancedSwitches& on, const std::string& name, int value) {
    const std::map<std::string, bool*> flags = {
        {"tracking", &on.tracking},
        {"learnedPoints", &on.learnedPoints},
        {"pointUpdate", &on.pointUpdate},
        {"phaseWindow", &on.phaseWindow},
        {"timingWindow", &on.timingWindow},
        {"endWindow", &on.endWindow},
        {"stitching", &on.stitching},
        {"endFits", &on.endFits},
        {"crossFade", &on.crossFade},
        {"rollOffChoice", &on.rollOffChoice},
        {"correctionFilter", &on.correctionFilter},
        {"whitenedTaps", &on.whitenedTaps},
        {"carrierShift", &on.carrierShift},
        {"gainTrack", &on.gainTrack},
        {"aliasOnJumps", &on.aliasOnJumps},
        {"presence", &on.presence},
        {"amplifierTerms", &on.amplifierTerms},
        {"trackedDecisions", &on.trackedDecisions},
        {"cleanedTrack", &on.cleanedTrack},
        {"sampleTrack", &on.sampleTrack},
    };
    const std::map<std::string, int*> numbers = {
        {"phaseDegree", &on.phaseDegree},
        {"timingDegree", &on.timingDegree},
        {"windowBlocks", &on.windowBlocks},
        {"tapBlocks", &on.tapBlocks},
        {"pulseSpan", &on.pulseSpan},
        {"aliasSteps", &on.aliasSteps},
        {"gainTrackBlocks", &on.gainTrackBlocks},
    };
    if (const auto flag = flags.find(name); flag != flags.end()) {
        *flag->second = value != 0;
        return true;
    }
    if (const auto number = numbers.find(name); number != numbers.end()) {
        *number->second = value;
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    zel::UsageError usage;
    std::optional<zel::CommandLine> line = zel::ParseCommandLine(argc, argv, usage);
    if (!line || line->action != zel::CommandLine::Action::kRun) {
        std::fprintf(stderr, "enhanced_ablation: %s\n", line ? "a run's arguments are needed" : usage.message.c_str());
        return 2;
    }
    zel::RunSettings& settings = line->settings;
    if (const char* text = std::getenv("ZEL_SWITCHES")) {
        std::istringstream words(text);
        std::string word;
        while (words >> word) {
            const std::size_t equals = word.find('=');
            if (equals == std::string::npos ||
                !ApplySwitch(settings.chain.switches, word.substr(0, equals), std::atoi(word.c_str() + equals + 1))) {
                std::fprintf(stderr, "enhanced_ablation: unknown switch '%s'\n", word.c_str());
                return 2;
            }
        }
    }
    // ZEL_TRUE_SYMBOLS=FILE: the carrier's true symbols (zelgen --symbols, instants in the recording's samples) in
    // place of the chain's decisions, the rest of its model fitted with them (decide/true_symbols.h): the ceiling
    // of bench/link_scenes.sh. The totals of decisions overwritten and changed go to stderr.
    std::shared_ptr<zel::TrueSymbols> truth;
    if (const char* path = std::getenv("ZEL_TRUE_SYMBOLS"); path != nullptr && *path != '\0') {
        if (!settings.chain.enhanced) {
            std::fprintf(stderr,
                         "enhanced_ablation: ZEL_TRUE_SYMBOLS replaces the enhanced chain's decisions: give "
                         "--enhanced\n");
            return 2;
        }
        try {
            truth = std::make_shared<zel::TrueSymbols>(zel::ReadTrueSymbols(path),
                                                       static_cast<double>(settings.startSample));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "enhanced_ablation: %s\n", e.what());
            return 2;
        }
        settings.chain.symbolOracle = truth;
    }
    std::string error;
    if (zel::RunCancellation(settings, error) != zel::RunStatus::kSuccess) {
        std::fprintf(stderr, "enhanced_ablation: %s\n", error.c_str());
        return 1;
    }
    if (truth) {
        std::fprintf(stderr,
                     "enhanced_ablation: %lld decisions overwritten with the true symbols, %lld of them decided "
                     "otherwise\n",
                     static_cast<long long>(truth->Overwritten()), static_cast<long long>(truth->Changed()));
    }
    return 0;
}
