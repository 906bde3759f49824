// Building a bin's columns and counting a query's columns with bit-sliced
// counters (carry-save adders, as in Harley and Seal's population count).
#include "columns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "popcnt.h"

size_t BinColumns::bytes() const { return fpBits * words * sizeof(uint64_t); }

namespace {
/// Transposes a 64 x 64 bit matrix in place: bit c of a[r] goes to bit
/// 63 - r of a[63 - c] (Hacker's Delight, 7-3).
void transpose64(uint64_t a[64]) {
    uint64_t m = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, m ^= (m << j)) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = (a[k] ^ (a[k | j] >> j)) & m;
            a[k] ^= t;
            a[k | j] ^= (t << j);
        }
    }
}
}  // namespace

BinColumns buildColumns(const uint64_t* records, size_t count, const RecordLayout& layout) {
    BinColumns cols;
    cols.members = count;
    cols.fpBits = layout.fpBits();
    cols.words = wordsPerColumn(count);
    const size_t total = layout.fpBits() * cols.words;
    cols.bits = utils::allocateSearchWords(total, true);
    uint64_t block[64];
    for (size_t group = 0; group * 64 < count; ++group) {
        const size_t first = group * 64;
        const size_t n = std::min<size_t>(64, count - first);
        for (size_t w = 0; w < layout.fpWords; ++w) {
            // Member first + r in row 63 - r, so that it lands at bit r of every column word.
            for (size_t r = 0; r < 64; ++r) {
                block[63 - r] = r < n ? records[(first + r) * layout.recordWords + layout.idWords + w] : 0;
            }
            transpose64(block);
            for (size_t b = 0; b < 64; ++b) cols.bits[(w * 64 + b) * cols.words + group] = block[63 - b];
        }
    }
    return cols;
}

FileColumns fileColumns(const BinColumns& columns) {
    FileColumns out;
    const size_t segments = segmentsOf(columns.members);
    out.index.reserve(2 * segments * columns.fpBits);
    for (size_t s = 0; s < segments; ++s) {
        const size_t words = segmentWords(columns.members, s);
        const size_t from = s * (kSegmentMembers / 64);
        for (size_t j = 0; j < columns.fpBits; ++j) {
            const uint64_t* bits = columns.column(j) + from;
            uint64_t count = 0;
            for (size_t w = 0; w < words; ++w) count += static_cast<uint64_t>(__builtin_popcountll(bits[w]));
            // A position takes two bytes, a bitmap word eight.
            if (count * 2 < words * 8) {
                out.index.push_back(out.positions.size());
                out.index.push_back(count);
                for (size_t w = 0; w < words; ++w) {
                    for (uint64_t b = bits[w]; b; b &= b - 1) {
                        out.positions.push_back(static_cast<uint16_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(b))));
                    }
                }
            } else {
                out.index.push_back(out.words.size());
                out.index.push_back(count | FileColumns::kBitmapFlag);
                out.words.insert(out.words.end(), bits, bits + words);
            }
        }
    }
    return out;
}

std::vector<uint32_t> queryColumns(const uint64_t* fp, size_t fpWords) {
    std::vector<uint32_t> out;
    for (size_t w = 0; w < fpWords; ++w) {
        for (uint64_t bits = fp[w]; bits; bits &= bits - 1) {
            out.push_back(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
        }
    }
    return out;
}

// The vector type only passes between always-inlined functions, never through a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {
/// Eight words, one vector of members: compiled to 512-bit instructions in
/// the AVX-512 kernel (where GCC fuses the three-input logic into vpternlogq)
/// and to SSE2 pairs in the portable one.
typedef uint64_t Vec __attribute__((vector_size(64), aligned(8)));

#define KORVANE_INLINE static inline __attribute__((always_inline))

KORVANE_INLINE Vec load(const uint64_t* p) {
    Vec v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

KORVANE_INLINE void store(uint64_t* p, Vec v) { std::memcpy(p, &v, sizeof(v)); }

/// Carry-save adder: high and low bits of a + b + c, lane by lane.
KORVANE_INLINE void csa(Vec& high, Vec& low, Vec a, Vec b, Vec c) {
    const Vec u = a ^ b;
    high = (a & b) | (u & c);
    low = u ^ c;
}

/// The vectors ahead whose column words are asked for while one is counted:
/// |q| streams are too many for the hardware prefetcher alone.
constexpr size_t kPrefetchVectors = 4;

/// Adds c, of weight 16, into the planes above the fourth (high[0] is plane 4).
KORVANE_INLINE void carryUp(Vec* high, size_t count, Vec c) {
    for (size_t k = 0; k < count; ++k) {
        const Vec t = high[k] & c;
        high[k] ^= c;
        c = t;
    }
}

KORVANE_INLINE void countBody(const uint64_t* const* cols, size_t ncols, size_t from, size_t vectors, uint64_t least,
                              size_t nplanes, uint64_t* planes, uint64_t* admit) {
    const Vec zero = {};
    const Vec all = ~zero;
    for (size_t v = 0; v < vectors; ++v) {
        const size_t at = from + v * kColumnVectorWords;
        if (v + kPrefetchVectors < vectors) {
            for (size_t j = 0; j < ncols; ++j) {
                __builtin_prefetch(cols[j] + at + kPrefetchVectors * kColumnVectorWords);
            }
        }
        // Planes 0-3 in registers; 16s carried into the higher planes.
        Vec ones = zero, twos = zero, fours = zero, eights = zero;
        Vec high[kMaxPlanes];
        const size_t highPlanes = nplanes > 4 ? nplanes - 4 : 0;
        for (size_t k = 0; k < highPlanes; ++k) high[k] = zero;
        size_t j = 0;
        for (; j + 16 <= ncols; j += 16) {
            Vec twosA, twosB, foursA, foursB, eightsA, eightsB, sixteens;
            const uint64_t* const* c = cols + j;
            csa(twosA, ones, ones, load(c[0] + at), load(c[1] + at));
            csa(twosB, ones, ones, load(c[2] + at), load(c[3] + at));
            csa(foursA, twos, twos, twosA, twosB);
            csa(twosA, ones, ones, load(c[4] + at), load(c[5] + at));
            csa(twosB, ones, ones, load(c[6] + at), load(c[7] + at));
            csa(foursB, twos, twos, twosA, twosB);
            csa(eightsA, fours, fours, foursA, foursB);
            csa(twosA, ones, ones, load(c[8] + at), load(c[9] + at));
            csa(twosB, ones, ones, load(c[10] + at), load(c[11] + at));
            csa(foursA, twos, twos, twosA, twosB);
            csa(twosA, ones, ones, load(c[12] + at), load(c[13] + at));
            csa(twosB, ones, ones, load(c[14] + at), load(c[15] + at));
            csa(foursB, twos, twos, twosA, twosB);
            csa(eightsB, fours, fours, foursA, foursB);
            csa(sixteens, eights, eights, eightsA, eightsB);
            carryUp(high, highPlanes, sixteens);
        }
        for (; j < ncols; ++j) {
            // The last few columns one at a time, rippling up.
            Vec c = load(cols[j] + at);
            Vec t = ones & c;
            ones ^= c;
            c = t;
            t = twos & c;
            twos ^= c;
            c = t;
            t = fours & c;
            fours ^= c;
            c = t;
            t = eights & c;
            eights ^= c;
            carryUp(high, highPlanes, t);
        }
        uint64_t* out = planes + v * nplanes * kColumnVectorWords;
        const Vec low[4] = {ones, twos, fours, eights};
        // count >= least, compared from the top plane down.
        Vec greater = zero, equal = all;
        for (size_t k = nplanes; k-- > 0;) {
            const Vec plane = k < 4 ? low[k] : high[k - 4];
            store(out + k * kColumnVectorWords, plane);
            if ((least >> k) & 1u) {
                equal &= plane;
            } else {
                greater |= equal & plane;
            }
        }
        // A least beyond every plane admits nothing.
        store(admit + v * kColumnVectorWords, (least >> nplanes) ? zero : (greater | equal));
    }
}

void countPortable(const uint64_t* const* cols, size_t ncols, size_t from, size_t vectors, uint64_t least,
                   size_t nplanes, uint64_t* planes, uint64_t* admit) {
    countBody(cols, ncols, from, vectors, least, nplanes, planes, admit);
}

__attribute__((target("avx512f"))) void countAvx512(const uint64_t* const* cols, size_t ncols, size_t from,
                                                     size_t vectors, uint64_t least, size_t nplanes,
                                                     uint64_t* planes, uint64_t* admit) {
    countBody(cols, ncols, from, vectors, least, nplanes, planes, admit);
}
#undef KORVANE_INLINE
}  // namespace
#pragma GCC diagnostic pop

ColumnCountFn selectColumnKernel(KernelIsa widest) {
    const bool avx512 = widest == KernelIsa::avx512 && processorKernelIsa() == KernelIsa::avx512;
    return avx512 ? countAvx512 : countPortable;
}
