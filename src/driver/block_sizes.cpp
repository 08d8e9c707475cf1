#include "driver/block_sizes.h"

#include <cmath>

namespace zel {

std::int64_t BlockCount(std::int64_t count, int blockLength, int overlap) {
    const double blocks =
        std::ceil(static_cast<double>(count - blockLength) / static_cast<double>(blockLength - overlap)) + 1.0;
    // count <= m gives 0 or less: such a stretch still takes one block.
    return blocks < 1.0 ? 1 : static_cast<std::int64_t>(blocks);
}

} // namespace zel
