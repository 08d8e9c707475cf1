#include "cancel/ring_gains.h"

#include <algorithm>
#include <cmath>

namespace zel {
namespace {

double Magnitude(ComplexValue v) { return std::sqrt(v.re * v.re + v.im * v.im); }

} // namespace

std::vector<double> RingBounds(const std::vector<ComplexValue>& points, double gap) {
    std::vector<double> magnitudes;
    magnitudes.reserve(points.size());
    for (const ComplexValue& p : points) {
        magnitudes.push_back(Magnitude(p));
    }
    std::sort(magnitudes.begin(), magnitudes.end());
    std::vector<double> bounds;
    for (std::size_t i = 1; i < magnitudes.size(); ++i) {
        if (magnitudes[i - 1] > 0.0 && magnitudes[i] > gap * magnitudes[i - 1]) {
            bounds.push_back(0.5 * (magnitudes[i - 1] + magnitudes[i]));
        }
    }
    return bounds;
}

int RingOf(double magnitude, const std::vector<double>& bounds) {
    int ring = 0;
    while (ring < static_cast<int>(bounds.size()) && magnitude > bounds[static_cast<std::size_t>(ring)]) {
        ++ring;
    }
    return ring;
}

void ApplyRingGains(SymbolEvents& events, const std::vector<double>& bounds, const std::vector<ComplexValue>& gains) {
    if (gains.empty()) {
        return;
    }
    for (SymbolEvent& e : events) {
        const ComplexValue g = gains[static_cast<std::size_t>(RingOf(Magnitude(e.value), bounds))];
        e.value = {e.value.re * g.re - e.value.im * g.im, e.value.re * g.im + e.value.im * g.re};
    }
}

RingGainSearch SearchRingGains(int rings, const std::function<double(const std::vector<ComplexValue>&)>& score,
                               double step, int halvings, int sweeps) {
    RingGainSearch found;
    found.gains.assign(static_cast<std::size_t>(std::max(rings, 1)), ComplexValue{1.0, 0.0});
    found.score = score(found.gains);
    found.unit = found.score;
    found.scored = 1;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        for (std::size_t r = 1; r < found.gains.size(); ++r) {
            double u = std::log(Magnitude(found.gains[r]));
            double v = std::atan2(found.gains[r].im, found.gains[r].re);
            double size = step;
            for (int halved = 0; halved <= halvings;) {
                const double tries[4][2] = {{u + size, v}, {u - size, v}, {u, v + size}, {u, v - size}};
                bool moved = false;
                double nextU = u;
                double nextV = v;
                for (const auto& t : tries) {
                    std::vector<ComplexValue> g = found.gains;
                    g[r] = {std::exp(t[0]) * std::cos(t[1]), std::exp(t[0]) * std::sin(t[1])};
                    const double s = score(g);
                    ++found.scored;
                    if (s < found.score) {
                        found.score = s;
                        nextU = t[0];
                        nextV = t[1];
                        moved = true;
                    }
                }
                if (moved) {
                    u = nextU;
                    v = nextV;
                    found.gains[r] = {std::exp(u) * std::cos(v), std::exp(u) * std::sin(v)};
                } else {
                    size /= 2.0;
                    ++halved;
                }
            }
        }
    }
    return found;
}

} // namespace zel
