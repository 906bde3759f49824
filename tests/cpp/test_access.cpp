// The store's access seam: a busy store refuses other threads, close waits
// for running work, a store serving an engine refuses to reload, and long
// calls stop when the user asks. Locks are held by the test itself, so
// nothing depends on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "fpstore.h"
#include "searchEngine.h"

namespace {
// Sets `ones` consecutive characters to '1' starting at offset, so bits(10, 3) fills positions 3
// to 12. Nothing checks the range: offset + ones must stay within 1024.
std::string bits(int ones, int offset = 0) {
    std::string s(1024, '0');
    for (int k = 0; k < ones; ++k) s[static_cast<size_t>(offset + k)] = '1';
    return s;
}

// Fills one popcount bin per step of p, three molecules each; the default gives popcounts 10 to 14
// and 15 molecules. The local store is destroyed on return, before a caller opens the same path
// again.
std::string makeDatabase(const std::string& name, int bins = 5) {
    const std::string path = testing::TempDir() + name;
    FingerprintStore store(path, 15, "w", 1024, "", "", 0.5f, "memory", false);
    FingerprintStore::Molecules mols;
    for (int p = 0; p < bins; ++p) {
        // Shifting by 3 * k keeps the popcount but makes the fingerprints differ: bits(10, 0) and
        // bits(10, 3) share 7 of 13 bits.
        for (int k = 0; k < 3; ++k) mols.emplace_back("M" + std::to_string(p) + "_" + std::to_string(k), bits(10 + p, 3 * k), "C");
    }
    store.AppendFingerprints(mols);
    store.performInnerClusteringAndWrite();
    return path;
}

/// Holds an access to a store on its own thread until released.
class Holder {
public:
    // Returns only once the thread has its access, so a test can rely on the store being held from
    // the next line on. The thread uses the local promise by reference, another reason to wait
    // here.
    Holder(const StoreReader& store, FingerprintStore::Access::Kind kind) {
        std::promise<void> held;
        std::future<void> isHeld = held.get_future();
        _thread = std::thread([&store, kind, &held, this] {
            // Lives until the lambda ends, which is after _release has been fulfilled.
            FingerprintStore::Access access(store, kind);
            held.set_value();
            _release.get_future().wait();
        });
        isHeld.wait();
    }
    // May be called again, as the destructor does: after the join the thread is no longer
    // joinable, and a second set_value would throw. The join also means the access is gone when
    // this returns.
    void release() {
        if (_thread.joinable()) {
            _release.set_value();
            _thread.join();
        }
    }
    ~Holder() { release(); }

private:
    std::promise<void> _release;
    std::thread _thread;
};

// A close that has to wait fulfils this, once per test.
std::promise<void>* closeWaits = nullptr;
// Runs as the wait hook. Clearing the pointer makes further calls do nothing, since a promise can
// be fulfilled only once.
void noteCloseWaits() {
    if (closeWaits) closeWaits->set_value();
    closeWaits = nullptr;
}
}  // namespace

TEST(Access, BusyStoreRefusesWhatConflicts) {
    const std::string path = makeDatabase("busy.h5");
    FingerprintStore store(path, 15, "a", 1024, "", "", 0.5f, "memory", false);
    // True only for a runtime_error with exactly this message. False covers both a call that went
    // through and a runtime_error with another text; other exception types fail the test.
    auto busy = [&](auto call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == "The fingerprint store is busy in another thread";
        }
        return false;
    };
    auto read = [&] { store.getNumberOfMolecules(); };
    auto lookUp = [&] { store.getSmilesFromID("M1_0"); };
    auto append = [&] { store.AppendFingerprints({{"X", bits(3), "C"}}); };
    auto cluster = [&] { store.performInnerClusteringAndWrite(); };
    {
        Holder writer(store.reader(), FingerprintStore::Access::Kind::write);  // as a running clustering does
        EXPECT_TRUE(busy(read));
        EXPECT_TRUE(busy(lookUp));
        EXPECT_TRUE(busy(append));
        EXPECT_TRUE(busy(cluster));
    }
    {
        // A search hold is shared with other reads and still keeps out both calls that change the
        // store.
        Holder reader(store.reader(), FingerprintStore::Access::Kind::search);  // as a running search does
        EXPECT_FALSE(busy(read));
        EXPECT_FALSE(busy(lookUp));
        EXPECT_TRUE(busy(append));
        EXPECT_TRUE(busy(cluster));
    }
    EXPECT_FALSE(busy(append));
    // 15 molecules from makeDatabase plus the one append made after both holders were gone; the
    // two refused appends added nothing.
    EXPECT_EQ(store.getNumberOfMolecules(), 16u);
}

TEST(Access, CloseWaitsForRunningWork) {
    const std::string path = makeDatabase("closing.h5");
    for (auto kind : {FingerprintStore::Access::Kind::write, FingerprintStore::Access::Kind::search}) {
        FingerprintStore store(path, 15, "r", 1024, "", "", 0.5f, "memory", false);
        Holder running(store.reader(), kind);
        std::promise<void> waits;
        // Pointer and hook are set before the closing thread starts, so its wait cannot be missed.
        closeWaits = &waits;
        FingerprintStore::Access::setWaitHook(noteCloseWaits);
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            store.close();
            closed = true;
        });
        // close is blocked on the store (the bound only ends a broken run)
        ASSERT_EQ(waits.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Certain without a sleep: the hook has reported the wait, and the holder still has its
        // access.
        EXPECT_FALSE(closed);
        EXPECT_TRUE(store.isOpen());
        // Must come before the join, because the closer cannot finish while the holder keeps its
        // access.
        running.release();
        closer.join();
        EXPECT_TRUE(closed);
        EXPECT_FALSE(store.isOpen());
        // The hook is static and would otherwise carry over into later tests.
        FingerprintStore::Access::setWaitHook(nullptr);
    }
}

TEST(Access, EngineCloseWaitsForASearchHoldingTheStore) {
    const std::string path = makeDatabase("engine.h5");
    FPSearchEngine engine(path, "disk");
    Holder search(*engine.reader(), FingerprintStore::Access::Kind::search);
    std::promise<void> waits;
    closeWaits = &waits;
    FingerprintStore::Access::setWaitHook(noteCloseWaits);
    std::thread closer([&] { engine.close(); });
    ASSERT_EQ(waits.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    search.release();
    closer.join();
    FingerprintStore::Access::setWaitHook(nullptr);
    EXPECT_THROW(engine.search(bits(12), 0.5f, 5), std::runtime_error);
}

TEST(Access, StoreServingAnEngineRefusesToReloadOrFree) {
    const std::string path = makeDatabase("serving.h5");
    for (const char* mode : {"memory", "disk"}) {
        FPSearchEngine engine(path, mode);
        // bits(12) is exactly the fingerprint of M2_0, so there is a hit to compare with after the
        // refused calls.
        const auto before = engine.search(bits(12), 0.5f, 10);
        ASSERT_FALSE(before.empty());
        FingerprintStore view(engine.reader());  // what the engine's fp_store gives Python
        for (bool onlyClusterFPs : {true, false}) {
            EXPECT_THROW(view.loadDataInMemory(onlyClusterFPs), std::runtime_error) << mode;
        }
        EXPECT_THROW(view.freeMemory(), std::runtime_error) << mode;
        EXPECT_EQ(engine.search(bits(12), 0.5f, 10), before) << mode;
    }
}

namespace {
std::atomic<int> checksLeft{0};
// Counts down before comparing: with checksLeft at 2 the first two calls return false, the third
// and later ones true.
bool interruptAfterChecks() { return --checksLeft < 0; }
}  // namespace

TEST(Interrupt, ClusteringStopsBetweenBinsAndCarriesOnLater) {
    const std::string path = testing::TempDir() + "interrupt.h5";
    FingerprintStore store(path, 15, "w", 1024, "", "", 0.5f, "memory", false);
    FingerprintStore::Molecules mols;
    for (int p = 0; p < 5; ++p) mols.emplace_back("M" + std::to_string(p), bits(10 + p), "C");
    store.AppendFingerprints(mols);
    checksLeft = 2;  // two bins, then the user presses Ctrl-C
    utils::setInterruptCheck(interruptAfterChecks);
    EXPECT_THROW(store.performInnerClusteringAndWrite(), utils::Interrupted);
    utils::setInterruptCheck(nullptr);
    // Five bins of one record each, two of them done before the interrupt: the finished bins stay
    // clustered.
    EXPECT_EQ(store.countUnclusteredRecords(), 3u);
    store.performInnerClusteringAndWrite();
    EXPECT_EQ(store.countUnclusteredRecords(), 0u);
    store.close();
    FPSearchEngine engine(path, "memory");
    // Only M4 reaches 0.99; M3, with 13 of the 14 bits, scores about 0.93. It sits in a bin
    // clustered by the second call.
    EXPECT_EQ(engine.search(bits(14), 0.99f, 5).size(), 1u);
}

TEST(Interrupt, BatchSearchStops) {
    const std::string path = makeDatabase("batch.h5");
    FPSearchEngine engine(path, "memory");
    const std::vector<std::string> queries{bits(10), bits(11), bits(12), bits(13)};
    // With no checks left, the very first one already reports an interrupt.
    checksLeft = 0;
    utils::setInterruptCheck(interruptAfterChecks);
    EXPECT_THROW(engine.batchSearch(queries, 0.5f, 5), utils::Interrupted);
    utils::setInterruptCheck(nullptr);
    EXPECT_EQ(engine.batchSearch(queries, 0.5f, 5).size(), 4u);  // the engine is still usable
}
