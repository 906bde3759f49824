// Every scoring-kernel variant against plain loops (AND-popcount of a pair and
// of a block, block scoring, the clustering's first match) at each
// instruction level this processor runs, and the KORVANE_ISA switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "popcnt.h"

namespace {
bool processorHasAvx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}

const char* isaName(KernelIsa isa) { return isa == KernelIsa::scalar ? "scalar" : "avx512"; }
}  // namespace

void PrintTo(KernelIsa isa, std::ostream* os) { *os << isaName(isa); }

namespace {

struct Width {
    size_t words;
    const char* avx512Name;  // the variant chosen when AVX-512 is allowed and present
    const char* scalarName;
};
// 16 and 32 words have variants of their own; 8 and 7 take the generic one
// (7 is not a multiple of its four-way unrolling).
const Width kWidths[] = {
    {16, "avx512-1024", "popcnt-1024"}, {32, "avx512-2048", "popcnt-2048"}, {8, "popcnt", "popcnt"},
    {7, "popcnt", "popcnt"},
};

uint64_t loopAndPop(const uint64_t* a, const uint64_t* b, size_t n) {
    uint64_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        for (unsigned bit = 0; bit < 64; ++bit) c += ((a[i] & b[i]) >> bit) & 1u;
    }
    return c;
}

float loopScore(uint64_t c, uint64_t a, uint64_t b) { return static_cast<float>(c) * (1.0f / (a + b - c)); }

bool loopClusterMatch(uint64_t c, uint64_t rpop, uint64_t fpop, float t) {
    return static_cast<float>(c) >= static_cast<float>(rpop + fpop - c) * t;
}

/// words random words, each bit set with probability 2^-sparsity.
std::vector<uint64_t> randomFp(std::mt19937_64& rng, size_t words, int sparsity) {
    std::vector<uint64_t> fp(words);
    for (auto& w : fp) {
        w = rng();
        for (int k = 1; k < sparsity; ++k) w &= rng();
    }
    return fp;
}

void flipBits(std::mt19937_64& rng, std::vector<uint64_t>& fp, int flips) {
    for (int k = 0; k < flips; ++k) {
        const uint64_t bit = rng() % (64 * fp.size());
        fp[bit / 64] ^= uint64_t{1} << (bit % 64);
    }
}

/// Records laid out as the store keeps them: ID words (filled with noise that
/// must not count), fingerprint words, popcount word.
struct Records {
    static constexpr size_t kIdWords = 2;  // 15-character IDs
    size_t words, cfpSize, count;
    std::vector<uint64_t> data;

    Records(size_t words_, size_t count_) : words(words_), cfpSize(kIdWords + words_ + 1), count(count_) {
        data.resize(cfpSize * count);
    }
    uint64_t* fp(size_t r) { return data.data() + r * cfpSize + kIdWords; }
    uint64_t pop(size_t r) const { return data[r * cfpSize + kIdWords + words]; }
    void set(std::mt19937_64& rng, size_t r, const std::vector<uint64_t>& fpWords) {
        uint64_t* rec = data.data() + r * cfpSize;
        for (size_t i = 0; i < kIdWords; ++i) rec[i] = rng();
        std::copy(fpWords.begin(), fpWords.end(), rec + kIdWords);
        rec[kIdWords + words] = loopAndPop(fpWords.data(), fpWords.data(), words);
    }
};

/// A query and 60 records: near copies of the query, empty records, an exact
/// copy and random records of falling density, so scores spread over [0, 1].
struct ScoringData {
    static constexpr size_t kCount = 60;
    std::vector<uint64_t> query;
    uint64_t qpop;
    Records recs;

    explicit ScoringData(size_t words) : recs(words, kCount) {
        std::mt19937_64 rng(0x6b6f7276 + words);
        query = randomFp(rng, words, 2);
        qpop = loopAndPop(query.data(), query.data(), words);
        for (size_t r = 0; r < kCount; ++r) {
            std::vector<uint64_t> fp;
            if (r == 7) {
                fp = query;
            } else if (r % 5 == 0) {
                fp = query;
                flipBits(rng, fp, static_cast<int>(r % 11) + 1);
            } else if (r % 5 == 1) {
                fp.assign(words, 0);
            } else {
                fp = randomFp(rng, words, static_cast<int>(r % 5) - 1);
            }
            recs.set(rng, r, fp);
        }
    }
};

/// Rows: instruction levels. Each test loops over kWidths.
class Kernels : public ::testing::TestWithParam<KernelIsa> {
protected:
    void SetUp() override {
        if (GetParam() == KernelIsa::avx512 && !processorHasAvx512()) {
            GTEST_SKIP() << "this processor lacks AVX-512F or VPOPCNTDQ";
        }
    }
    static const char* variant(const Width& w) {
        return GetParam() == KernelIsa::avx512 ? w.avx512Name : w.scalarName;
    }
    static std::string context(const Width& w) {
        return std::string(isaName(GetParam())) + ", " + std::to_string(w.words) + " words";
    }
};

TEST_P(Kernels, AndPopCountsCommonBits) {
    for (const Width& w : kWidths) {
        const SearchKernels k = selectSearchKernels(w.words, GetParam());
        // Otherwise this row would quietly test another level's variant.
        ASSERT_STREQ(k.name, variant(w)) << context(w);
        ScoringData d(w.words);
        for (size_t i = 0; i < ScoringData::kCount; i += 3) {
            for (size_t j = 0; j < ScoringData::kCount; j += 4) {
                EXPECT_EQ(k.andPop(d.recs.fp(i), d.recs.fp(j), w.words),
                          loopAndPop(d.recs.fp(i), d.recs.fp(j), w.words))
                    << context(w) << ", records " << i << " and " << j;
            }
            EXPECT_EQ(k.andPop(d.recs.fp(i), d.query.data(), w.words),
                      loopAndPop(d.recs.fp(i), d.query.data(), w.words))
                << context(w) << ", record " << i << " and the query";
        }
    }
}

TEST_P(Kernels, AndPopBlockCountsEachRecordAgainstTheQuery) {
    constexpr size_t n = ScoringData::kCount;
    struct Case {
        size_t first, count, every;  // records first, first + every, ... (count of them)
    };
    // Every record, a run shorter than the prefetch distance, every third
    // record (as a bin's sample is judged), none.
    const Case cases[] = {{0, n, 1}, {5, 3, 1}, {1, n / 3, 3}, {0, 0, 1}};
    for (const Width& w : kWidths) {
        const SearchKernels k = selectSearchKernels(w.words, GetParam());
        ASSERT_STREQ(k.name, variant(w)) << context(w);
        ScoringData d(w.words);
        for (const Case& bc : cases) {
            std::vector<uint64_t> want(bc.count), got(bc.count + 1, 12345);  // one past the end stays
            for (size_t i = 0; i < bc.count; ++i) {
                want[i] = loopAndPop(d.recs.fp(bc.first + i * bc.every), d.query.data(), w.words);
            }
            k.andPopBlock(d.recs.fp(bc.first), bc.count, bc.every * d.recs.cfpSize, d.query.data(), w.words,
                          got.data());
            EXPECT_EQ(got.back(), 12345u) << context(w) << ": written past the block";
            got.pop_back();
            EXPECT_EQ(got, want) << context(w) << ", records from " << bc.first << " every " << bc.every;
        }
    }
}

TEST_P(Kernels, ScoreBlockKeepsWhatReachesTheThreshold) {
    constexpr size_t n = ScoringData::kCount;
    struct Case {
        size_t first, count;  // the block scored
        float threshold;
        bool mixed;         // keeps some records and drops others
        int limitsOf = -1;  // else that record's exact score is the threshold
    };
    const Case cases[] = {
        {0, n, 0.0f, false}, {0, n, 0.2f, true},  {0, n, 0.6f, true},   {0, n, 0.99f, true},
        {3, 50, 0.3f, true}, {9, 0, 0.0f, false}, {0, n, 0.0f, true, 10},
    };
    for (const Width& w : kWidths) {
        const SearchKernels k = selectSearchKernels(w.words, GetParam());
        ASSERT_STREQ(k.name, variant(w)) << context(w);
        ScoringData d(w.words);
        std::vector<float> table(2 * 64 * w.words + 2, 0.0f);
        for (size_t u = 1; u < table.size(); ++u) table[u] = 1.0f / static_cast<float>(u);
        for (Case sc : cases) {
            if (sc.limitsOf >= 0) {  // a record exactly at the threshold is kept
                const uint64_t c = loopAndPop(d.recs.fp(sc.limitsOf), d.query.data(), w.words);
                sc.threshold = loopScore(c, d.recs.pop(sc.limitsOf), d.qpop);
            }
            const std::string ctx = context(w) + ", records " + std::to_string(sc.first) + "+" +
                                    std::to_string(sc.count) + ", threshold " + std::to_string(sc.threshold);
            std::vector<uint32_t> wantPos;
            std::vector<float> wantScore;
            for (size_t r = 0; r < sc.count; ++r) {
                const uint64_t c = loopAndPop(d.recs.fp(sc.first + r), d.query.data(), w.words);
                const float s = loopScore(c, d.recs.pop(sc.first + r), d.qpop);
                if (s >= sc.threshold) {
                    wantPos.push_back(static_cast<uint32_t>(r));
                    wantScore.push_back(s);
                }
            }
            if (sc.mixed) {
                ASSERT_GT(wantPos.size(), 0u) << ctx << ": the data should keep some records";
                ASSERT_LT(wantPos.size(), sc.count) << ctx << ": the data should drop some records";
            }
            const ScoreArgs args{d.recs.cfpSize, Records::kIdWords, w.words, Records::kIdWords + w.words,
                                 d.query.data(), d.qpop, table.data(), sc.threshold};
            std::vector<uint32_t> pos(n);
            std::vector<float> score(n);
            const size_t kept =
                k.scoreBlock(d.recs.data.data() + sc.first * d.recs.cfpSize, sc.count, args, pos.data(), score.data());
            ASSERT_EQ(kept, wantPos.size()) << ctx;
            pos.resize(kept);
            score.resize(kept);
            EXPECT_EQ(pos, wantPos) << ctx;
            EXPECT_EQ(score, wantScore) << ctx;  // exact: the same single-precision product
        }
    }
}

TEST_P(Kernels, FirstMatchFindsTheFirstClusterInReach) {
    // Cluster fingerprints packed as the clustering packs them: the
    // fingerprint words, then the popcount word. Cluster 30 copies 20.
    constexpr size_t clusters = 40;
    enum class Edge { none, at, above };  // t set to f's exact similarity to its source, or just above it
    struct Case {
        const char* what;
        int source;  // the cluster f derives from; -1: unrelated random bits
        int flips;
        size_t first, count;  // the clusters searched
        float t;
        long expected;
        Edge edge = Edge::none;
    };
    const Case cases[] = {
        {"copy of cluster 9", 9, 0, 0, clusters, 0.9f, 9},
        {"near copy of cluster 9", 9, 3, 0, clusters, 0.6f, 9},
        {"copy of cluster 9 beyond count", 9, 0, 0, 9, 0.9f, -1},
        {"copy of the first cluster", 0, 0, 0, clusters, 0.9f, 0},
        {"anything at threshold 0", 9, 3, 0, clusters, 0.0f, 0},
        {"unrelated", -1, 0, 0, clusters, 0.5f, -1},
        {"copy of cluster 20, searched from 21", 20, 0, 21, clusters - 21, 0.9f, 9},
        {"no clusters", 9, 0, 0, 0, 0.0f, -1},
        {"near copy of cluster 9 at its similarity", 9, 5, 0, clusters, 0.0f, 9, Edge::at},
        {"near copy of cluster 9 just above its similarity", 9, 5, 0, clusters, 0.0f, -1, Edge::above},
    };
    for (const Width& w : kWidths) {
        const SearchKernels k = selectSearchKernels(w.words, GetParam());
        ASSERT_STREQ(k.name, variant(w)) << context(w);
        std::mt19937_64 rng(0x636c7573 + w.words);
        const size_t stride = w.words + 1;
        std::vector<std::vector<uint64_t>> clusterFps;
        std::vector<uint64_t> packed(clusters * stride);
        for (size_t c = 0; c < clusters; ++c) {
            clusterFps.push_back(c == 30 ? clusterFps[20] : randomFp(rng, w.words, 3));
            std::copy(clusterFps[c].begin(), clusterFps[c].end(), packed.begin() + c * stride);
            packed[c * stride + w.words] = loopAndPop(clusterFps[c].data(), clusterFps[c].data(), w.words);
        }
        for (Case mc : cases) {
            const std::string ctx = context(w) + ", " + mc.what;
            std::vector<uint64_t> f = mc.source < 0 ? randomFp(rng, w.words, 3) : clusterFps[mc.source];
            flipBits(rng, f, mc.flips);
            const uint64_t fpop = loopAndPop(f.data(), f.data(), w.words);
            if (mc.edge != Edge::none) {
                // The largest t that still matches the source; one step up stops matching.
                const std::vector<uint64_t>& src = clusterFps[mc.source];
                const uint64_t c = loopAndPop(src.data(), f.data(), w.words);
                const uint64_t rpop = loopAndPop(src.data(), src.data(), w.words);
                float t = static_cast<float>(c) / static_cast<float>(rpop + fpop - c);
                while (!loopClusterMatch(c, rpop, fpop, t)) t = std::nextafter(t, 0.0f);
                while (loopClusterMatch(c, rpop, fpop, std::nextafter(t, 2.0f))) t = std::nextafter(t, 2.0f);
                mc.t = mc.edge == Edge::at ? t : std::nextafter(t, 2.0f);
            }
            const uint64_t* from = packed.data() + mc.first * stride;
            long want = -1;
            for (size_t c = 0; c < mc.count && want < 0; ++c) {
                const uint64_t* r = from + c * stride;
                if (loopClusterMatch(loopAndPop(r, f.data(), w.words), r[w.words], fpop, mc.t)) {
                    want = static_cast<long>(c);
                }
            }
            ASSERT_EQ(want, mc.expected) << ctx << ": the case does not test what it says";
            EXPECT_EQ(k.firstMatch(from, mc.count, stride, f.data(), fpop, mc.t), want) << ctx;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, Kernels, ::testing::Values(KernelIsa::scalar, KernelIsa::avx512),
                         [](const ::testing::TestParamInfo<KernelIsa>& info) { return isaName(info.param); });

/// Sets KORVANE_ISA (nullptr: unsets it) for one scope, then puts back what was there.
class IsaVariable {
public:
    explicit IsaVariable(const char* value) {
        const char* old = std::getenv("KORVANE_ISA");
        if (old) _old = old;
        _hadOld = old != nullptr;
        if (value) {
            setenv("KORVANE_ISA", value, 1);
        } else {
            unsetenv("KORVANE_ISA");
        }
    }
    ~IsaVariable() {
        if (_hadOld) {
            setenv("KORVANE_ISA", _old.c_str(), 1);
        } else {
            unsetenv("KORVANE_ISA");
        }
    }

private:
    std::string _old;
    bool _hadOld = false;
};
}  // namespace

TEST(KernelDispatch, KorvaneIsaLimitsTheOneArgumentForm) {
    struct Case {
        const char* value;  // nullptr: unset
        bool scalar;        // forces the scalar kernels
    };
    const Case cases[] = {
        {"scalar", true}, {nullptr, false}, {"avx512", false}, {"", false}, {"SCALAR", false}, {"avx-9000", false},
    };
    for (const Case& c : cases) {
        const IsaVariable isa(c.value);
        for (const Width& w : kWidths) {
            const char* want = !c.scalar && processorHasAvx512() ? w.avx512Name : w.scalarName;
            EXPECT_STREQ(selectSearchKernels(w.words).name, want)
                << "KORVANE_ISA=" << (c.value ? c.value : "(unset)") << ", " << w.words << " words";
        }
    }
}
