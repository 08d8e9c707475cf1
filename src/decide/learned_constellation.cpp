/*
 * Fits point sets to a cloud of symbols, then replaces symbols by their nearest fitted point.
 * LearnConstellation drops non-finite symbols and keeps two parallel lists, the symbols as they
 * came and their folded copies; KMeans takes centres from the folded list but measures distances
 * on the other. Clusters runs it from several seeds and unfolds the results, LearnRings fits a
 * rival model for some K, and Spread scores them all on the same symbols so that the scores
 * compare. DecideNearest works from the finished result alone.
 */
#include "decide/learned_constellation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kRestarts = 3;
constexpr int kMaxSteps = 100;
constexpr double kKeepLargerBelow = 0.3;

double Distance2(ComplexValue a, ComplexValue b) {
    const double re = a.re - b.re;
    const double im = a.im - b.im;
    return re * re + im * im;
}

// Turns z by the multiple of pi/2 that brings its angle into [0, pi/2).
ComplexValue Fold(ComplexValue z) {
    // (re, im) -> (im, -re) turns by -pi/2; at most three turns.
    for (int k = 0; k < 4; ++k) {
        // Each axis direction must end up in one place: (0, 1) turns to (1, -0), which passes
        // since -0 >= 0, and (-1, 2) turns once to (2, 1).
        if (z.re > 0.0 && z.im >= 0.0) {
            return z;
        }
        z = {z.im, -z.re};
    }
    return z; // zero or not a number
}

// A small deterministic generator (64-bit linear congruential, top 53 bits): the same draws on every platform.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    // Unsigned overflow wraps by definition, which supplies the modulus. The 53 bits kept fit a
    // double exactly, so the result lies in [0, 1) and does not round up to 1.
    double Next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t state_;
};

double Spread(const std::vector<ComplexValue>& symbols, const std::vector<ComplexValue>& points) {
    if (symbols.empty() || points.empty()) {
        return std::numeric_limits<double>::infinity();
    }
    double sum = 0.0;
    for (const ComplexValue& s : symbols) {
        sum += Distance2(s, points[static_cast<std::size_t>(NearestPoint(points.data(), static_cast<int>(points.size()), s))]);
    }
    return sum / static_cast<double>(symbols.size());
}

// Writes one whole quarter after another, and KMeans decodes owners by this order: with 4 centres,
// index 9 is centre 9 % 4 = 1 turned 9 / 4 = 2 times.
std::vector<ComplexValue> Unfold(const std::vector<ComplexValue>& centres) {
    std::vector<ComplexValue> points;
    for (int k = 0; k < 4; ++k) {
        for (const ComplexValue& c : centres) {
            points.push_back(Turn(c, kPi / 2 * k));
        }
    }
    return points;
}

// Symbol x turned back by quarter q (q = 0 ... 3 turns of pi/2).
ComplexValue TurnBack(ComplexValue z, int q) {
    for (int k = 0; k < q; ++k) {
        z = {z.im, -z.re};
    }
    return z;
}

// k-means with 4-fold symmetric centres: k base centres, each standing for itself and its turns by pi/2, 3 pi/2,
// pi; a symbol belongs to the nearest of the 4 k points and counts, turned back by that point's quarter, towards
// its base centre. k-means++ start (on the folded cloud) from the given seed. Returns the k base centres.
std::vector<ComplexValue> KMeans(const std::vector<ComplexValue>& x, const std::vector<ComplexValue>& folded, int k,
                                 std::uint64_t seed) {
    Draws draws(seed);
    const std::size_t n = x.size();
    std::vector<ComplexValue> centres;
    // Needs at least one symbol, as n - 1 would wrap at n = 0; LearnConstellation passes K or
    // more. The min holds the index in range if the product rounds up to n.
    centres.push_back(folded[std::min(n - 1, static_cast<std::size_t>(draws.Next() * static_cast<double>(n)))]);
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    while (static_cast<int>(centres.size()) < k) {
        double total = 0.0;
        // nearest carries over between rounds, so only the newest centre and its turns need
        // comparing. The squared distances are the weights of the next draw.
        for (std::size_t i = 0; i < n; ++i) {
            for (int q = 0; q < 4; ++q) {
                nearest[i] = std::min(nearest[i], Distance2(x[i], Turn(centres.back(), kPi / 2 * q)));
            }
            total += nearest[i];
        }
        // This uniform pick stands when every symbol already sits on a centre (total 0), or when
        // rounding keeps target from falling below 0.
        std::size_t pick = static_cast<std::size_t>(draws.Next() * static_cast<double>(n)) % n;
        if (total > 0.0) {
            // Picks a symbol with probability proportional to its squared distance: for nearest =
            // {0, 1, 3} and a draw of 0.5, target starts at 2, goes to 2, 1 and -2, and index 2 is
            // taken.
            double target = draws.Next() * total;
            for (std::size_t i = 0; i < n; ++i) {
                target -= nearest[i];
                if (target < 0.0) {
                    pick = i;
                    break;
                }
            }
        }
        centres.push_back(folded[pick]);
    }
    std::vector<int> owner(n, -1);
    for (int step = 0; step < kMaxSteps; ++step) {
        const std::vector<ComplexValue> points = Unfold(centres); // point q k + c is centre c turned q times
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const int o = NearestPoint(points.data(), static_cast<int>(points.size()), x[i]);
            changed = changed || o != owner[i];
            owner[i] = o;
        }
        if (!changed && step > 0) {
            break;
        }
        std::vector<ComplexValue> sums(static_cast<std::size_t>(k), ComplexValue{0.0, 0.0});
        std::vector<int> counts(static_cast<std::size_t>(k), 0);
        for (std::size_t i = 0; i < n; ++i) {
            // Symbols are turned back before summing because members from opposite quarters would
            // otherwise cancel and pull the centre towards 0.
            const auto c = static_cast<std::size_t>(owner[i] % k);
            const ComplexValue back = TurnBack(x[i], owner[i] / k);
            sums[c].re += back.re;
            sums[c].im += back.im;
            ++counts[c];
        }
        for (int c = 0; c < k; ++c) {
            const auto cc = static_cast<std::size_t>(c);
            if (counts[cc] > 0) {
                centres[cc] = {sums[cc].re / counts[cc], sums[cc].im / counts[cc]};
                continue;
            }
            // An empty cluster restarts at the symbol furthest from its point.
            std::size_t far = 0;
            double worst = -1.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = Distance2(x[i], points[static_cast<std::size_t>(owner[i])]);
                if (d > worst) {
                    worst = d;
                    far = i;
                }
            }
            centres[cc] = folded[far];
        }
    }
    return centres;
}

// The best of the restarts of the folded k-means with k centres, unfolded.
std::vector<ComplexValue> Clusters(const std::vector<ComplexValue>& folded, const std::vector<ComplexValue>& symbols,
                                   int k, double& spread) {
    std::vector<ComplexValue> best;
    spread = std::numeric_limits<double>::infinity();
    for (int r = 0; r < kRestarts; ++r) {
        // The seeds are 1, 2 and 3; the strict comparison below leaves a tie with the earlier
        // restart.
        const std::vector<ComplexValue> points = Unfold(KMeans(symbols, folded, k, static_cast<std::uint64_t>(r + 1)));
        const double s = Spread(symbols, points);
        if (s < spread) {
            spread = s;
            best = points;
        }
    }
    return best;
}

} // namespace

// Settles the radii first, since a ring's rotation depends on which symbols belong to it. Needs at
// least one symbol and a positive sum of sizes; points come out ring by ring in the order of
// sizes.
std::vector<ComplexValue> LearnRings(const std::vector<ComplexValue>& symbols, const std::vector<int>& sizes) {
    const std::size_t n = symbols.size();
    std::vector<double> magnitudes(n);
    for (std::size_t i = 0; i < n; ++i) {
        magnitudes[i] = std::hypot(symbols[i].re, symbols[i].im);
    }
    std::vector<double> sorted = magnitudes;
    std::sort(sorted.begin(), sorted.end());
    int total = 0;
    for (int s : sizes) {
        total += s;
    }
    // Start each radius at the median of the share of magnitudes its ring's size gives.
    std::vector<double> radii;
    int before = 0;
    for (int s : sizes) {
        // For sizes {4, 12} the middles are 2 / 16 = 0.125 and 10 / 16 = 0.625, so with 1000
        // symbols the radii start at sorted[125] and sorted[625].
        const double middle = (before + s / 2.0) / total;
        radii.push_back(sorted[std::min(n - 1, static_cast<std::size_t>(middle * static_cast<double>(n)))]);
        before += s;
    }
    const std::size_t R = sizes.size();
    std::vector<int> ring(n, 0);
    for (int step = 0; step < kMaxSteps; ++step) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            int best = 0;
            for (std::size_t r = 1; r < R; ++r) {
                if (std::fabs(magnitudes[i] - radii[r]) < std::fabs(magnitudes[i] - radii[static_cast<std::size_t>(best)])) {
                    best = static_cast<int>(r);
                }
            }
            changed = changed || best != ring[i];
            ring[i] = best;
        }
        // ring starts as all 0, so a first pass that puts every symbol in ring 0 reports no
        // change; step > 0 still lets the radii move to their means once.
        if (!changed && step > 0) {
            break;
        }
        std::vector<double> sum(R, 0.0);
        std::vector<int> count(R, 0);
        for (std::size_t i = 0; i < n; ++i) {
            sum[static_cast<std::size_t>(ring[i])] += magnitudes[i];
            ++count[static_cast<std::size_t>(ring[i])];
        }
        for (std::size_t r = 0; r < R; ++r) {
            if (count[r] > 0) {
                radii[r] = sum[r] / count[r];
            }
        }
    }
    std::vector<ComplexValue> points;
    for (std::size_t r = 0; r < R; ++r) {
        const int order = sizes[r];
        double re = 0.0;
        double im = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (ring[i] != static_cast<int>(r) || magnitudes[i] == 0.0) {
                continue;
            }
            // Multiplying by order makes angles 2 pi / order apart coincide: on a 4-point ring, 50
            // and 140 degrees become 200 and 560, both equal to -160, so the rotation is -40 and
            // the points lie at -40, 50, 140 and 230. Summing unit vectors instead of angles
            // avoids the jump at +-pi.
            const double angle = std::atan2(symbols[i].im, symbols[i].re) * order;
            re += std::cos(angle);
            im += std::sin(angle);
        }
        // For a ring without symbols both sums are 0 and atan2 gives 0, so it still gets all its
        // points, at the last radius it had.
        const double rotation = std::atan2(im, re) / order;
        for (int k = 0; k < order; ++k) {
            points.push_back(
                {radii[r] * std::cos(rotation + 2 * kPi * k / order), radii[r] * std::sin(rotation + 2 * kPi * k / order)});
        }
    }
    return points;
}

// A distance that is not a number fails the comparison. The result is also 0 for an empty set,
// where it names no point, so callers must rule that out first, as Spread and DecideNearest do.
int NearestPoint(const ComplexValue* points, int pointCount, ComplexValue z) {
    int best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < pointCount; ++i) {
        const double d = Distance2(points[i], z);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

LearnedConstellation LearnConstellation(const ComplexValue* symbols, int count, int K) {
    LearnedConstellation result;
    if (count < K || K < 8 || K % 8 != 0) {
        return result;
    }
    std::vector<ComplexValue> unfolded;
    std::vector<ComplexValue> folded;
    for (int i = 0; i < count; ++i) {
        if (std::isfinite(symbols[i].re) && std::isfinite(symbols[i].im)) {
            unfolded.push_back(symbols[i]);
            folded.push_back(Fold(symbols[i]));
        }
    }
    if (static_cast<int>(unfolded.size()) < K) {
        return result;
    }
    double spreadK = 0.0;
    double spreadHalf = 0.0;
    std::vector<ComplexValue> pointsK = Clusters(folded, unfolded, K / 4, spreadK);
    std::vector<ComplexValue> pointsHalf = Clusters(folded, unfolded, K / 8, spreadHalf);
    result.kind = ConstellationKind::kClusters;
    // With spreads 0.02 and 0.1 the limit is 0.03 and the larger set stays; at 0.04 it would give
    // way. If both are 0 the strict comparison picks the smaller set.
    if (spreadK < kKeepLargerBelow * spreadHalf) {
        result.points = std::move(pointsK);
        result.spread = spreadK;
    } else {
        result.points = std::move(pointsHalf);
        result.spread = spreadHalf;
    }
    std::vector<int> sizes;
    if (K == 16) {
        sizes = {4, 12};
    } else if (K == 32) {
        sizes = {4, 12, 16};
    }
    if (!sizes.empty()) {
        std::vector<ComplexValue> rings = LearnRings(unfolded, sizes);
        const double spreadRings = Spread(unfolded, rings);
        if (spreadRings < result.spread) {
            result.kind = ConstellationKind::kRings;
            result.points = std::move(rings);
            result.spread = spreadRings;
        }
    }
    return result;
}

int DecideNearest(const LearnedConstellation& constellation, const ComplexValue* input, ComplexValue* output,
                  int length, int first, int stride) {
    if (stride <= 0 || first < 0 || first >= length) {
        return 0;
    }
    // Power is summed before anything is written, and the second loop reads each input before
    // storing its output, so both may be the same array. Four symbols of total power 16 give scale
    // sqrt(4 / 16) = 0.5.
    double power = 0.0;
    int count = 0;
    for (int p = first; p < length; p += stride) {
        power += input[p].re * input[p].re + input[p].im * input[p].im;
        ++count;
    }
    const double scale = power > 0.0 ? std::sqrt(count / power) : 0.0;
    const int pointCount = static_cast<int>(constellation.points.size());
    for (int p = first; p < length; p += stride) {
        // An infinite or not-a-number power also ends in scale 0, so one such symbol zeroes all
        // the block's decisions. A power so small that count / power overflows gives an infinite
        // scale. These positions still count in the return value.
        if (scale == 0.0 || !std::isfinite(scale) || pointCount == 0) {
            output[p] = {0.0, 0.0};
            continue;
        }
        const ComplexValue z{input[p].re * scale, input[p].im * scale};
        output[p] = constellation.points[static_cast<std::size_t>(NearestPoint(constellation.points.data(), pointCount, z))];
    }
    return count;
}

} // namespace zel
