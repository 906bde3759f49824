// The whole cycle (create, append, cluster, search, update, close) repeated:
// under the sanitizer build, LeakSanitizer fails the run on any leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <string>

#include "fpstore.h"
#include "searchEngine.h"

namespace {
// The seed fixes the result, so each run tests the same molecules. Molecule i starts from scaffold
// i % 6 and has 12 drawn positions flipped, so two molecules of one scaffold differ in at most 24
// of 1024 positions and the clustering has near neighbours to group.
FingerprintStore::Molecules randomMolecules(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> scaffolds(6);
    for (auto& s : scaffolds) {
        s.assign(1024, '0');
        // Draws may repeat, so a scaffold has at most 90 ones, not exactly 90.
        for (int k = 0; k < 90; ++k) s[rng() % 1024] = '1';
    }
    FingerprintStore::Molecules mols;
    for (size_t i = 0; i < n; ++i) {
        std::string bits = scaffolds[i % scaffolds.size()];
        for (int k = 0; k < 12; ++k) {
            char& c = bits[rng() % 1024];
            // A position drawn twice flips back, so 12 is the upper limit of the change.
            c = c == '1' ? '0' : '1';
        }
        mols.emplace_back("M" + std::to_string(i), bits, "C" + std::to_string(i));
    }
    return mols;
}
}  // namespace

TEST(Lifecycle, RepeatedCycleReleasesEverything) {
    const std::string path = ::testing::TempDir() + "korvane_lifecycle.h5";
    const auto mols = randomMolecules(800, 5);
    for (int round = 0; round < 6; ++round) {
        // With the last constructor argument true in rounds 0 and 3 only, rounds 0 to 3 pair both
        // of its values with both storage modes.
        const bool disk = round % 2 == 1;
        {
            FingerprintStore store(path, 15, "w", 1024, "{}", "", 0.6f, disk ? "disk" : "memory", round % 3 == 0);
            store.AppendFingerprints(mols);
            store.performInnerClusteringAndWrite();
            EXPECT_EQ(store.getSmilesFromID("M7"), "C7");
            // One ID that is already stored and one that is new, the latter carrying the
            // fingerprint of M4.
            store.updateFingerprints({mols[3], {"NEW", std::get<1>(mols[4]), "N"}});
            // The destructor still runs at the end of this scope, so it has to cope with a store
            // already closed.
            store.close();
        }
        FPSearchEngine engine(path, disk ? "disk" : "memory");
        // The query is the stored fingerprint of M10, hence the perfect score expected of the
        // first hit.
        const auto hits = engine.search(std::get<1>(mols[10]), 0.5f, 20);
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(std::get<1>(hits[0]), 1.0f);
        const auto batch = engine.batchSearch({std::get<1>(mols[1]), std::get<1>(mols[2])}, 0.6f, 5);
        EXPECT_EQ(batch.size(), 2u);
        if (round % 2 == 0) engine.close();  // the other rounds leave it to the destructor
    }
    std::remove(path.c_str());
}

TEST(Lifecycle, FailedOpeningsReleaseEverything) {
    const std::string path = ::testing::TempDir() + "korvane_failed.h5";
    {
        FingerprintStore store(path, 15, "w", 1024, "", "", 0.5f, "memory", false);
    }
    // An object whose constructor throws gets no destructor call, so whatever it had opened by
    // then must be released by its already built members. Repeating the failure exercises that
    // path several times.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(FPSearchEngine(path, "memory"), std::runtime_error);  // nothing appended
        EXPECT_THROW(FingerprintStore(path, 15, "a", 1024, "", "", 0.5f, "gpu", false), std::runtime_error);
    }
    std::remove(path.c_str());
}

TEST(Lifecycle, SerialisedHdf5AccessFromManyThreads) {
    // The path taken with an HDF5 build that is not thread-safe: every HDF5
    // call goes through one process-wide lock.
    utils::H5Guard::setAlwaysLock(true);
    const std::string path = ::testing::TempDir() + "korvane_threads.h5";
    const std::string other = ::testing::TempDir() + "korvane_threads_other.h5";
    const auto mols = randomMolecules(1500, 9);
    {
        FingerprintStore store(path, 15, "w", 1024, "", "", 0.6f, "memory", false);
        store.AppendFingerprints(mols);
        store.performInnerClusteringAndWrite();
    }
    FPSearchEngine disk(path, "disk");
    std::vector<FPSearchEngine::Hits> expected;
    // Reference answers are taken before any thread starts; the highest index used is 7 * 37 =
    // 259, well within the 1500 molecules.
    for (int q = 0; q < 8; ++q) expected.push_back(disk.search(std::get<1>(mols[q * 37]), 0.5f, 25));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Writes a second file while the other threads search the first, so reads and writes compete
    // for the lock.
    threads.emplace_back([&] {
        FingerprintStore store(other, 15, "w", 1024, "", "", 0.7f, "disk", true);
        store.AppendFingerprints(mols);
        store.performInnerClusteringAndWrite();
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (int q = 0; q < 8; ++q) {
                    // The offset t has the threads ask different queries at the same step: thread
                    // 3 at q = 6 asks query (6 + 3) % 8 = 1.
                    auto hits = disk.search(std::get<1>(mols[((q + t) % 8) * 37]), 0.5f, 25);
                    // A copy, because the sort below would otherwise modify a list the threads
                    // share.
                    auto want = expected[(q + t) % 8];
                    std::sort(hits.begin(), hits.end());
                    std::sort(want.begin(), want.end());
                    if (hits != want) ++mismatches;
                }
            }
        });
    }
    // The threads hold references to locals of this test, and the lock setting must not change
    // while they run.
    for (auto& th : threads) th.join();
    // The setting is static and would otherwise carry over into later tests of this process.
    utils::H5Guard::setAlwaysLock(false);
    EXPECT_EQ(mismatches.load(), 0);
    std::remove(path.c_str());
    std::remove(other.c_str());
}
