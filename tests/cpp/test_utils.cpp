// CFP codec, compact arrays and the AND-popcount kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "popcnt.h"

namespace {
// Defaults: molIdMaxLength 15, fpSize 1024 -> 2 ID words, 16 fingerprint words.
constexpr int kIdWords = 2;
constexpr int kCfpSize = 19;

std::vector<uint64_t> encode(const std::string& bits, const std::string& id = "X") {
    std::vector<uint64_t> rec(kCfpSize, 0);
    utils::BitStrToCompactFPArray(bits, id, rec.data(), kIdWords, kCfpSize);
    return rec;
}
}  // namespace

TEST(Codec, ChunkConversionFollowsStoullRules) {
    struct Case {
        std::string chunk;
        uint64_t value;
    };
    const Case cases[] = {
        {"1" + std::string(63, '0'), 1ULL << 63},
        {"101", 5},
        {"10x1" + std::string(60, '1'), 2},  // digits before the first other character
        {"  \t11", 3},                       // leading white space
        {"+11", 3},
        {"-1", ~0ULL},  // minus negates modulo 2^64
        {std::string(64, '1'), ~0ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::parseBinaryChunk(c.chunk.data(), c.chunk.size()), c.value) << c.chunk;
    }
    for (std::string bad : {"x101", "", " ", "+", "-x", "2"}) {
        try {
            utils::parseBinaryChunk(bad.data(), bad.size());
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stoull");
        }
    }
}

TEST(Codec, RecordLayout) {
    // Most significant bit first; popcount in the last word.
    auto rec = encode("1" + std::string(63, '0'));
    EXPECT_EQ(rec[kIdWords], 1ULL << 63);
    EXPECT_EQ(rec[kCfpSize - 1], 1u);

    // A final chunk of 40 characters lands right-aligned in its word.
    const std::string last40 = "1" + std::string(38, '0') + "1";
    rec = encode(std::string(64, '0') + last40);
    EXPECT_EQ(rec[kIdWords], 0u);
    EXPECT_EQ(rec[kIdWords + 1], (1ULL << 39) | 1ULL);
    for (int w = kIdWords + 2; w < kCfpSize - 1; ++w) EXPECT_EQ(rec[w], 0u);
    EXPECT_EQ(rec[kCfpSize - 1], 2u);

    rec = encode("");
    for (int w = kIdWords; w < kCfpSize; ++w) EXPECT_EQ(rec[w], 0u);

    // A full 1024-bit string fills all 16 words.
    rec = encode(std::string(1024, '1'));
    EXPECT_EQ(rec[kCfpSize - 1], 1024u);
}

TEST(Codec, BitStringLongerThanRecordIsRefused) {
    std::vector<uint64_t> rec(kCfpSize + 4, 0xAB);
    rec.resize(kCfpSize);
    try {
        utils::BitStrToCompactFPArray(std::string(1025, '0'), "X", rec.data(), kIdWords, kCfpSize);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("1025"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("1024"), std::string::npos);
    }
}

TEST(Codec, IdStorageAndCutting) {
    struct Case {
        std::string id;
        int maxLen;
        int idWords;
        std::string readBack;
    };
    const Case cases[] = {
        {"ABCDEFGH", 15, 2, "ABCDEFGH"},
        {std::string(15, 'a'), 15, 2, std::string(15, 'a')},
        {std::string(16, 'a'), 15, 2, std::string(15, 'a')},
        {std::string(40, 'b'), 15, 2, std::string(15, 'b')},
        // molIdMaxLength 20 gives only 2 ID words: reading stays inside them.
        {std::string(20, 'c'), 20, 2, std::string(16, 'c')},
        {"", 15, 2, ""},
    };
    for (const auto& c : cases) {
        const int cfpSize = c.idWords + 16 + 1;
        std::vector<uint64_t> rec(cfpSize, 0);
        utils::BitStrToCompactFPArray(std::string(1024, '1'), c.id, rec.data(), c.idWords, cfpSize);
        EXPECT_EQ(utils::getMolIdFromCompactFPArray(rec.data(), c.maxLen, c.idWords), c.readBack) << c.id;
        EXPECT_EQ(rec[c.idWords], ~0ULL) << "the ID must not spill into the fingerprint";
    }
    // An 8-character ID is followed by zero bytes up to the end of the area.
    auto rec = encode(std::string(64, '0'), "ABCDEFGH");
    EXPECT_EQ(rec[1], 0u);
    EXPECT_EQ(std::memcmp(rec.data(), "ABCDEFGH", 8), 0);
}

TEST(Text, CutsEndOnCharacterBoundaries) {
    struct Case {
        std::string text;
        size_t max;
        std::string cut;
    };
    const std::string e = "\xC3\xA9";           // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";   // €, 3 bytes
    const Case cases[] = {
        {"ABCDEF", 4, "ABCD"},
        {"ABC", 15, "ABC"},
        {e + e + e, 3, e},           // the second é would be split
        {e + e, 4, e + e},
        {"A" + euro, 3, "A"},
        {"A" + euro, 2, "A"},
        {"\x80\x80\x80", 2, ""},  // nothing but continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(utils::cutOnCharBoundary(c.text, c.max), c.cut) << c.text;
}

TEST(Text, InvalidUtf8BytesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
        {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},   // a character cut short at the end
        {"\xFF\xFE" "A", fffd + fffd + "A"},
        {"\xC0\xAF", fffd + fffd},                // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},    // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {std::string("A\0B", 3), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::toValidUtf8(c.in), c.out) << c.in;
}

TEST(Codec, CompactFingerPrintArray) {
    struct Case {
        std::string bits;
        std::vector<uint64_t> words;
    };
    const Case cases[] = {
        {"", {0}},
        {std::string(64, '1'), {~0ULL, 64}},
        {std::string(100, '1'), {~0ULL, 100}},  // the partial chunk is replaced by the count
        {"0101", {2}},  // one word: the partial chunk gives way to the count
    };
    for (auto c : cases) {
        EXPECT_EQ(utils::getCompactFingerPrintArray(c.bits), c.words) << c.bits;
    }
    std::string bad = "z" + std::string(63, '1');
    EXPECT_THROW(utils::getCompactFingerPrintArray(bad), std::invalid_argument);
}

TEST(Kernel, AndPopcount) {
    std::vector<uint64_t> a(16), b(16);
    for (size_t i = 0; i < 16; ++i) {
        a[i] = 0xF0F0F0F0F0F0F0F0ULL >> i;
        b[i] = 0xFFFF0000FFFF0000ULL << i;
    }
    uint64_t expected = 0;
    for (size_t i = 0; i < 16; ++i) expected += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    for (size_t n : {0, 1, 3, 4, 5, 16}) {
        uint64_t e = 0;
        for (size_t i = 0; i < n; ++i) e += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
        EXPECT_EQ(bitwise_and_popcount(a.data(), b.data(), n), e) << n;
    }
    EXPECT_EQ(utils::bitwiseAndPopcount(a, b), static_cast<int>(expected));
    EXPECT_EQ(utils::bitwiseAndPopcount({}, {}), 0);
    EXPECT_EQ(utils::bitwiseAndPopcount(std::vector<uint64_t>(17, 1), std::vector<uint64_t>(17, 1)), -1);
    EXPECT_EQ(utils::bitwiseAndPopcount(std::vector<uint64_t>(8, 1), std::vector<uint64_t>(16, 1)), -1);
}

TEST(Clock, MonotonicMilliseconds) {
    const double a = utils::get_posix_clock_time();
    const double b = utils::get_posix_clock_time();
    EXPECT_GT(a, 0.0);
    EXPECT_GE(b, a);
}

TEST(IdRule, OneAnswerForEveryOperation) {
    // With the default layout search reports 15 bytes of an ID.
    const RecordLayout l = RecordLayout::forNewFile(15, 1024);
    const std::string e = "\xC3\xA9";  // é, 2 bytes
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string id;
        std::string problem;   // "" for an ID the table holds
        std::string record;    // what a record keeps
        std::string reported;  // what search reports
    };
    const Case cases[] = {
        {"CHEMBL25", "", "CHEMBL25", "CHEMBL25"},
        {std::string(15, 'a'), "", std::string(15, 'a'), std::string(15, 'a')},
        {"CHEMBL1234567890123", "", "CHEMBL123456789", "CHEMBL123456789"},
        {e + e + e + e + e + e + e + e, "", e + e + e + e + e + e + e, e + e + e + e + e + e + e},  // é 8 times: 16 bytes
        {"ab\xFF" "cd", "", "ab\xFF" "cd", "ab" + fffd + "cd"},                                       // not UTF-8
        {"ABCDEFGHIJKLMN\xFF\xFE", "", "ABCDEFGHIJKLMN\xFF", "ABCDEFGHIJKLMN" + fffd},
        {std::string("a\0b", 3), "contains a NUL character", "a", "a"},
        {std::string(63, 'x'), "", std::string(15, 'x'), std::string(15, 'x')},
        {std::string(64, 'x'), "has 64 bytes; the limit is 63", std::string(15, 'x'), std::string(15, 'x')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordLayout::idProblem(c.id), c.problem) << c.id;
        if (!c.problem.empty()) continue;
        EXPECT_EQ(l.recordId(c.id), c.record) << c.id;
        EXPECT_EQ(l.reportedId(c.id), c.reported) << c.id;
        // What a record of the ID holds reads back as its record ID...
        std::vector<uint64_t> record(l.recordWords, 0);
        std::memcpy(record.data(), l.recordId(c.id).data(), l.recordId(c.id).size());
        const std::string held = utils::getMolIdFromCompactFPArray(record.data(), l.idChars, static_cast<int>(l.idWords));
        EXPECT_TRUE(l.recordHolds(held, c.id)) << c.id;
        EXPECT_FALSE(l.recordHolds(held + "z", c.id)) << c.id;
        // ... and look-ups take the reported form for the ID, unless it is the ID itself.
        const std::vector<std::string> forms = l.reportedForms(c.id);
        const bool reportedElsewhere = c.reported != c.id;
        EXPECT_EQ(std::count(forms.begin(), forms.end(), c.reported), reportedElsewhere ? 1 : 0) << c.id;
        EXPECT_EQ(std::count(forms.begin(), forms.end(), c.id), 0) << c.id;
    }
    // Files from before IDs were cut on character boundaries hold the byte cut.
    const std::string old = (e + e + e + e + e + e + e + e).substr(0, 15);
    EXPECT_TRUE(l.recordHolds(old, e + e + e + e + e + e + e + e));
    const std::vector<std::string> forms = l.reportedForms(e + e + e + e + e + e + e + e);
    EXPECT_EQ(forms, (std::vector<std::string>{e + e + e + e + e + e + e, e + e + e + e + e + e + e + fffd}));
}

TEST(Messages, PrintedAtOnceOrCapturedByTheirThreadInOrder) {
    // Not captured: each line goes to its stream, ended.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    utils::message(utils::Stream::out, "PopCount: 3");
    utils::message(utils::Stream::err, "Warning: w");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PopCount: 3\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: w\n");
    utils::Stream stream = utils::Stream::err;
    std::string line;
    uint64_t done = 7;
    EXPECT_FALSE(utils::nextMessage(999, 0.0, stream, line, done));

    // Captures nest: a line goes to the thread's innermost capture; another
    // thread's lines print while this one captures.
    testing::internal::CaptureStdout();
    const uint64_t outer = utils::beginCapture();
    const uint64_t inner = utils::beginCapture();
    utils::message(utils::Stream::out, "one", 12);
    std::thread([] { utils::message(utils::Stream::out, "elsewhere"); }).join();
    utils::endCapture(inner);
    utils::message(utils::Stream::err, "two");
    utils::endCapture(outer);
    utils::message(utils::Stream::out, "three");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "elsewhere\nthree\n");
    ASSERT_TRUE(utils::nextMessage(inner, 0.0, stream, line, done));  // what was queued stays after the capture
    EXPECT_EQ(stream, utils::Stream::out);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(done, 12u);  // the count travels with its line
    EXPECT_FALSE(utils::nextMessage(inner, 0.0, stream, line, done));
    ASSERT_TRUE(utils::nextMessage(outer, 0.0, stream, line, done));
    EXPECT_EQ(stream, utils::Stream::err);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(utils::nextMessage(outer, 0.0, stream, line, done));
    utils::endCapture(outer);  // one end too many changes nothing
    testing::internal::CaptureStdout();
    utils::message(utils::Stream::out, "four");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "four\n");
}
