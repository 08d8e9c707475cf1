// Weighted polynomial fits of a wrapped quantity (a phase) over a window of blocks.
//
// Each point carries a time (any unit; the caller's recording samples), a value known only up to whole multiples
// of `period` (2 pi for a phase, 1 for a symbol timing in symbol periods), a weight >= 0 and a guide: a value on
// the branch the point should lie on (for instance the point's own block's line, unwrapped from block to block).
// The point's value is first moved by the whole number of periods that brings it within period / 2 of its guide;
// then the polynomial c0 + c1 u + ... + cD u^D, u = time - centre, of degree D (0 ... 3) is fitted by weighted
// least squares (normal equations, solved by Gaussian elimination with partial pivoting in the scaled variable
// u / scale, scale the largest |u|, so that the system stays well conditioned).
//
// The fit fails (fitted false, coefficients 0) when fewer than D + 1 distinct times carry weight, the weights sum
// to 0, or anything is not finite. rms is the weighted RMS distance of the unwrapped values from the polynomial.
// Why a polynomial: a drifting carrier's phase is quadratic in time (frequency + drift t), so a degree-2 fit
// follows it over any window where a straight line (degree 1) fails; a symbol clock a few ppm off makes the
// timing a straight line in time.
#pragma once

namespace zel {

inline constexpr int kMaxFitDegree = 3;

struct FitPoint {
    double time;
    double value;
    double weight; // >= 0
    double guide;  // the branch: value is moved to within period / 2 of it
};

struct PolynomialFit {
    double coefficients[kMaxFitDegree + 1] = {0.0, 0.0, 0.0, 0.0}; // c0 ... c3 in powers of (time - centre)
    int degree = 0;
    double centre = 0.0;
    double rms = 0.0;
    bool fitted = false;

    double ValueAt(double time) const;
    double SlopeAt(double time) const; // d value / d time
};

// count >= 0 points; degree 0 ... kMaxFitDegree (clamped); period > 0.
PolynomialFit FitWrappedPolynomial(const FitPoint* points, int count, double centre, int degree, double period);

// The degree chosen from lowest ... highest (0 ... kMaxFitDegree): starting from the lowest, degree d + 1 replaces
// the fit kept when it explains clearly more, F = (SSR_d - SSR_d+1) / (SSR_d+1 / (n - d - 2)) above `threshold`
// (SSR the weighted sums of squared distances, n the weighted points); a degree that cannot be fitted is not taken.
// Where the polynomial is read at the end of its points (an extrapolation) a needless higher degree costs most: a
// line's value at the end of its points scatters four times more than at their middle, a constant's only as much.
PolynomialFit FitChosenPolynomial(const FitPoint* points, int count, double centre, int lowest, int highest,
                                  double period, double threshold);

// value moved by whole periods to within period / 2 of reference.
double NearestBranch(double value, double reference, double period);

} // namespace zel
