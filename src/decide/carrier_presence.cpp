#include "decide/carrier_presence.h"

#include <algorithm>
#include <cmath>

namespace zel {
namespace {

// The mean power of segment k of n symbols.
double SegmentPower(const double* powers, int n, int segment, int k) {
    const int from = k * segment;
    const int to = std::min(n, from + segment);
    double sum = 0.0;
    for (int i = from; i < to; ++i) {
        sum += powers[i];
    }
    return to > from ? sum / (to - from) : 0.0;
}

} // namespace

CarrierPresence FindCarrierPresence(const double* powers, int n, int segment, double level, bool startPresent) {
    CarrierPresence out;
    n = std::max(n, 0);
    segment = std::max(segment, 1);
    out.segments = (n + segment - 1) / segment;
    out.present.assign(static_cast<std::size_t>(n), 1);
    if (!(level > 0.0) || !std::isfinite(level)) {
        out.presentSegments = out.segments;
        return out;
    }
    // Segments, with hysteresis.
    std::vector<std::uint8_t> on(static_cast<std::size_t>(out.segments), 0);
    bool state = startPresent;
    for (int k = 0; k < out.segments; ++k) {
        const double p = SegmentPower(powers, n, segment, k);
        state = state ? p >= kStayPresent * level : p >= kBecomePresent * level;
        on[static_cast<std::size_t>(k)] = state ? 1 : 0;
        out.presentSegments += state ? 1 : 0;
    }
    for (int i = 0; i < n; ++i) {
        out.present[static_cast<std::size_t>(i)] = on[static_cast<std::size_t>(i / segment)];
    }
    // The edges, symbol by symbol: each boundary between an absent and a present segment.
    const double threshold = kSymbolPresent * level;
    const auto strong = [&](int i) { return powers[i] >= threshold; };
    // The block's start is a boundary too, against the state the block began in (no symbols on its left).
    for (int k = -1; k + 1 < out.segments; ++k) {
        const bool left = k >= 0 ? on[static_cast<std::size_t>(k)] != 0 : startPresent;
        const bool right = on[static_cast<std::size_t>(k + 1)] != 0;
        if (left == right) {
            continue;
        }
        const int boundary = (k + 1) * segment; // the first symbol of segment k + 1
        const int low = std::max(k, 0) * segment;
        const int high = std::min(n, boundary + segment);
        if (right) {
            // A run begins at the boundary: off with its weak first symbols, on with the strong last ones before.
            int first = boundary;
            while (first < high && !strong(first)) {
                out.present[static_cast<std::size_t>(first++)] = 0;
            }
            if (first == boundary) {
                for (int i = boundary - 1; i >= low && strong(i); --i) {
                    out.present[static_cast<std::size_t>(i)] = 1;
                }
            }
        } else {
            // A run ends at the boundary.
            int last = boundary - 1;
            while (last >= low && !strong(last)) {
                out.present[static_cast<std::size_t>(last--)] = 0;
            }
            if (last == boundary - 1) {
                for (int i = boundary; i < high && strong(i); ++i) {
                    out.present[static_cast<std::size_t>(i)] = 1;
                }
            }
        }
    }
    return out;
}

double CarrierLevel(const double* powers, int n, int segment, double floor) {
    if (n <= 0) {
        return 0.0;
    }
    segment = std::max(segment, 1);
    const int segments = (n + segment - 1) / segment;
    std::vector<double> p(static_cast<std::size_t>(segments));
    for (int k = 0; k < segments; ++k) {
        p[static_cast<std::size_t>(k)] = SegmentPower(powers, n, segment, k);
    }
    const auto at = static_cast<std::size_t>(std::floor(0.9 * (segments - 1)));
    std::nth_element(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    return std::max(p[at], floor);
}

std::vector<std::pair<int, int>> PresentRuns(const CarrierPresence& found) {
    std::vector<std::pair<int, int>> runs;
    const int n = static_cast<int>(found.present.size());
    for (int i = 0; i < n;) {
        if (found.present[static_cast<std::size_t>(i)] == 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j + 1 < n && found.present[static_cast<std::size_t>(j + 1)] != 0) {
            ++j;
        }
        runs.emplace_back(i, j);
        i = j + 1;
    }
    return runs;
}

} // namespace zel
