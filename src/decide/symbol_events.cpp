/*
 * Turns decisions into timed events and joins the event lists of overlapping blocks into one.
 * StitchEvents gathers pointers to the events in range, puts them in time order and reduces each
 * run of near-equal times to one copy. It relies on the centrality stored in each event, which
 * MakeEvent computes from the block's bounds.
 */
#include "decide/symbol_events.h"

#include <algorithm>
#include <cmath>

namespace zel {

SymbolEvent MakeEvent(double time, ComplexValue value, double halfSymbolsPerSample, double start, int length) {
    SymbolEvent e;
    e.time = time;
    e.value = value;
    e.index = static_cast<std::int64_t>(std::llround(time * halfSymbolsPerSample));
    e.centrality = std::min(time - start, start + static_cast<double>(length) - time);
    return e;
}

void StitchEvents(const BlockEvents* const* blocks, int count, double from, double to, double halfSymbolsPerSample,
                  SymbolEvents& kept) {
    struct Candidate {
        const SymbolEvent* event;
        int block;
    };
    const auto earlier = [](const Candidate& a, const Candidate& b) {
        if (a.event->time != b.event->time) {
            return a.event->time < b.event->time;
        }
        return a.block < b.block;
    };
    std::vector<Candidate> candidates;
    bool merged = true; // each block's events came in time order and were merged into the earlier blocks'
    for (int b = 0; b < count; ++b) {
        if (blocks[b] == nullptr) {
            continue;
        }
        const auto middle = static_cast<std::ptrdiff_t>(candidates.size());
        for (const SymbolEvent& e : blocks[b]->events) {
            if (e.time >= from && e.time <= to) {
                candidates.push_back({&e, b});
            }
        }
        // Once one block is found out of order, later blocks are only appended and a single sort
        // at the end orders everything.
        if (merged && std::is_sorted(candidates.begin() + middle, candidates.end(), earlier)) {
            std::inplace_merge(candidates.begin(), candidates.begin() + middle, candidates.end(), earlier);
        } else {
            merged = false;
        }
    }
    if (!merged) {
        std::sort(candidates.begin(), candidates.end(), earlier);
    }
    // Copies of one symbol: runs of candidates less than half a grid step after the run's first.
    const double apart = halfSymbolsPerSample > 0.0 ? 0.5 / halfSymbolsPerSample : 0.0;
    // The candidates still point into the blocks' lists here, so kept must not be the event list
    // of one of the blocks.
    kept.clear();
    std::size_t i = 0;
    while (i < candidates.size()) {
        const double first = candidates[i].event->time;
        Candidate best = candidates[i];
        std::size_t j = i + 1;
        // Measuring from the run's first event stops runs from chaining: with apart = 2, times 10,
        // 11.5 and 13 form two runs. With apart = 0 every candidate is its own run, even at equal
        // times.
        for (; j < candidates.size() && candidates[j].event->time - first < apart; ++j) {
            const Candidate& c = candidates[j];
            if (c.event->centrality > best.event->centrality ||
                (c.event->centrality == best.event->centrality && c.block < best.block)) {
                best = c;
            }
        }
        kept.push_back(*best.event);
        i = j;
    }
}

} // namespace zel
