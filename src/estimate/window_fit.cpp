#include "estimate/window_fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zel {

double NearestBranch(double value, double reference, double period) {
    // Value 0.1 near reference 2.9 with period 1: round(-2.8) is -3, giving 3.1.
    return value - period * std::round((value - reference) / period);
}

double PolynomialFit::ValueAt(double time) const {
    const double u = time - centre;
    double v = 0.0;
    for (int k = degree; k >= 0; --k) {
        v = v * u + coefficients[k];
    }
    return v;
}

double PolynomialFit::SlopeAt(double time) const {
    const double u = time - centre;
    double v = 0.0;
    // Horner's scheme on the derivative, where c0 drops out: c1 = 2, c2 = 3 at u = 2 gives 6, then
    // 6 * 2 + 2 = 14.
    for (int k = degree; k >= 1; --k) {
        v = v * u + coefficients[k] * k;
    }
    return v;
}

PolynomialFit FitWrappedPolynomial(const FitPoint* points, int count, double centre, int degree, double period) {
    PolynomialFit fit;
    fit.degree = std::clamp(degree, 0, kMaxFitDegree);
    fit.centre = centre;
    const int D = fit.degree;
    const int size = D + 1;
    std::vector<double> values(static_cast<std::size_t>(std::max(count, 0)));
    double scale = 0.0;
    double total = 0.0;
    for (int i = 0; i < count; ++i) {
        const FitPoint& p = points[i];
        // One bad point fails the whole fit, even at weight 0.
        if (!std::isfinite(p.time) || !std::isfinite(p.value) || !std::isfinite(p.weight) || !std::isfinite(p.guide) ||
            p.weight < 0.0) {
            return PolynomialFit{{}, D, centre, 0.0, false};
        }
        values[static_cast<std::size_t>(i)] = NearestBranch(p.value, p.guide, period);
        if (p.weight > 0.0) {
            scale = std::max(scale, std::fabs(p.time - centre));
            total += p.weight;
        }
    }
    if (!(total > 0.0) || !std::isfinite(total)) {
        return PolynomialFit{{}, D, centre, 0.0, false};
    }
    // Distinct weighted times: a degree-D fit needs D + 1 of them.
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        if (points[i].weight > 0.0) {
            times.push_back(points[i].time);
        }
    }
    std::sort(times.begin(), times.end());
    // unique needs sorted input. Times 0, 0, 5 count as two, enough for a line but not for a
    // parabola.
    const auto distinct = std::unique(times.begin(), times.end()) - times.begin();
    if (distinct < size) {
        return PolynomialFit{{}, D, centre, 0.0, false};
    }
    // All weight sits at the centre, which only degree 0 gets this far with; dividing by 0 would
    // spoil v.
    if (scale == 0.0) {
        scale = 1.0;
    }
    // Normal equations in v = u / scale.
    double M[kMaxFitDegree + 1][kMaxFitDegree + 2] = {};
    for (int i = 0; i < count; ++i) {
        const double w = points[i].weight;
        if (w == 0.0) {
            continue;
        }
        const double v = (points[i].time - centre) / scale;
        double powers[2 * kMaxFitDegree + 1];
        powers[0] = 1.0;
        // Matrix entry (r, c) sums v^(r + c), so powers up to 2D are needed; the extra column
        // holds the right-hand side.
        for (int k = 1; k <= 2 * D; ++k) {
            powers[k] = powers[k - 1] * v;
        }
        for (int r = 0; r < size; ++r) {
            for (int c = 0; c < size; ++c) {
                M[r][c] += w * powers[r + c];
            }
            M[r][size] += w * powers[r] * values[static_cast<std::size_t>(i)];
        }
    }
    for (int col = 0; col < size; ++col) {
        int pivot = col;
        for (int r = col + 1; r < size; ++r) {
            if (std::fabs(M[r][col]) > std::fabs(M[pivot][col])) {
                pivot = r;
            }
        }
        if (!(std::fabs(M[pivot][col]) > 0.0)) {
            return PolynomialFit{{}, D, centre, 0.0, false};
        }
        std::swap(M[pivot], M[col]);
        // Clearing the column above the pivot as well as below leaves a diagonal matrix, so no
        // back substitution is needed.
        for (int r = 0; r < size; ++r) {
            if (r == col) {
                continue;
            }
            const double f = M[r][col] / M[col][col];
            for (int c = col; c <= size; ++c) {
                M[r][c] -= f * M[col][c];
            }
        }
    }
    double unit = 1.0;
    for (int k = 0; k < size; ++k) {
        // From powers of v back to powers of u: a coefficient 2 on v with scale 1000 becomes
        // 0.002.
        fit.coefficients[k] = M[k][size] / M[k][k] / unit;
        unit *= scale;
        if (!std::isfinite(fit.coefficients[k])) {
            return PolynomialFit{{}, D, centre, 0.0, false};
        }
    }
    double squares = 0.0;
    for (int i = 0; i < count; ++i) {
        // ValueAt works in unscaled time, so this must follow the rescaling above.
        const double d = values[static_cast<std::size_t>(i)] - fit.ValueAt(points[i].time);
        squares += points[i].weight * d * d;
    }
    fit.rms = std::sqrt(squares / total);
    fit.fitted = true;
    return fit;
}

PolynomialFit FitChosenPolynomial(const FitPoint* points, int count, double centre, int lowest, int highest,
                                  double period, double threshold) {
    lowest = std::clamp(lowest, 0, kMaxFitDegree);
    highest = std::clamp(highest, lowest, kMaxFitDegree);
    int n = 0;
    for (int i = 0; i < count; ++i) {
        n += points[i].weight > 0.0 ? 1 : 0;
    }
    PolynomialFit kept;
    for (int d = lowest; d <= highest; ++d) {
        const PolynomialFit next = FitWrappedPolynomial(points, count, centre, d, period);
        if (!next.fitted) {
            break;
        }
        if (!kept.fitted) {
            kept = next;
            continue;
        }
        const double ssr = kept.rms * kept.rms;
        const double ssrNext = next.rms * next.rms;
        const int freedom = n - (d + 1);
        if (freedom <= 0 || ssrNext == 0.0 || (ssr - ssrNext) > threshold * ssrNext / freedom) {
            kept = next;
        }
    }
    return kept;
}

} // namespace zel
