// The true symbols of a carrier (zelgen --symbols writes them) as a SymbolOracle: what the enhanced chain is given
// to measure its ceiling, the depth its own model of the carrier reaches when no decision errs.
//
// Alignment, per call (one block's decisions):
// - each decision's instant (stretch samples, + origin: recording samples) takes the true symbol whose instant is
//   nearest, when that lies within half a symbol period (the median spacing of the true instants); others are
//   left as decided;
// - a symbol where the carrier was off (a burst's gap) is written (0, 0): nothing was sent there;
// - the rest are put into the decisions' frame: scaled by c = sqrt(sum |d|^2 / sum |a|^2) over the matched
//   symbols, turned by the angle theta (a 5-degree grid over the turn) that makes the most of them land on the
//   point they were decided to, and replaced by the nearest point the block decided to. The turn resolves the
//   ambiguity the carrier's phase leaves (M-fold for M-fold symmetric points) and any fixed offset between the
//   true points and the decision rule's (8PSK's points at odd multiples of pi / 8, QPSK's on the diagonals), the
//   snapping to the block's own points keeps the chain's points (a learned constellation's). A block that decided
//   to more than kMaxTruePoints different values (values scaled as they come) takes c e^(j theta) a with theta
//   the angle of sum d conj(a).
// The turn is chosen on at most kTurnTrialSymbols matched symbols spread over the block.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "decide/symbol_oracle.h"
#include "dsp/types.h"

namespace zel {

inline constexpr int kMaxTruePoints = 64;
inline constexpr int kTurnTrialSymbols = 1024;

struct TrueSymbol {
    double instant = 0.0;     // recording samples, where the symbol's pulse peaks
    ComplexValue value{0, 0}; // the constellation point sent
    bool present = true;      // the carrier was on there
};

// zelgen's --symbols file: '#' lines, then "index instant re im present track_re track_im" per symbol, ascending
// instants. Throws std::runtime_error naming the file and line on anything else.
std::vector<TrueSymbol> ReadTrueSymbols(const std::string& path);

class TrueSymbols final : public SymbolOracle {
public:
    // symbols: ascending instants, at least 2; origin: the recording sample of the stretch's first sample.
    TrueSymbols(std::vector<TrueSymbol> symbols, double origin);

    void Overwrite(double first, const double* instants, ComplexValue* decisions, int count) const override;

    // Totals over every call: decisions overwritten, and those among them that had been decided otherwise (the
    // chain decides some blocks more than once, so these count its decisions, not its symbols).
    std::int64_t Overwritten() const { return overwritten_.load(); }
    std::int64_t Changed() const { return changed_.load(); }

private:
    // The index of the true symbol at instant t (recording samples), or -1.
    std::int64_t Nearest(double t) const;

    std::vector<TrueSymbol> symbols_;
    double origin_ = 0.0;
    double period_ = 0.0; // samples per symbol: the median spacing
    mutable std::atomic<std::int64_t> overwritten_{0};
    mutable std::atomic<std::int64_t> changed_{0};
};

} // namespace zel
