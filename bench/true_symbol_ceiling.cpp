// true_symbol_ceiling: zelcancel --enhanced with the carrier's true symbols in place of its decisions, to measure
// the ceiling of the enhanced chain's model: the depth it reaches when no decision errs.
//
//   true_symbol_ceiling SYMBOLS [zelcancel's options] --enhanced IN BASE RATE OFFSET ...
//
// SYMBOLS is the carrier's symbol file as zelgen --symbols writes it (instants in the recording's samples). The
// rest is zelcancel's command line, run through the same driver and the same chain; only the decisions change,
// everything else (carrier, timing, pulse, taps, gain track, end fits) stays the chain's own, fitted with them
// (decide/true_symbols.h tells how the true symbols are put into the decisions' frame). The totals of decisions
// overwritten and changed go to stderr. bench/link_scenes.sh runs it for its "ceiling" column.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "chain/make_chain.h"
#include "decide/true_symbols.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: true_symbol_ceiling SYMBOLS [zelcancel's options] --enhanced IN BASE RATE ...\n");
        return 2;
    }
    std::vector<char*> rest{argv[0]};
    rest.insert(rest.end(), argv + 2, argv + argc);
    zel::UsageError usage;
    std::optional<zel::CommandLine> line = zel::ParseCommandLine(static_cast<int>(rest.size()), rest.data(), usage);
    if (!line || line->action != zel::CommandLine::Action::kRun) {
        std::fprintf(stderr, "true_symbol_ceiling: %s\n",
                     line ? "a run's arguments are needed" : usage.message.c_str());
        return 2;
    }
    zel::RunSettings& settings = line->settings;
    if (!settings.chain.enhanced) {
        std::fprintf(stderr,
                     "true_symbol_ceiling: the true symbols replace the enhanced chain's decisions: give "
                     "--enhanced\n");
        return 2;
    }
    std::shared_ptr<zel::TrueSymbols> truth;
    try {
        truth = std::make_shared<zel::TrueSymbols>(zel::ReadTrueSymbols(argv[1]),
                                                   static_cast<double>(settings.startSample));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "true_symbol_ceiling: %s\n", e.what());
        return 2;
    }
    settings.chain.symbolOracle = truth;
    std::string error;
    if (zel::RunCancellation(settings, error) != zel::RunStatus::kSuccess) {
        std::fprintf(stderr, "true_symbol_ceiling: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "true_symbol_ceiling: %lld decisions overwritten, %lld of them decided otherwise\n",
                 static_cast<long long>(truth->Overwritten()), static_cast<long long>(truth->Changed()));
    return 0;
}
