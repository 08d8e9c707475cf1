/*
 * Appends arrays to a list and finds them by name in a linear search.
 */
#include "driver/buffer_plan.h"

#include <stdexcept>

namespace zel {

void BufferPlan::Add(std::string name, BufferScope scope, std::int64_t count, std::uint64_t elementBytes) {
    // A negative count becomes 0, so Count returns 0 for that name instead of throwing.
    buffers_.push_back({std::move(name), scope, count < 0 ? 0 : count, elementBytes});
}

const PlannedBuffer* BufferPlan::Find(const std::string& name) const {
    for (const PlannedBuffer& buffer : buffers_) {
        if (buffer.name == name) {
            // Points into the vector, so a later Add can invalidate it; among duplicate names the
            // first added wins.
            return &buffer;
        }
    }
    return nullptr;
}

std::int64_t BufferPlan::Count(const std::string& name) const {
    const PlannedBuffer* buffer = Find(name);
    if (buffer == nullptr) {
        throw std::logic_error("no memory term for the array '" + name + "'");
    }
    return buffer->count;
}

} // namespace zel
