// Decided symbols as events on the recording's time line, and the stitching of neighbouring blocks' events.
//
// An event is one decided symbol (one rail of it for offset QPSK): its instant `time` in recording samples from
// the first sample of the stretch (fractional), its value at the recording's carrier phase (the decision turned by
// the carrier the block estimated, at the event's own instant), its index round(time * 2 S / rate) on the
// half-symbol grid (S the symbol rate, rate the sample rate; offset QPSK's two rails fall on neighbouring indices)
// and its centrality: min(time - start, start + length - time) for the block [start, start + length) that decided
// it, negative outside the block.
//
// Neighbouring blocks overlap, so a symbol near a join is decided twice, at instants that differ by the blocks'
// small disagreement on the timing. StitchEvents takes events less than half a step of the half-symbol grid apart
// (a quarter of a symbol period; distinct events of one block are at least a whole step apart) as copies of one
// symbol, keeps the copy from the block in which it lies most centrally (the earlier block on a tie), and returns
// every kept event whose time lies in [from, to], in increasing time order. Copies are matched by time, not by
// index: when the symbols sit half a step off the grid, round() gives two copies of one symbol neighbouring
// indices. A block rebuilt from the stitched events of itself and its neighbours then has the tails of the symbols
// beyond its ends, and both blocks of a join rebuild the same symbols with the same values.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/large_block.h"
#include "dsp/types.h"

namespace zel {

struct SymbolEvent {
    double time = 0.0;        // recording samples from the stretch's first sample
    ComplexValue value{0.0, 0.0};
    std::int64_t index = 0;   // round(time * 2 S / rate)
    double centrality = 0.0;  // samples from the nearer end of the deciding block
};

// A block's events: hundreds of thousands of them for a block of a megasample, so held as the run's other large
// arrays are (dsp/large_block.h).
using SymbolEvents = LargeVector<SymbolEvent>;

struct BlockEvents {
    double start = 0.0; // the block's first sample, from the stretch's first sample
    int length = 0;     // E
    SymbolEvents events;
};

// Index and centrality of an event at `time` decided in the block [start, start + length).
SymbolEvent MakeEvent(double time, ComplexValue value, double halfSymbolsPerSample, double start, int length);

// blocks: count pointers (nulls are skipped), in block order; halfSymbolsPerSample = 2 S / rate, as MakeEvent's.
void StitchEvents(const BlockEvents* const* blocks, int count, double from, double to, double halfSymbolsPerSample,
                  SymbolEvents& kept);

} // namespace zel
