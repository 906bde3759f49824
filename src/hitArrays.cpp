// Building hit arrays from the top-k walk and merging two of them.
#include "hitArrays.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

// Every query gets its own Part up front, so take() for one query never touches or resizes what
// another has collected.
HitArraysBuilder::HitArraysBuilder(size_t queries, size_t idWords, int maxIdLength)
    : _idWords(idWords), _maxIdLength(maxIdLength), _parts(queries) {}

// Stores the IDs back to back with their lengths beside them, since the common column width is
// known only once finish() has seen every query. A query number out of range throws
// std::out_of_range.
void HitArraysBuilder::take(size_t query, const TopHits& top, bool ordered) {
    Part& part = _parts.at(query);
    part.idSizes.reserve(top.size());
    part.scores.reserve(top.size());
    std::string scratch;
    auto keep = [&](const uint64_t* record, double score) {
        // scratch is handed out again for the next hit, so the returned view is copied at once and
        // not kept.
        const std::string_view id = reportedId(record, _idWords, _maxIdLength, scratch);
        part.idBytes.append(id);
        part.idSizes.push_back(static_cast<uint16_t>(id.size()));
        part.scores.push_back(score);
        part.longest = std::max(part.longest, id.size());
    };
    // mergeTopK refuses lists that are not best first, so hits meant for merging need the sorted
    // walk.
    if (ordered) {
        top.forEachSorted(keep);
    } else {
        top.forEachHeld(keep);
    }
}

// First sums the hit counts into offsets and finds the longest ID, then fills the arrays. Queries
// with 2, 0 and 3 hits get the offsets 0, 2, 2, 5. The builder is left with no queries.
HitArrays HitArraysBuilder::finish() {
    HitArrays out;
    out.offsets.assign(_parts.size() + 1, 0);
    for (size_t i = 0; i < _parts.size(); ++i) {
        out.offsets[i + 1] = out.offsets[i] + static_cast<int64_t>(_parts[i].scores.size());
        out.idWidth = std::max(out.idWidth, _parts[i].longest);
    }
    const size_t rows = static_cast<size_t>(out.offsets.back());
    // NUL bytes pad the shorter IDs; one of full width has no NUL at all. With width 7, row 2
    // starts at byte 14.
    out.ids.assign(rows * out.idWidth, '\0');
    out.scores.resize(rows);
    for (size_t i = 0; i < _parts.size(); ++i) {
        Part part = std::move(_parts[i]);  // freed at the end of this pass
        const size_t first = static_cast<size_t>(out.offsets[i]);
        const char* id = part.idBytes.data();
        for (size_t h = 0; h < part.scores.size(); ++h) {
            // id advances by the real length while the target advances by the full width.
            std::memcpy(out.ids.data() + (first + h) * out.idWidth, id, part.idSizes[h]);
            id += part.idSizes[h];
        }
        std::copy(part.scores.begin(), part.scores.end(), out.scores.begin() + static_cast<std::ptrdiff_t>(first));
    }
    _parts.clear();
    return out;
}

namespace {
/// Row r's ID: its bytes before the first NUL.
template <typename Score>
std::string_view idOf(const HitArraysView<Score>& v, size_t r) {
    const char* p = v.ids + r * v.idWidth;
    // In a column of width 4, "AB" followed by two NULs has length 2, and "ABCD", without a NUL,
    // falls back to the width.
    const void* nul = std::memchr(p, 0, v.idWidth);
    return {p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : v.idWidth};
}

/// Row x of a ranks before (or with) row y of b: a higher score, or the same
/// score and an ID that is not greater. (string_view compares unsigned bytes.)
template <typename Score>
bool notAfter(const HitArraysView<Score>& a, size_t x, const HitArraysView<Score>& b, size_t y) {
    // Scores are compared exactly, without a tolerance. A full tie of score and ID counts as true,
    // so the merge takes the row of a first.
    if (a.scores[x] != b.scores[y]) return a.scores[x] > b.scores[y];
    return idOf(a, x).compare(idOf(b, y)) <= 0;
}

// Runs before the merge reads any hit, because the merge indexes by these offsets and relies on
// the order. offsets needs queries + 1 entries, even for no queries.
template <typename Score>
void check(const HitArraysView<Score>& v, const char* name) {
    const std::string who(name);
    if (v.rows > 0 && v.idWidth == 0) throw std::invalid_argument(who + ": IDs of width 0 cannot hold hits");
    if (v.offsets[0] != 0) throw std::invalid_argument(who + ": offsets must start at 0");
    for (size_t i = 0; i < v.queries; ++i) {
        const int64_t from = v.offsets[i], to = v.offsets[i + 1];
        // Checked before the hits are visited, so that no row outside the arrays is read.
        if (to < from || static_cast<uint64_t>(to) > v.rows) {
            throw std::invalid_argument(who + ": offsets must rise from 0 to the number of hits (" +
                                        std::to_string(v.rows) + "); query " + std::to_string(i) + " has " +
                                        std::to_string(from) + " to " + std::to_string(to));
        }
        for (size_t r = static_cast<size_t>(from); r < static_cast<size_t>(to); ++r) {
            // Comparisons with NaN are false, which would make the order check meaningless;
            // testing here first means both rows given to notAfter have real scores.
            if (std::isnan(static_cast<double>(v.scores[r]))) {
                throw std::invalid_argument(who + ": hit " + std::to_string(r) + " has the score NaN");
            }
            // Only neighbours within one query are compared; the order starts afresh with the next
            // query.
            if (r > static_cast<size_t>(from) && !notAfter(v, r - 1, v, r)) {
                throw std::invalid_argument(who + ": the hits of query " + std::to_string(i) +
                                            " are not best first (by falling score, equal scores by ID)");
            }
        }
    }
    // Hits after the last offset would belong to no query.
    if (static_cast<uint64_t>(v.offsets[v.queries]) != v.rows) {
        throw std::invalid_argument(who + ": the last offset is " + std::to_string(v.offsets[v.queries]) +
                                    ", not the number of hits (" + std::to_string(v.rows) + ")");
    }
}
}  // namespace

// Merges query by query and keeps at most k hits for each. IDs are not matched between the inputs,
// so one that occurs in both can appear twice.
template <typename Score>
HitArrays mergeTopK(const HitArraysView<Score>& a, const HitArraysView<Score>& b, int64_t k) {
    check(a, "a");
    check(b, "b");
    if (a.queries != b.queries) {
        throw std::invalid_argument("a answers " + std::to_string(a.queries) + " queries and b " +
                                    std::to_string(b.queries) + "; both must answer the same queries");
    }
    // A k of 0 or less keeps nothing: every offset is 0 and the arrays are empty.
    const size_t keep = k > 0 ? static_cast<size_t>(k) : 0;
    // The k best of two best-first lists are a head of each: one pass finds
    // how many of each, a second copies them.
    std::vector<size_t> fromA(a.queries), fromB(a.queries);
    HitArrays out;
    out.offsets.assign(a.queries + 1, 0);
    for (size_t i = 0; i < a.queries; ++i) {
        size_t x = static_cast<size_t>(a.offsets[i]), y = static_cast<size_t>(b.offsets[i]);
        const size_t xEnd = static_cast<size_t>(a.offsets[i + 1]), yEnd = static_cast<size_t>(b.offsets[i + 1]);
        // With k = 3, scores 0.9 and 0.5 in a, and 0.8 and 0.7 in b, this takes 0.9, 0.8 and 0.7,
        // so fromA is 1 and fromB is 2.
        for (size_t taken = 0; taken < keep && (x < xEnd || y < yEnd); ++taken) {
            if (y == yEnd || (x < xEnd && notAfter(a, x, b, y))) {
                // Only kept IDs count, so the result can be narrower than either input.
                out.idWidth = std::max(out.idWidth, idOf(a, x++).size());
            } else {
                out.idWidth = std::max(out.idWidth, idOf(b, y++).size());
            }
        }
        fromA[i] = x - static_cast<size_t>(a.offsets[i]);
        fromB[i] = y - static_cast<size_t>(b.offsets[i]);
        out.offsets[i + 1] = out.offsets[i] + static_cast<int64_t>(fromA[i] + fromB[i]);
    }
    const size_t rows = static_cast<size_t>(out.offsets.back());
    out.ids.assign(rows * out.idWidth, '\0');
    out.scores.resize(rows);
    size_t r = 0;
    auto put = [&](const HitArraysView<Score>& v, size_t row) {
        const std::string_view id = idOf(v, row);
        std::memcpy(out.ids.data() + r * out.idWidth, id.data(), id.size());
        out.scores[r++] = static_cast<double>(v.scores[row]);
    };
    for (size_t i = 0; i < a.queries; ++i) {
        size_t x = static_cast<size_t>(a.offsets[i]), y = static_cast<size_t>(b.offsets[i]);
        const size_t xEnd = x + fromA[i], yEnd = y + fromB[i];
        // Repeats the choice of the first pass within the heads it counted; both must use the same
        // comparison, or the copied rows would not match the counts.
        while (x < xEnd || y < yEnd) {
            if (y == yEnd || (x < xEnd && notAfter(a, x, b, y))) {
                put(a, x++);
            } else {
                put(b, y++);
            }
        }
    }
    return out;
}

// Inputs may hold float or double scores; the merged scores are double either way.
template HitArrays mergeTopK<float>(const HitArraysView<float>&, const HitArraysView<float>&, int64_t);
template HitArrays mergeTopK<double>(const HitArraysView<double>&, const HitArraysView<double>&, int64_t);
