// Embedding slot selection and user embeddings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// The slot an orbit selects: the OR of bit d over its dimensions d; -1 when
// a dimension lies outside 0 to 3 (no slot).
inline int ebdSlotOf(const std::vector<std::int32_t> &dims) {
    int mask = 0;
    for (std::int32_t d : dims) {
        if (d < 0 || d > 3)
            return -1;
        mask |= 1 << d;
    }
    return mask;
}

} // namespace orvane

// A user embedding: a name (the key) and an orbit (which selects the slot).
struct UserEbd {
    std::string name;
    std::vector<std::int32_t> orbit;

    int slot() const { return orvane::ebdSlotOf(orbit); }
};
