// The AND-popcount kernel that every similarity computation rests on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// ---- block kernels for the search's scoring loops --------------------------
//
// Scoring a run of records against one query is where searches spend their
// time, so it has variants specialised for 1024- and 2048-bit fingerprints
// and for processors with AVX-512 VPOPCNTDQ. Every variant computes exactly
// bitwise_and_popcount and the single-precision score below.

// GCC 12's AVX-512 load intrinsics trip its own uninitialised-value warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

/// What a block of records is scored against.
struct ScoreArgs {
    size_t cfpSize;       // words per record
    size_t off;           // first fingerprint word of a record
    size_t words;         // fingerprint words
    size_t popIndex;      // popcount word of a record
    const uint64_t* q;    // the query's fingerprint words
    uint64_t qpop;        // the query's popcount
    const float* table;   // reciprocal table: score = (float)c * table[a + b - c]
    float threshold;      // keep records with score >= threshold
};

/// Scores count consecutive records; writes the position and score of each
/// record kept, in order, and returns how many were kept.
using ScoreBlockFn = size_t (*)(const uint64_t* records, size_t count, const ScoreArgs& a, uint32_t* pos,
                                float* score);
/// bitwise_and_popcount for one pair.
using AndPopFn = uint64_t (*)(const uint64_t* a, const uint64_t* b, size_t n);
/// common[i] = the bits that record i of count records, stride words after
/// record i - 1, shares with q over n words (records point at their first
/// fingerprint word): bitwise_and_popcount of each against q.
using AndPopBlockFn = void (*)(const uint64_t* records, size_t count, size_t stride, const uint64_t* q, size_t n,
                               uint64_t* common);

namespace kernels {

template <size_t W>
inline uint64_t andPopFixed(const uint64_t* a, const uint64_t* b) {
    uint64_t c = 0;
    for (size_t i = 0; i < W; ++i) c += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    return c;
}

/// Scores record r with c common bits; keeps it when it reaches the threshold.
inline void keepIfScoring(const uint64_t* rec, uint64_t c, size_t r, const ScoreArgs& a, uint32_t* pos, float* score,
                          size_t& kept) {
    const float s = static_cast<float>(c) * a.table[rec[a.popIndex] + a.qpop - c];
    if (s >= a.threshold) {
        pos[kept] = static_cast<uint32_t>(r);
        score[kept++] = s;
    }
}

/// W = 0: any fingerprint size.
template <size_t W>
size_t scoreBlockScalar(const uint64_t* records, size_t count, const ScoreArgs& a, uint32_t* pos, float* score) {
    size_t kept = 0;
    for (size_t r = 0; r < count; ++r) {
        const uint64_t* rec = records + r * a.cfpSize;
        const uint64_t c = W ? andPopFixed<W>(rec + a.off, a.q) : bitwise_and_popcount(rec + a.off, a.q, a.words);
        keepIfScoring(rec, c, r, a, pos, score, kept);
    }
    return kept;
}

template <size_t W>
uint64_t andPopScalar(const uint64_t* a, const uint64_t* b, size_t n) {
    return W ? andPopFixed<W>(a, b) : bitwise_and_popcount(a, b, n);
}

#define KORVANE_AVX512 __attribute__((target("avx512f,avx512vpopcntdq")))

constexpr size_t kPrefetchAhead = 8;

/// Asks for the cache lines of [p, p + bytes) without waiting for them.
inline void prefetchBytes(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t b = 0; b < bytes; b += 64) _mm_prefetch(c + b, _MM_HINT_T0);
}

/// W = 0: any fingerprint size. Records kPrefetchAhead on are asked for
/// while one is counted: cluster fingerprints lie too far apart for the
/// hardware prefetcher.
template <size_t W>
void andPopBlockScalar(const uint64_t* records, size_t count, size_t stride, const uint64_t* q, size_t n,
                       uint64_t* common) {
    const size_t ahead = count > kPrefetchAhead ? count - kPrefetchAhead : 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t* r = records + i * stride;
        if (i < ahead) prefetchBytes(r + kPrefetchAhead * stride, n * sizeof(uint64_t));
        common[i] = W ? andPopFixed<W>(r, q) : bitwise_and_popcount(r, q, n);
    }
}

/// W a multiple of 8: the record's AND with the query, 8 words per vector.
template <size_t W>
KORVANE_AVX512 inline uint64_t andPopAvx512(const uint64_t* a, const __m512i* q) {
    __m512i sum = _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(a), q[0]));
    for (size_t v = 1; v < W / 8; ++v) {
        sum = _mm512_add_epi64(sum, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(a + 8 * v), q[v])));
    }
    return static_cast<uint64_t>(_mm512_reduce_add_epi64(sum));
}

template <size_t W>
KORVANE_AVX512 size_t scoreBlockAvx512(const uint64_t* records, size_t count, const ScoreArgs& a, uint32_t* pos,
                                       float* score) {
    __m512i q[W / 8];
    for (size_t v = 0; v < W / 8; ++v) q[v] = _mm512_loadu_si512(a.q + 8 * v);
    size_t kept = 0;
    // Long blocks outrun the hardware prefetcher: the records kPrefetchAhead
    // on are asked for while this one is scored, never past the block's end.
    const size_t bytes = a.cfpSize * sizeof(uint64_t);
    const size_t ahead = count > kPrefetchAhead ? count - kPrefetchAhead : 0;
    for (size_t r = 0; r < count; ++r) {
        const uint64_t* rec = records + r * a.cfpSize;
        if (r < ahead) prefetchBytes(rec + kPrefetchAhead * a.cfpSize, bytes);
        const uint64_t c = andPopAvx512<W>(rec + a.off, q);
        keepIfScoring(rec, c, r, a, pos, score, kept);
    }
    return kept;
}

template <size_t W>
KORVANE_AVX512 void andPopBlockAvx512(const uint64_t* records, size_t count, size_t stride, const uint64_t* q,
                                     size_t, uint64_t* common) {
    __m512i qv[W / 8];
    for (size_t v = 0; v < W / 8; ++v) qv[v] = _mm512_loadu_si512(q + 8 * v);
    const size_t ahead = count > kPrefetchAhead ? count - kPrefetchAhead : 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t* r = records + i * stride;
        if (i < ahead) prefetchBytes(r + kPrefetchAhead * stride, W * sizeof(uint64_t));
        common[i] = andPopAvx512<W>(r, qv);
    }
}

template <size_t W>
KORVANE_AVX512 uint64_t andPopAvx512Pair(const uint64_t* a, const uint64_t* b, size_t) {
    __m512i q[W / 8];
    for (size_t v = 0; v < W / 8; ++v) q[v] = _mm512_loadu_si512(b + 8 * v);
    return andPopAvx512<W>(a, q);
}

/// First of count packed cluster fingerprints (stride words apart: the
/// fingerprint words, then the popcount word) that f matches: common bits c,
/// union u = r.pop + f.pop - c, match when (float)c >= (float)u * t. -1 if none.
using FirstMatchFn = long (*)(const uint64_t* packed, size_t count, size_t stride, const uint64_t* f, uint64_t fpop,
                              float t);

inline bool clusterMatches(uint64_t c, uint64_t rpop, uint64_t fpop, float t) {
    return static_cast<float>(c) >= static_cast<float>(rpop + fpop - c) * t;
}

template <size_t W>
long firstMatchScalar(const uint64_t* packed, size_t count, size_t stride, const uint64_t* f, uint64_t fpop, float t) {
    const size_t words = stride - 1;
    for (size_t k = 0; k < count; ++k) {
        const uint64_t* r = packed + k * stride;
        const uint64_t c = W ? andPopFixed<W>(r, f) : bitwise_and_popcount(r, f, words);
        if (clusterMatches(c, r[words], fpop, t)) return static_cast<long>(k);
    }
    return -1;
}

template <size_t W>
KORVANE_AVX512 long firstMatchAvx512(const uint64_t* packed, size_t count, size_t stride, const uint64_t* f,
                                     uint64_t fpop, float t) {
    __m512i q[W / 8];
    for (size_t v = 0; v < W / 8; ++v) q[v] = _mm512_loadu_si512(f + 8 * v);
    for (size_t k = 0; k < count; ++k) {
        const uint64_t* r = packed + k * stride;
        if (clusterMatches(andPopAvx512<W>(r, q), r[W], fpop, t)) return static_cast<long>(k);
    }
    return -1;
}

#undef KORVANE_AVX512

}  // namespace kernels
#pragma GCC diagnostic pop

/// The widest instruction set the search kernels may use.
enum class KernelIsa { scalar, avx512 };

/// The widest level this processor runs: avx512 needs AVX-512F and VPOPCNTDQ.
inline KernelIsa processorKernelIsa() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq") ? KernelIsa::avx512
                                                                                         : KernelIsa::scalar;
}

/// The level the environment allows: KORVANE_ISA=scalar limits the kernels to
/// POPCNT (to test or compare the scalar kernels on any processor); unset,
/// "avx512" or any other value leaves the choice to the processor.
inline KernelIsa requestedKernelIsa() {
    const char* isa = std::getenv("KORVANE_ISA");
    return isa && std::strcmp(isa, "scalar") == 0 ? KernelIsa::scalar : KernelIsa::avx512;
}

/// The kernels chosen for one fingerprint size, and which variant they are.
struct SearchKernels {
    AndPopFn andPop;
    AndPopBlockFn andPopBlock;
    ScoreBlockFn scoreBlock;
    kernels::FirstMatchFn firstMatch;
    const char* name;  // "avx512-1024", "popcnt-1024", "avx512-2048", "popcnt-2048" or "popcnt"
};

/// The fastest kernels for fpWords-word fingerprints that both `widest` and
/// the processor allow. Every choice gives the same results.
inline SearchKernels selectSearchKernels(size_t fpWords, KernelIsa widest) {
    using namespace kernels;
    const bool avx512 = widest == KernelIsa::avx512 && processorKernelIsa() == KernelIsa::avx512;
    if (fpWords == 16) {
        if (avx512) {
            return {andPopAvx512Pair<16>, andPopBlockAvx512<16>, scoreBlockAvx512<16>, firstMatchAvx512<16>,
                    "avx512-1024"};
        }
        return {andPopScalar<16>, andPopBlockScalar<16>, scoreBlockScalar<16>, firstMatchScalar<16>, "popcnt-1024"};
    }
    if (fpWords == 32) {
        if (avx512) {
            return {andPopAvx512Pair<32>, andPopBlockAvx512<32>, scoreBlockAvx512<32>, firstMatchAvx512<32>,
                    "avx512-2048"};
        }
        return {andPopScalar<32>, andPopBlockScalar<32>, scoreBlockScalar<32>, firstMatchScalar<32>, "popcnt-2048"};
    }
    return {andPopScalar<0>, andPopBlockScalar<0>, scoreBlockScalar<0>, firstMatchScalar<0>, "popcnt"};
}

/// The fastest kernels the processor and KORVANE_ISA allow.
inline SearchKernels selectSearchKernels(size_t fpWords) {
    return selectSearchKernels(fpWords, requestedKernelIsa());
}
