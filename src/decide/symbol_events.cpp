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

void StitchEvents(const BlockEvents* const* blocks, int count, double from, double to, std::vector<SymbolEvent>& kept) {
    struct Candidate {
        const SymbolEvent* event;
        int block;
    };
    std::vector<Candidate> candidates;
    for (int b = 0; b < count; ++b) {
        if (blocks[b] == nullptr) {
            continue;
        }
        for (const SymbolEvent& e : blocks[b]->events) {
            if (e.time >= from && e.time <= to) {
                candidates.push_back({&e, b});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.event->index != b.event->index) {
            return a.event->index < b.event->index;
        }
        if (a.event->centrality != b.event->centrality) {
            return a.event->centrality > b.event->centrality;
        }
        return a.block < b.block;
    });
    kept.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i == 0 || candidates[i].event->index != candidates[i - 1].event->index) {
            kept.push_back(*candidates[i].event);
        }
    }
}

} // namespace zel
