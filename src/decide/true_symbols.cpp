/*
 * Reads a text list of sent symbols and lays them over a block's decisions. The reader and the
 * constructor prepare what the later steps rely on: strictly ascending instants, which the binary
 * search needs, and a typical spacing that bounds each match. Overwriting then takes two passes
 * over the block: the first pairs decisions with symbols and gathers powers, correlation and the
 * distinct decided values, and the second writes the results once a single scale and turn have
 * been settled for the whole block. The symbol list does not change after construction, so
 * concurrent calls share only the two atomic totals.
 */
#include "decide/true_symbols.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "decide/learned_constellation.h"

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kTurnSteps = 72; // 5 degrees

// Returns a * scale * e^(j angle), the angle in radians.
ComplexValue Times(ComplexValue a, double scale, double angle) {
    const double c = scale * std::cos(angle);
    const double s = scale * std::sin(angle);
    return {a.re * c - a.im * s, a.re * s + a.im * c};
}

} // namespace

std::vector<TrueSymbol> ReadTrueSymbols(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open '" + path + "'");
    }
    std::vector<TrueSymbol> symbols;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        long long index = 0;
        TrueSymbol s;
        int present = 0;
        // Extraction stops after the fifth field, so further columns are ignored. The negated
        // comparison rejects equal as well as descending instants, which keeps the spacings
        // positive.
        if (!(fields >> index >> s.instant >> s.value.re >> s.value.im >> present) || (present != 0 && present != 1) ||
            !std::isfinite(s.instant) || (!symbols.empty() && !(s.instant > symbols.back().instant))) {
            throw std::runtime_error("'" + path + "' line " + std::to_string(number) +
                                     ": not \"index instant re im present ...\" after the symbol before");
        }
        s.present = present == 1;
        symbols.push_back(s);
    }
    if (symbols.size() < 2) {
        throw std::runtime_error("'" + path + "' holds fewer than 2 symbols");
    }
    return symbols;
}

TrueSymbols::TrueSymbols(std::vector<TrueSymbol> symbols, double origin)
    : symbols_(std::move(symbols)), origin_(origin) {
    if (symbols_.size() < 2) {
        throw std::invalid_argument("the true symbols need at least 2 instants");
    }
    std::vector<double> spacing(symbols_.size() - 1);
    for (std::size_t k = 0; k + 1 < symbols_.size(); ++k) {
        spacing[k] = symbols_[k + 1].instant - symbols_[k].instant;
    }
    // Partial ordering is enough to put the median at the middle index (the upper of the two for
    // an even number of spacings). A gap in the list hardly moves it: spacings 4, 4 and 40 give 4,
    // where their mean would be 16.
    std::nth_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2), spacing.end());
    period_ = spacing[spacing.size() / 2];
}

std::int64_t TrueSymbols::Nearest(double t) const {
    const auto after = std::lower_bound(symbols_.begin(), symbols_.end(), t,
                                        [](const TrueSymbol& s, double v) { return s.instant < v; });
    std::int64_t best = -1;
    // The comparisons are strict, so an instant exactly half a period away matches nothing. With a
    // period of 10 and symbols at 100 and 110, t = 104 takes the one at 100 and t = 105 gives -1.
    double distance = 0.5 * period_;
    if (after != symbols_.end() && after->instant - t < distance) {
        best = after - symbols_.begin();
        distance = after->instant - t;
    }
    if (after != symbols_.begin() && t - std::prev(after)->instant < distance) {
        best = std::prev(after) - symbols_.begin();
    }
    return best;
}

void TrueSymbols::Overwrite(double first, const double* instants, ComplexValue* decisions, int count) const {
    if (count <= 0) {
        return;
    }
    std::vector<std::int64_t> index(static_cast<std::size_t>(count));
    std::vector<ComplexValue> points; // the values the block decided to (while there are few)
    bool finite = true;
    double decided = 0.0;
    double sent = 0.0;
    ComplexValue cross{0.0, 0.0};
    std::vector<int> matched; // decisions with a true symbol where the carrier was on
    for (int i = 0; i < count; ++i) {
        index[static_cast<std::size_t>(i)] = Nearest(origin_ + first + instants[i]);
        const std::int64_t k = index[static_cast<std::size_t>(i)];
        if (k < 0 || !symbols_[static_cast<std::size_t>(k)].present) {
            continue;
        }
        const ComplexValue d = decisions[i];
        const ComplexValue a = symbols_[static_cast<std::size_t>(k)].value;
        matched.push_back(i);
        decided += d.re * d.re + d.im * d.im;
        sent += a.re * a.re + a.im * a.im;
        cross.re += d.re * a.re + d.im * a.im; // d conj(a)
        cross.im += d.im * a.re - d.re * a.im;
        // Exact comparison is meant here: decisions to the same constellation point carry
        // identical values, so each point enters the list once.
        if (finite && std::find_if(points.begin(), points.end(),
                                   [d](ComplexValue p) { return p.re == d.re && p.im == d.im; }) == points.end()) {
            if (points.size() == static_cast<std::size_t>(kMaxTruePoints)) {
                finite = false;
            } else {
                points.push_back(d);
            }
        }
    }
    // For example, decisions of power 2 against sent symbols of power 1 give a scale of sqrt(2).
    // It is 0 when nothing matched, and then no present symbol is left to be scaled below.
    const double scale = sent > 0.0 ? std::sqrt(decided / sent) : 0.0;
    double angle = std::atan2(cross.im, cross.re);
    const int P = static_cast<int>(points.size());
    if (finite && P > 0 && !matched.empty()) {
        const std::size_t trials = std::min<std::size_t>(matched.size(), kTurnTrialSymbols);
        int bestHits = -1;
        for (int m = 0; m < kTurnSteps; ++m) {
            const double theta = kTwoPi * m / kTurnSteps;
            int hits = 0;
            for (std::size_t j = 0; j < trials; ++j) {
                // Spreads the trials evenly: 4096 matched symbols with 1024 trials use entries 0,
                // 4, 8 and so on.
                const int i = matched[j * matched.size() / trials];
                const ComplexValue a = symbols_[static_cast<std::size_t>(index[static_cast<std::size_t>(i)])].value;
                const ComplexValue p =
                    points[static_cast<std::size_t>(NearestPoint(points.data(), P, Times(a, scale, theta)))];
                hits += p.re == decisions[i].re && p.im == decisions[i].im ? 1 : 0;
            }
            // Strictly greater, so the smallest of equally good turns wins; starting from -1 means
            // the correlation angle is always replaced here.
            if (hits > bestHits) {
                bestHits = hits;
                angle = theta;
            }
        }
    }
    std::int64_t overwritten = 0;
    std::int64_t changed = 0;
    for (int i = 0; i < count; ++i) {
        const std::int64_t k = index[static_cast<std::size_t>(i)];
        if (k < 0) {
            continue;
        }
        const TrueSymbol& s = symbols_[static_cast<std::size_t>(k)];
        ComplexValue v{0.0, 0.0};
        if (s.present) {
            v = Times(s.value, scale, angle);
            if (finite && P > 0) {
                v = points[static_cast<std::size_t>(NearestPoint(points.data(), P, v))];
            }
        }
        ++overwritten;
        // Must compare before the decision is overwritten on the next line.
        changed += v.re != decisions[i].re || v.im != decisions[i].im ? 1 : 0;
        decisions[i] = v;
    }
    // Counted locally and added once per call, so threads do not contend for the atomics at every
    // symbol.
    overwritten_ += overwritten;
    changed_ += changed;
}

} // namespace zel
