// BufferPlan: the named arrays a run holds, each with its size and how many copies the run has of it. The chain
// and the driver list their arrays here from RunSizes; the chain reserves its workspaces and block states from the
// same list, and the memory estimate adds it up, so an array cannot be reserved without being counted.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zel {

enum class BufferScope {
    kRun,       // one for the whole run (run-wide state, and arrays a stage holds for a while)
    kBlock,     // one per block slot of the walk (a block's state)
    kReading,   // one per block read and not yet written (WalkShape::reading: the received samples)
    kOutput,    // one per block in its output phase (WalkShape::outputs: a pipeline's output arrays)
    kWorkspace, // one per thread that runs steps
};

struct PlannedBuffer {
    std::string name;          // what it holds; the memory term's name
    BufferScope scope;
    std::int64_t count = 0;    // elements of one copy
    std::uint64_t elementBytes = 0;
};

// Bytes held, by array name: what a workspace or block state reports of itself.
using HeldBytes = std::vector<std::pair<std::string, std::uint64_t>>;

class BufferPlan {
public:
    void Add(std::string name, BufferScope scope, std::int64_t count, std::uint64_t elementBytes);
    // Elements of one copy of the named array; throws std::logic_error for a name that was not planned (an array
    // reserved without a memory term).
    std::int64_t Count(const std::string& name) const;
    const PlannedBuffer* Find(const std::string& name) const;
    const std::vector<PlannedBuffer>& Buffers() const { return buffers_; }

private:
    std::vector<PlannedBuffer> buffers_;
};

} // namespace zel
