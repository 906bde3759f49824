// Replays the fuzzers' corpora (their findings included) on every test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/codec_target.h"
#include "../fuzz/database_target.h"

namespace {
/// The files of a corpus directory, in name order so a failure names the same input each run.
std::vector<std::filesystem::path> corpus(const char* name) {
    const std::filesystem::path dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/fuzz/corpus" / name;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(FuzzCorpus, CodecInputsKeepTheirInvariants) {
    size_t replayed = 0;
    for (const auto& path : corpus("codec")) {
        const std::string bytes = bytesOf(path);
        fuzzCodecOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}

// Each input damages a copy of a small database and runs every operation on
// it; a crash or a sanitizer report fails the run, and the input it came
// from is the last one named on standard error.
TEST(FuzzCorpus, DatabaseMutationsGiveErrorsNotCrashes) {
    size_t replayed = 0;
    for (const auto& path : corpus("database")) {
        std::fprintf(stderr, "database corpus: %s\n", path.filename().c_str());
        const std::string bytes = bytesOf(path);
        fuzzDatabaseOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    // The empty input is the file as korvane wrote it: every operation must succeed on it.
    fuzzDatabaseOne(nullptr, 0);
    EXPECT_GT(replayed, 0u);
}
