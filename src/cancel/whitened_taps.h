// The window taps' normal equations of one block, whitened by the block's own residual spectrum (generalised least
// squares).
//
// The taps' errors come from what else the band holds: the plain normal equations (least_squares.h) weigh every
// frequency alike, so a narrow-band signal inside the carrier's band (a weak carrier, a second carrier) leaks into
// the taps through its chance correlation with the rebuilt carrier, and over a window of nine blocks that sets the
// depth (about 58 dB on a clean carrier with a carrier 26 dB weaker inside its band). Whitening both sides by the
// prediction-error filter A(z) of the residual (the taps are a filter on the reference, and filters commute, so the
// taps solved from A x = sum_j c_j A ref(. - d_j) are those of x = sum_j c_j ref(. - d_j)) weighs each frequency by
// the inverse of what the residual holds there.
//
// The block's residual is first taken with its own plain taps over a stretch of at most kWhiteningStretch samples at
// its middle; its prediction-error filter of `order` taps (estimate/prediction_error.h, a white floor of 30 dB below
// the residual's power) then whitens x and the
// reference (0 beyond the block, as in the plain equations) over samples order ... count - 1, and the equations are
// divided by the filter's error power, so that blocks of more residual weigh less in the window's sum. A block
// whose plain taps or filter cannot be found gives its plain equations divided by its residual's power (or, with
// no residual, the plain equations as they are).
#pragma once

#include "cancel/least_squares.h"
#include "dsp/types.h"

namespace zel {

inline constexpr int kWhiteningStretch = 16384;

// order 1 ... kMaxPredictionOrder (estimate/prediction_error.h); count >= 0; step >= 1: the whitened equations
// take every step-th sample (a band far narrower than the sample rate loses little by it). known: the block's plain
// equations where the caller has them (AccumulateTapNormal of the same arguments), else null.
TapNormal AccumulateWhitenedTapNormal(const ComplexValue* received, const ComplexValue* reference, int count, int order,
                                      int step = 1, const TapNormal* known = nullptr);

} // namespace zel
