// The column index of a popcount bin: one bitmap per fingerprint bit over the
// bin's members, so that a query's common-bit count with every member is the
// sum of its own on-bit columns, about |q| / fpBits of the bytes a scan reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib.h"
#include "popcnt.h"

/// Members are counted 512 at a time: one vector of eight words per column.
constexpr size_t kColumnLanes = 512;
constexpr size_t kColumnVectorWords = kColumnLanes / 64;

/// Words of each column of count members: whole vectors.
inline size_t wordsPerColumn(size_t count) { return (count + kColumnLanes - 1) / kColumnLanes * kColumnVectorWords; }

/// A bin's members as columns. Column j holds bit j of every member's
/// fingerprint (bit j % 64 of fingerprint word j / 64), member m at bit m % 64
/// of word m / 64; members are in the order of the bin's member array and the
/// lanes past the last member are zero.
struct BinColumns {
    size_t members = 0;
    size_t fpBits = 0;
    /// Words per column: the members rounded up to whole vectors.
    size_t words = 0;
    /// fpBits columns, column j at words j * words ...
    FreeArray<uint64_t> bits;

    const uint64_t* column(size_t j) const { return bits.get() + j * words; }
    size_t vectors() const { return words / kColumnVectorWords; }
    size_t bytes() const;
};

/// The columns of count member records (fpWords fingerprint words from word
/// off of each record of recordWords words). Throws std::bad_alloc.
BinColumns buildColumns(const uint64_t* records, size_t count, const RecordLayout& layout);

/// The columns of a query: the positions of its on bits, in fingerprint order.
std::vector<uint32_t> queryColumns(const uint64_t* fp, size_t fpWords);

/// How many bit planes a count of up to n needs (at least one).
inline size_t planesFor(size_t n) {
    size_t planes = 1;
    while ((n >> planes) != 0) ++planes;
    return planes;
}

/// The most planes a count has (fingerprints of up to 2^19 bits).
constexpr size_t kMaxPlanes = 20;

/// Counts, for `vectors` vectors of members from column word `from` on, how
/// many of the ncols columns cols[0..ncols) each member has a bit in (its
/// common bits with the query), bit-sliced: plane k of vector v is the eight
/// words at planes + (v * nplanes + k) * 8, bit k of every member's count.
/// admit + v * 8 marks the members whose count is at least least. nplanes is
/// planesFor(ncols) (at most kMaxPlanes).
using ColumnCountFn = void (*)(const uint64_t* const* cols, size_t ncols, size_t from, size_t vectors,
                               uint64_t least, size_t nplanes, uint64_t* planes, uint64_t* admit);

/// The count of member lane (0 .. 511) of one vector's planes.
inline uint64_t laneCount(const uint64_t* vectorPlanes, size_t nplanes, size_t lane) {
    const size_t word = lane / 64, bit = lane % 64;
    uint64_t c = 0;
    for (size_t k = 0; k < nplanes; ++k) c |= ((vectorPlanes[k * kColumnVectorWords + word] >> bit) & 1u) << k;
    return c;
}

/// The counting kernel that both `widest` and the processor allow.
ColumnCountFn selectColumnKernel(KernelIsa widest);
inline ColumnCountFn selectColumnKernel() { return selectColumnKernel(requestedKernelIsa()); }

// ---- the columns a file keeps ---------------------------------------------
//
// A file keeps each bin's columns in segments of kSegmentMembers members; a
// column of a segment is kept as its bitmap or, where that is smaller, as the
// ascending positions of its set bits within the segment (16-bit): most
// fingerprint bits are rare, so this takes about 40 % of the bitmaps' bytes.

constexpr size_t kSegmentMembers = 65536;

/// How many segments a bin of members members has.
inline size_t segmentsOf(size_t members) { return (members + kSegmentMembers - 1) / kSegmentMembers; }

/// The members of segment s of a bin of members members.
inline size_t segmentMembers(size_t members, size_t s) {
    const size_t first = s * kSegmentMembers;
    return members > first ? std::min(kSegmentMembers, members - first) : 0;
}

/// Words of each column bitmap of segment s; a segment's columns begin
/// s * kSegmentMembers / 64 words into the bin's.
inline size_t segmentWords(size_t members, size_t s) { return wordsPerColumn(segmentMembers(members, s)); }

/// One column of one segment as a file keeps it.
struct ColumnEntry {
    uint64_t offset;  // into the words (bitmap) or the positions (list)
    uint64_t count;   // set bits
    bool bitmap;
};

/// A bin's columns in the file's form. index holds two words per segment and
/// column, segment by segment: the offset, then the count with bit 63 set
/// for a bitmap.
struct FileColumns {
    std::vector<uint64_t> index;
    std::vector<uint64_t> words;
    std::vector<uint16_t> positions;

    static constexpr uint64_t kBitmapFlag = uint64_t{1} << 63;
    static ColumnEntry entry(const uint64_t* index, size_t segment, size_t column, size_t fpBits) {
        const uint64_t* e = index + 2 * (segment * fpBits + column);
        return {e[0], e[1] & ~kBitmapFlag, (e[1] & kBitmapFlag) != 0};
    }
};

/// The file's form of a bin's columns.
FileColumns fileColumns(const BinColumns& columns);

/// A bin's columns as a file keeps them, held by a reader serving searches
/// from disk: the index, checked, and the lengths of the data it points into.
struct StoredColumns {
    size_t members = 0;
    size_t fpBits = 0;
    std::vector<uint64_t> index;
    uint64_t wordCount = 0;
    uint64_t positionCount = 0;

    /// Words per column once read, as BinColumns::words.
    size_t words() const { return wordsPerColumn(members); }
    size_t vectors() const { return words() / kColumnVectorWords; }
    ColumnEntry entry(size_t segment, size_t column) const {
        return FileColumns::entry(index.data(), segment, column, fpBits);
    }
};
