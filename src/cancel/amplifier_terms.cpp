#include "cancel/amplifier_terms.h"

#include "cancel/nested_cholesky.h"
#include "cancel/normal_sums.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace zel {
namespace {

constexpr int C = kAmplifierColumns;
using Cx = std::complex<double>;

// The reference as the equations read it: the block's values, those before and after it as far as readable, 0
// beyond.
struct Reader {
    AmplifierReference values;
    std::int64_t count;
    ComplexValue At(std::int64_t i) const {
        if (i >= 0 && i < count) {
            return values.block[i];
        }
        if (i < 0 && i >= -values.readable) {
            return values.before[i];
        }
        if (i >= count && i < count + values.readable) {
            return values.after[i - count];
        }
        return {0.0, 0.0};
    }
};

// The columns of the layout at sample n of the reference.
inline void Columns(const Reader& reference, std::int64_t n, const AmplifierLayout& layout, double inversePower,
                    ComplexValue* a) {
    const int linear = layout.Linear();
    for (int j = 0; j < linear; ++j) {
        a[j] = reference.At(n - layout.Delay(j));
    }
    for (int j = linear; j < layout.Columns(); ++j) {
        const ComplexValue s = reference.At(n - layout.Delay(j));
        const double r = (s.re * s.re + s.im * s.im) * inversePower;
        double scale = r;
        for (int k = 1; k < layout.Order(j); ++k) {
            scale *= r;
        }
        a[j] = {s.re * scale, s.im * scale};
    }
}

} // namespace

AmplifierLayout::AmplifierLayout(const CorrectionLayout& linearDelays, int linear, double samplesPerSymbol,
                                 double power)
    : linear_(std::clamp(linear, 1, kCorrectionTaps)), power_(power) {
    reach_ = 0;
    for (int j = 0; j < linear_; ++j) {
        delays_[j] = linearDelays.Delay(j);
        reach_ = std::max(reach_, std::abs(delays_[j]));
    }
    const int m = std::max(1, static_cast<int>(std::lround(samplesPerSymbol / 4.0)));
    int j = linear_;
    for (int k = 1; k <= kAmplifierOrders; ++k) {
        delays_[j] = 0;
        orders_[j++] = k;
    }
    for (int k = 1; k <= kAmplifierMemoryOrders; ++k) {
        for (const int d : {-m, m}) {
            delays_[j] = d;
            orders_[j++] = k;
        }
    }
    reach_ = std::max(reach_, m);
    step_ = std::max(1, static_cast<int>(std::floor(samplesPerSymbol / kAmplifierStepsPerSymbol)));
}

int AmplifierLayout::Terms(int model) { return model <= kAmplifierOrders ? std::max(model, 0) : kAmplifierTerms; }

AmplifierNormal AccumulateAmplifierNormal(const ComplexValue* received, const AmplifierReference& ref, int count,
                                          const AmplifierLayout& layout) {
    AmplifierNormal normal;
    const Reader reference{ref, count};
    const int readable = std::max(ref.readable, 0);
    const int columns = layout.Columns();
    const double inversePower = 1.0 / layout.Power();
    ComplexValue a[C];
    // Only the samples whose columns all lie within what is readable: a column cut short there would pull the taps
    // off (the subtraction pads with zeros at such samples; the blocks' joins drop most of them).
    const int inside = std::max(0, layout.Reach() - readable);
    for (int n = 0; n < count - inside; n += layout.Step()) {
        if (n < inside) {
            continue;
        }
        Columns(reference, n, layout, inversePower, a);
        AddToNormal(a, columns, received[n], normal);
    }
    return normal;
}

namespace {

// One block's equations over the fitted columns.
struct Gathered {
    Cx G[C][C] = {}; // upper triangle
    Cx h[C] = {};
    double power = 0.0;
};

// What taps c over the leading `size` columns leave of a block: power - 2 Re(c^H h) + c^H G c.
double Left(const Gathered& block, const Cx (&c)[C], int size) {
    double quadratic = 0.0;
    double linear = 0.0;
    for (int i = 0; i < size; ++i) {
        linear += (std::conj(c[i]) * block.h[i]).real();
        quadratic += block.G[i][i].real() * std::norm(c[i]);
        for (int j = i + 1; j < size; ++j) {
            quadratic += 2.0 * (std::conj(c[i]) * block.G[i][j] * c[j]).real();
        }
    }
    return block.power - 2.0 * linear + quadratic;
}

double LoadOf(const Cx (&G)[C][C], int size, double loadFraction) {
    double trace = 0.0;
    for (int i = 0; i < size; ++i) {
        trace += G[i][i].real();
    }
    return trace > 0.0 && std::isfinite(trace) ? loadFraction * trace / size : -1.0;
}

} // namespace

namespace {

// A block's equations over the fitted columns index[0 ... size - 1] (added to `into`, or subtracted).
void Gather(const AmplifierNormal& block, const int* index, int size, double sign, Gathered& into) {
    into.power += sign * block.power;
    for (int i = 0; i < size; ++i) {
        const ComplexValue* row = block.G[index[i]];
        into.h[i] += sign * Cx{block.h[index[i]].re, block.h[index[i]].im};
        for (int j = i; j < size; ++j) {
            into.G[i][j] += sign * Cx{row[index[j]].re, row[index[j]].im};
        }
    }
}

} // namespace

AmplifierFit SolveAmplifier(const AmplifierNormal* const* blocks, int count, const AmplifierLayout& layout, int used,
                            double loadFraction) {
    AmplifierFit fit;
    used = std::clamp(used, 1, layout.Linear());
    // The columns fitted: the used linear ones, then every term (the models are leading parts).
    int index[C];
    int size = 0;
    for (int j = 0; j < used; ++j) {
        index[size++] = j;
    }
    for (int j = layout.Linear(); j < layout.Columns(); ++j) {
        index[size++] = j;
    }
    Gathered total;
    int given = 0;
    for (int b = 0; b < count; ++b) {
        if (blocks[b] != nullptr) {
            Gather(*blocks[b], index, size, 1.0, total);
            ++given;
        }
    }
    if (given == 0 || !(total.power > 0.0) || !std::isfinite(total.power)) {
        return fit;
    }
    // Each block predicted by the taps of the others, every model at once (a lone block keeps model 0).
    std::vector<double> left;
    if (given >= 2) {
        left.reserve(static_cast<std::size_t>(given) * kAmplifierModels);
    }
    for (int b = 0; b < count && given >= 2; ++b) {
        if (blocks[b] == nullptr) {
            continue;
        }
        Gathered rest = total;
        Gather(*blocks[b], index, size, -1.0, rest);
        Gathered one;
        Gather(*blocks[b], index, size, 1.0, one);
        const double load = LoadOf(rest.G, size, loadFraction);
        Cx R[C][C] = {};
        Cx w[C];
        if (!(load >= 0.0) || !FactorNested(rest.G, size, load, R)) {
            return fit;
        }
        ForwardNested(R, rest.h, size, w);
        for (int m = 0; m < kAmplifierModels; ++m) {
            const int columns = used + AmplifierLayout::Terms(m);
            Cx c[C];
            if (!BackwardNested(R, w, columns, c)) {
                return fit;
            }
            left.push_back(Left(one, c, columns));
            fit.criterion[m] += left.back();
        }
    }
    // A larger model replaces the one kept where it predicts the blocks better by more than kAmplifierSignificance
    // standard errors of the blocks' paired differences.
    const std::size_t B = left.size() / kAmplifierModels;
    for (int m = 1; m < kAmplifierModels && B >= 2; ++m) {
        double sum = 0.0;
        double squares = 0.0;
        for (std::size_t b = 0; b < B; ++b) {
            const std::size_t row = b * kAmplifierModels;
            const double d = left[row + static_cast<std::size_t>(m)] - left[row + static_cast<std::size_t>(fit.model)];
            sum += d;
            squares += d * d;
        }
        const double n = static_cast<double>(B);
        const double mean = sum / n;
        const double variance = std::max(0.0, (squares - n * mean * mean) / (n - 1.0));
        if (mean < 0.0 && -mean > kAmplifierSignificance * std::sqrt(variance / n)) {
            fit.model = m;
        }
    }
    // The kept model's taps from the whole window.
    const double load = LoadOf(total.G, size, loadFraction);
    Cx R[C][C] = {};
    Cx w[C];
    Cx c[C];
    const int columns = used + AmplifierLayout::Terms(fit.model);
    if (!(load >= 0.0) || !FactorNested(total.G, columns, load, R)) {
        fit.model = 0;
        return fit;
    }
    ForwardNested(R, total.h, columns, w);
    if (!BackwardNested(R, w, columns, c)) {
        fit.model = 0;
        return fit;
    }
    for (int i = 0; i < columns; ++i) {
        fit.taps[i] = {c[i].real(), c[i].imag()};
    }
    fit.used = used;
    fit.solved = true;
    return fit;
}

void SubtractAmplifier(const ComplexValue* received, const AmplifierReference& ref, ComplexValue* residual, int count,
                       const AmplifierLayout& layout, const AmplifierFit& fit) {
    const Reader reference{ref, count};
    // The fitted linear columns' delays, and the terms' taps grouped by delay: at each delay the terms of orders
    // 1 ... k are s (c_1 r + c_2 r^2 + ...), r = |s|^2 / P, one polynomial in r (Horner).
    const int used = std::clamp(fit.used, 0, layout.Linear());
    int delays[C];
    for (int i = 0; i < used; ++i) {
        delays[i] = layout.Delay(i);
    }
    struct Group {
        int delay = 0;
        int orders = 0;
        Cx taps[kAmplifierOrders] = {}; // c_1 ... c_orders
    };
    Group groups[kAmplifierDelays];
    int groupCount = 0;
    const int terms = AmplifierLayout::Terms(fit.model);
    for (int t = 0; t < terms; ++t) {
        const int j = layout.Linear() + t;
        int g = 0;
        while (g < groupCount && groups[g].delay != layout.Delay(j)) {
            ++g;
        }
        if (g == groupCount) {
            groups[groupCount++].delay = layout.Delay(j);
        }
        const int k = layout.Order(j);
        groups[g].taps[k - 1] = {fit.taps[used + t].re, fit.taps[used + t].im};
        groups[g].orders = std::max(groups[g].orders, k);
    }
    const double inversePower = 1.0 / layout.Power();
    for (int n = 0; n < count; ++n) {
        ComplexValue y{0.0, 0.0};
        for (int i = 0; i < used; ++i) {
            const ComplexValue a = reference.At(n - delays[i]);
            y.re += a.re * fit.taps[i].re - a.im * fit.taps[i].im;
            y.im += a.re * fit.taps[i].im + a.im * fit.taps[i].re;
        }
        for (int g = 0; g < groupCount; ++g) {
            const Group& group = groups[g];
            const ComplexValue a = reference.At(n - group.delay);
            const double r = (a.re * a.re + a.im * a.im) * inversePower;
            Cx p{0.0, 0.0};
            for (int k = group.orders - 1; k >= 0; --k) {
                p = (p + group.taps[k]) * r;
            }
            y.re += a.re * p.real() - a.im * p.imag();
            y.im += a.re * p.imag() + a.im * p.real();
        }
        residual[n] = {received[n].re - y.re, received[n].im - y.im};
    }
}

} // namespace zel
