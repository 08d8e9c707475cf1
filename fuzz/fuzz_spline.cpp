// Fuzz target: the cubic-spline resampler on arbitrary values.
//
// Decodes the knot count (0 ... 300, or 866 ... 3000 for a long case, which the resampler takes in lanes,
// spline_lanes.h), strictly increasing knot times (a start and positive spacings from 2^-20 to 2^10 samples, or
// 0, 1, 2, ... in a long case), the values (any, NaN included; once the input runs out, zeros), the query count
// (0 ... 600, or up to 6000) and the queries (in order, or in any order with special values, which the resampler
// must survive). Checks that the resampling with prepared knots gives the same values as the plain one (the same
// bits, a NaN for a NaN) and the same answer, and that fewer than four knots leave the output untouched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "resample/spline.h"

using zel::fuzz::FuzzInput;
using zel::fuzz::Require;
using zel::fuzz::SameBits;
using zel::fuzz::SameValues;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const bool long_ = in.Flag();
    const bool unitKnots = long_ && in.Flag();
    const int n = static_cast<int>(long_ ? in.IntIn(866, 3000) : in.IntIn(0, 300));
    const int nq = static_cast<int>(long_ ? in.IntIn(0, 6000) : in.IntIn(0, 600));
    const bool ordered = in.Flag();
    std::vector<double> x(static_cast<std::size_t>(n));
    double t = unitKnots ? 0.0 : static_cast<double>(in.IntIn(-100000, 100000)) / 16.0;
    for (double& knot : x) {
        knot = t;
        t += unitKnots ? 1.0
                       : std::ldexp(1.0 + static_cast<double>(in.IntIn(0, 255)) / 256.0,
                                    static_cast<int>(in.IntIn(-20, 10)));
    }
    const std::vector<zel::ComplexValue> y = in.Samples(static_cast<std::size_t>(n));
    std::vector<double> xq(static_cast<std::size_t>(nq));
    const double first = n > 0 ? x.front() : 0.0;
    const double last = n > 0 ? x.back() : 1.0;
    for (double& q : xq) {
        q = ordered ? first - 2.0 + (last - first + 4.0) * static_cast<double>(in.IntIn(0, 65535)) / 65535.0
                    : in.Sample();
    }
    if (ordered) {
        std::sort(xq.begin(), xq.end());
    }

    const zel::ComplexValue untouched{-3.0, 7.0};
    std::vector<zel::ComplexValue> plain(static_cast<std::size_t>(nq), untouched);
    std::vector<zel::ComplexValue> prepared(static_cast<std::size_t>(nq), untouched);
    const bool plainDone = zel::SplineResample(x.data(), y.data(), n, xq.data(), plain.data(), nq);
    zel::SplineKnots knots;
    zel::SplineScratch scratch;
    const bool ready = zel::PrepareSplineKnots(x.data(), n, knots);
    const bool preparedDone = zel::SplineResample(knots, y.data(), xq.data(), prepared.data(), nq, scratch);
    Require(plainDone == (n >= 4) && ready == (n >= 4) && preparedDone == (n >= 4));
    Require(SameValues(plain.data(), prepared.data(), plain.size()));
    if (n < 4) {
        for (const zel::ComplexValue& v : plain) {
            Require(SameBits(&v, &untouched, sizeof v));
        }
    }
    return 0;
}
