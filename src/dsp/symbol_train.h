// Pulse shaping of a symbol train, one phase of the pulse at a time.
//
// The decided symbols of a block form a train: values that are zero except at first, first + stride,
// first + 2 stride, ... (stride the samples per symbol, or half of it for a staggered constellation). Shaping such a
// block gives ShapePulses' result (block_filter.h: the linear convolution with the taps, entries D ... D + n - 1,
// D = (tapCount - 1) / 2), and each output takes only the taps of one phase: output i, with
// i - first + D = phi + l stride (0 <= phi < stride), is
//     sum_m s_m g_phi[l - m],   s_m = block[first + m stride],   g_phi[j] = taps[phi + j stride],
// the linear convolution of the M symbols with the phase's G = ceil(tapCount / stride) taps. SymbolTrainShaper makes
// these convolutions in segments of Q = 2^TrainOrder(n, stride, tapCount) symbols (overlap-save; Q at least 8 G, or
// the whole convolution when that is shorter): per segment one forward transform of its symbols and, per phase, a
// product with the phase's spectrum (made once, by Init) and an inverse transform whose last Q - G + 1 entries go
// to the phase's outputs. The results equal ShapePulses' up to the transforms' rounding. Against one transform of
// 2^ShapingOrder(n, tapCount) points, or the segments of ShapePulsesSegmented, this takes about stride + 1
// transforms of Q points per Q - G + 1 symbols: at 96 kHz and 600 Bd (320 samples per symbol, 32001 taps, blocks
// of 32768 values) 321 transforms of 256 points instead of two of 65536; at 8 samples per symbol (801 taps) nine
// transforms of 1024 points per 924 symbols (7392 outputs) instead of two of 8192.
//
// Memory: the phases' spectra, stride Q values, two blocks of Q values and the symbols (BytesFor). An object serves
// one block at a time (one per thread) and is kept for the run; Init again for another block length, stride or
// pulse.
#pragma once

#include <cstddef>
#include <vector>

#include "dsp/fft.h"
#include "dsp/types.h"

namespace zel {

class SymbolTrainShaper {
public:
    // The order of the transforms for blocks of n values (n >= 1), symbols every stride values (stride >= 1) and
    // tapCount taps (tapCount >= 1), G = ceil(tapCount / stride): the smaller of the orders holding the whole
    // convolution (ceil(n / stride) + G - 1) and 8 G (at least 2^6).
    static int TrainOrder(int n, int stride, int tapCount);
    // The transforms' work for a block, in points times log2(points) summed over the transforms (a measure to set
    // against ShapingWork and SegmentedShapingWork): (stride + 1) Q log2 Q per segment of Q - G + 1 symbols.
    static double Work(int n, int stride, int tapCount);
    // Bytes an object holds once set up for these sizes: 16 ((stride + 2) Q + ceil(n / stride)).
    static std::size_t BytesFor(int n, int stride, int tapCount);

    // Sets up for blocks of n values, symbols every stride values and the taps (copied into the phases' spectra).
    // Throws std::invalid_argument when n, stride or tapCount is below 1.
    void Init(int n, int stride, const double* taps, int tapCount);

    // Shapes block[0 ... n - 1] in place, n as given to Init, when every value off the train first, first + stride,
    // ... (0 <= first < stride) is zero (+0 or -0), and returns true; otherwise leaves the block alone and returns
    // false (the caller then shapes it otherwise). A train value that is not finite makes the whole block
    // not finite, as it does ShapePulses' transform.
    bool Shape(ComplexValue* block, int first);

    int Order() const { return order_; }

private:
    int n_ = 0;
    int stride_ = 0;
    int tapCount_ = 0;
    int order_ = 0;
    std::int64_t size_ = 0;             // Q
    ZelCTCFFT fft_;                     // Q points
    AlignedComplexBuffer phases_;       // the phases' spectra, stride blocks of Q values
    AlignedComplexBuffer segment_;      // a segment's symbols, then their spectrum
    AlignedComplexBuffer work_;         // one phase's product, then its convolution
    std::vector<ComplexValue> symbols_; // the train's symbols, ceil(n / stride)
};

} // namespace zel
