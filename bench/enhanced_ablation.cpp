// enhanced_ablation: zelcancel with the enhanced chain's stages switched in code, to measure what each one gives.
//
//   ZEL_SWITCHES="stitching=0 windowBlocks=2" enhanced_ablation [zelcancel's options] IN BASE RATE OFFSET ...
//
// The command line is zelcancel's (it runs the same chain, through the same driver); the switches come from the
// environment variable ZEL_SWITCHES, which only this program reads: space-separated name=value pairs, the names
// those of EnhancedSwitches (src/driver/settings.h): tracking, learnedPoints, pointUpdate, phaseWindow, phaseDegree,
// timingWindow, timingDegree, windowBlocks, tapBlocks, stitching, pulseSpan, rollOffChoice, aliasSteps,
// correctionFilter, carrierShift, gainTrack, gainTrackBlocks, trackedDecisions, endFits, crossFade. An unknown name
// is refused. bench/ablation.sh runs it through bench/depth.sh with one switch off at a time.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "app/command_line.h"
#include "chain/make_chain.h"

namespace {

bool ApplySwitch(zel::EnhancedSwitches& on, const std::string& name, int value) {
    const std::map<std::string, bool*> flags = {
        {"tracking", &on.tracking},
        {"learnedPoints", &on.learnedPoints},
        {"pointUpdate", &on.pointUpdate},
        {"phaseWindow", &on.phaseWindow},
        {"timingWindow", &on.timingWindow},
        {"stitching", &on.stitching},
        {"endFits", &on.endFits},
        {"crossFade", &on.crossFade},
        {"rollOffChoice", &on.rollOffChoice},
        {"correctionFilter", &on.correctionFilter},
        {"carrierShift", &on.carrierShift},
        {"gainTrack", &on.gainTrack},
        {"trackedDecisions", &on.trackedDecisions},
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
    std::string error;
    if (zel::RunCancellation(settings, error) != zel::RunStatus::kSuccess) {
        std::fprintf(stderr, "enhanced_ablation: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
