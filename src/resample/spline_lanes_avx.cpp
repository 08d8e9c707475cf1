// The lanes' kernels for AVX: two complex values per register. This file alone is compiled for AVX (CMakeLists.txt)
// and includes nothing with code of its own but the kernels, so that no AVX instruction reaches another function;
// ResampleInLanes calls into it only where the processor has AVX (AvxKernels).
#include "resample/spline_lanes.h"

#if defined(__AVX__)
#include <immintrin.h>

namespace zel::spline_lanes {
namespace {

struct AvxLanes {
    static constexpr int kPer = 2;
    using V = __m256d;
    static V Load(const ComplexValue* const (&p)[2]) {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&p[0]->re)), _mm_loadu_pd(&p[1]->re), 1);
    }
    static void Store(ComplexValue* const (&p)[2], V v) {
        _mm_storeu_pd(&p[0]->re, _mm256_castpd256_pd128(v));
        _mm_storeu_pd(&p[1]->re, _mm256_extractf128_pd(v, 1));
    }
    static V Coef(const double (&c)[2]) { return _mm256_set_pd(c[1], c[1], c[0], c[0]); }
    static V All(double a) { return _mm256_set1_pd(a); }
    static V Zero() { return _mm256_setzero_pd(); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm256_div_pd(a, b); }
};

} // namespace
} // namespace zel::spline_lanes

#include "resample/spline_lanes_kernel.h"

namespace zel::spline_lanes {

LaneKernels AvxLaneKernels(bool unit) { return LaneKernelsFor<AvxLanes>::Kernels(unit); }

} // namespace zel::spline_lanes
#else
namespace zel::spline_lanes {
LaneKernels AvxLaneKernels(bool) { return {}; }
} // namespace zel::spline_lanes
#endif
