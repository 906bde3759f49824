// The column index against plain loops: the transposition that builds a bin's
// columns, and the bit-sliced counting kernel (every count, the admitted
// members at a bound) at each instruction level this processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "columns.h"

namespace {

// Random records are built row by row, turned into columns, and compared lane by lane with values
// worked out one bit at a time from the same records. The kernel test adds up a reference count
// for each member, then has each available instruction level fill count planes and an admit mask,
// which are read back a lane at a time. Lanes past the last member are checked too, and must read
// as zero. The generators have fixed seeds, so a failure comes back with the same data under the
// same standard library.
const char* isaName(KernelIsa isa) { return isa == KernelIsa::scalar ? "scalar" : "avx512"; }

std::vector<KernelIsa> isasHere() {
    std::vector<KernelIsa> isas{KernelIsa::scalar};
    // On a processor without avx512 the kernel test still passes, having covered the scalar kernel
    // alone.
    if (processorKernelIsa() == KernelIsa::avx512) isas.push_back(KernelIsa::avx512);
    return isas;
}

struct Members {
    RecordLayout layout;
    std::vector<uint64_t> records;
    size_t count;
};

/// count records of fpBits bits, each bit set with probability 1/density.
Members randomMembers(std::mt19937_64& rng, size_t count, int fpBits, unsigned density) {
    Members m{RecordLayout::forNewFile(15, fpBits), {}, count};
    m.records.assign(count * m.layout.recordWords, 0);
    for (size_t r = 0; r < count; ++r) {
        uint64_t* rec = m.records.data() + r * m.layout.recordWords;
        rec[0] = 0x41 + r;  // an ID byte, which the columns must not take in
        for (size_t b = 0; b < m.layout.fpBits(); ++b) {
            if (rng() % density == 0) rec[m.layout.idWords + b / 64] |= uint64_t{1} << (b % 64);
        }
        rec[m.layout.popIndex] = ~uint64_t{0};  // nor the popcount word
    }
    return m;
}

// Bit 70 is bit 6 of word 1. The same numbering serves fingerprints, columns and admit masks,
// where b is a lane.
bool bitOf(const uint64_t* fp, size_t b) { return (fp[b / 64] >> (b % 64)) & 1u; }

TEST(Columns, BuildPutsBitJOfMemberMAtColumnJLaneM) {
    std::mt19937_64 rng(7);
    // The sizes lie on both sides of 64 and 512: 64 members fill one word exactly, and the 65th
    // needs a second.
    for (size_t count : {1, 63, 64, 65, 511, 512, 513, 1500}) {
        const Members m = randomMembers(rng, count, 1024, 3);
        const BinColumns cols = buildColumns(m.records.data(), count, m.layout);
        // Together the three checks fix the length at count rounded up to whole vectors, with less
        // than one vector of padding.
        ASSERT_EQ(cols.words % kColumnVectorWords, 0u);
        ASSERT_GE(cols.words * 64, count);
        ASSERT_LT(cols.words * 64, count + kColumnLanes);
        for (size_t j = 0; j < m.layout.fpBits(); ++j) {
            for (size_t lane = 0; lane < cols.words * 64; ++lane) {
                // The lane test must come first: a padding lane has no record, and reading one
                // would run past the buffer.
                const bool expected =
                    lane < count && bitOf(m.records.data() + lane * m.layout.recordWords + m.layout.idWords, j);
                ASSERT_EQ(bitOf(cols.column(j), lane), expected) << "members " << count << " bit " << j << " lane " << lane;
            }
        }
    }
}

TEST(Columns, KernelCountsCommonBitsAndAdmitsThoseReachingLeast) {
    std::mt19937_64 rng(11);
    // Query sizes around the carry-save groups of 16 and the plane boundaries.
    for (KernelIsa isa : isasHere()) {
        const ColumnCountFn count = selectColumnKernel(isa);
        for (int fpBits : {512, 1024, 2048}) {
            const Members m = randomMembers(rng, 1100, fpBits, 2);
            const BinColumns cols = buildColumns(m.records.data(), m.count, m.layout);
            for (size_t qbits : std::vector<size_t>{0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 255, 256, 300,
                                                    static_cast<size_t>(fpBits)}) {
                // The query's columns: qbits distinct bits.
                std::vector<uint32_t> bits(m.layout.fpBits());
                // Shuffling the full list and cutting it to qbits entries cannot repeat a bit, as
                // separate random draws could.
                for (size_t b = 0; b < bits.size(); ++b) bits[b] = static_cast<uint32_t>(b);
                std::shuffle(bits.begin(), bits.end(), rng);
                bits.resize(qbits);
                std::vector<const uint64_t*> ptrs;
                for (uint32_t b : bits) ptrs.push_back(cols.column(b));
                const size_t nplanes = planesFor(qbits);
                // Sized for the padding lanes as well, which stay at 0 and are compared like the
                // rest.
                std::vector<uint64_t> expected(cols.words * 64, 0);
                for (size_t lane = 0; lane < m.count; ++lane) {
                    for (uint32_t b : bits) {
                        expected[lane] += bitOf(m.records.data() + lane * m.layout.recordWords + m.layout.idWords, b);
                    }
                }
                // A bound of 0 admits even the padding lanes, since their count 0 reaches it;
                // qbits + 1 is above the highest possible count, so it admits none.
                for (uint64_t least : std::vector<uint64_t>{0, 1, qbits / 2, qbits, qbits + 1}) {
                    // From the second vector on, as a tile after the first would be counted.
                    for (size_t firstVector : {size_t{0}, size_t{1}}) {
                        const size_t vectors = cols.vectors() - firstVector;
                        std::vector<uint64_t> planes(vectors * nplanes * kColumnVectorWords);
                        std::vector<uint64_t> admit(vectors * kColumnVectorWords);
                        // The word offset applies to the columns alone: planes and admit start at
                        // 0 for the first vector counted, so the check below adds firstVector back
                        // only when it looks up expected.
                        count(ptrs.data(), ptrs.size(), firstVector * kColumnVectorWords, vectors, least, nplanes,
                              planes.data(), admit.data());
                        for (size_t v = 0; v < vectors; ++v) {
                            for (size_t lane = 0; lane < kColumnLanes; ++lane) {
                                const uint64_t c = expected[(firstVector + v) * kColumnLanes + lane];
                                const uint64_t* vp = planes.data() + v * nplanes * kColumnVectorWords;
                                ASSERT_EQ(laneCount(vp, nplanes, lane), c)
                                    << isaName(isa) << " bits " << fpBits << " q " << qbits << " lane " << lane;
                                ASSERT_EQ(bitOf(admit.data() + v * kColumnVectorWords, lane), c >= least)
                                    << isaName(isa) << " q " << qbits << " least " << least << " lane " << lane;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
