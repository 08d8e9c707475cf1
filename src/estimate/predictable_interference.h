// The part of what lies under a carrier's symbols that their neighbours predict: a narrow-band signal under the
// carrier, seen at the symbol instants, against the carrier's own symbols, which are not predictable.
//
// With the symbols s_k (k = 0 ... n - 1), their decisions d_k and the carrier's gain g_k at each (one gain or a
// track), the rest e_k = s_k - g_k d_k holds what is not the carrier (a weak signal, noise) and the gain's error
// times d_k. The decisions are random, so the latter is white from symbol to symbol; a signal narrower than the
// symbol rate is not, and its e_k are predicted by the e_j around them. The prediction-error filter a_0 = 1, a_1 ...
// a_p of the e_k (FitPredictionError, with its white floor) gives the interpolator of e_k from the p on each side
// (the optimum for a process of that autoregressive spectrum), of error
//     eps_k = (1 / rho_0) sum_{m = -p ... p} rho_m e_{k+m},   rho_m = sum_j a_j conj(a_{j+m}),
// and the prediction  w_k = e_k - eps_k  holds no e_k itself. Within p of an end it is the one-sided prediction
// from the side there is (the backward filter from the e_j after k at the start, the forward one from those
// before it at the end). cleaned_k = s_k - w_k: the carrier's symbol with the predictable part of what lies under
// it taken away; the gain's error at k stays in it whole.
//
// The carrier's own symbols reach e_k through what of the pulse the matched filter leaves between the instants;
// their share (e_k's correlation with d_{k-m}, 0 < |m| <= 4) is taken out of the e_k first, else the prediction
// draws d_k back in through the neighbours.
//
// A symbol of weight 0 (weights nullptr: all 1) is left out: its e_k is taken as 0 in the filter's fit and in the
// predictions of the others, its own cleaned_k = s_k - w_k all the same. Fewer than 2 (p + 1) symbols of weight, or
// a fit that fails, leave cleaned = s and return false.
//
// Reference: J. Makhoul, "Linear prediction: a tutorial review", Proc. IEEE 63(4), 1975; S. Kay, "Some results in
// linear interpolation theory", IEEE Trans. ASSP 31(3), 1983 (the interpolator of an autoregressive process).
#pragma once

#include "dsp/types.h"

namespace zel {

// gains nullptr: one gain g for all. order 1 ... kMaxPredictionOrder, floor >= 0 (FitPredictionError's). cleaned
// may not be symbols.
bool CleanPredictableInterference(const ComplexValue* symbols, const ComplexValue* decisions, const ComplexValue* gains,
                                  ComplexValue gain, int count, const double* weights, int order, double floor,
                                  ComplexValue* cleaned);

} // namespace zel
