// One fuzz input through the CFP codec: shared by the libFuzzer target and
// the corpus replay in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib.h"

/// Byte 0 picks the ID-area words (1 to 4) and byte 1 the fingerprint words
/// (1 to 32); the next bytes up to the first '|' are the ID, the rest the bit
/// string. Aborts on a broken invariant, so the fuzzer reports it.
inline int fuzzCodecOne(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int idWords = 1 + data[0] % 4;
    const int fpWords = 1 + data[1] % 32;
    const int cfpSize = idWords + fpWords + 1;
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t bar = rest.find('|');
    const std::string id = bar == std::string::npos ? std::string() : rest.substr(0, bar);
    std::string bits = bar == std::string::npos ? rest : rest.substr(bar + 1);

    // Guard words on both sides catch a write outside the record.
    const uint64_t guard = 0xA5A5A5A5A5A5A5A5ULL;
    std::vector<uint64_t> buffer(static_cast<size_t>(cfpSize) + 2, 0);
    buffer.front() = buffer.back() = guard;
    uint64_t* record = buffer.data() + 1;
    bool built = true;
    try {
        utils::BitStrToCompactFPArray(bits, id, record, idWords, cfpSize);
    } catch (const std::invalid_argument&) {
        built = false;
    }
    if (buffer.front() != guard || buffer.back() != guard) std::abort();
    if (built) {
        if (bits.size() > static_cast<size_t>(fpWords) * 64) std::abort();
        uint64_t count = 0;
        for (int w = idWords; w < idWords + fpWords; ++w) count += static_cast<uint64_t>(__builtin_popcountll(record[w]));
        if (count != record[cfpSize - 1]) std::abort();
        for (int maxLen : {0, 7, 15, 63, 1000}) {
            const std::string back = utils::getMolIdFromCompactFPArray(record, maxLen, idWords);
            if (back.size() > static_cast<size_t>(maxLen) || back.size() > static_cast<size_t>(idWords) * 8) std::abort();
            if (id.find('\0') == std::string::npos && back != id.substr(0, back.size())) std::abort();
        }
    }
    try {
        const std::vector<uint64_t> compact = utils::getCompactFingerPrintArray(bits);
        if (compact.size() != bits.size() / 64 + 1) std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
