// Replays the codec fuzzer's corpus (its findings included) on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/codec_target.h"

TEST(FuzzCorpus, CodecInputsKeepTheirInvariants) {
    const std::filesystem::path dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/fuzz/corpus/codec";
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fuzzCodecOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}
