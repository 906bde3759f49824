// The AND-popcount kernel that every similarity computation rests on.
#pragma once

#include <cstddef>
#include <cstdint>

/// sum over i < n of popcount(a[i] & b[i]). Callers point a and b at the
/// first fingerprint word of two records and pass the fingerprint word count,
/// so ID and popcount words never take part. Needs POPCNT (-mpopcnt).
static inline uint64_t bitwise_and_popcount(const uint64_t* a, const uint64_t* b, const size_t n) {
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    size_t i = 0;
    // Four independent sums let the popcount instructions overlap.
    for (; i + 4 <= n; i += 4) {
        c0 += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
        c1 += static_cast<uint64_t>(__builtin_popcountll(a[i + 1] & b[i + 1]));
        c2 += static_cast<uint64_t>(__builtin_popcountll(a[i + 2] & b[i + 2]));
        c3 += static_cast<uint64_t>(__builtin_popcountll(a[i + 3] & b[i + 3]));
    }
    for (; i < n; ++i) c0 += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    return c0 + c1 + c2 + c3;
}
