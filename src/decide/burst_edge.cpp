#include "decide/burst_edge.h"

#include <cmath>

namespace zel {

int FitBurstEdge(const ComplexValue* x, int from, int to, bool rising, double carrierPower, double gapPower) {
    const double P = carrierPower;
    const double N = gapPower;
    if (!(N > 0.0) || !(P > N) || !std::isfinite(P) || to <= from) {
        return rising ? from : to;
    }
    // d_i = c_P(i) - c_N(i): what sample i costs more on the carrier's side than on the other.
    const double logRatio = std::log(P / N);
    const auto more = [&](int i) {
        const double power = x[i].re * x[i].re + x[i].im * x[i].im;
        return power / P - power / N + logRatio;
    };
    // C(e) up to a constant: the sum of d over the carrier's side (0 at e = to for a start, at e = from for an end).
    double cost = 0.0;
    double best = 0.0;
    int edge = rising ? to : from;
    if (rising) {
        for (int e = to - 1; e >= from; --e) {
            cost += more(e);
            if (cost <= best) {
                best = cost;
                edge = e;
            }
        }
    } else {
        for (int e = from + 1; e <= to; ++e) {
            cost += more(e - 1);
            if (cost < best) {
                best = cost;
                edge = e;
            }
        }
    }
    return edge;
}

} // namespace zel
