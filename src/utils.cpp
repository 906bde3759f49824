// CFP codec, the clock and the HDF5 serialisation lock.
#include <H5public.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lib.h"
#include "popcnt.h"

namespace utils {

namespace {
// The six characters C's isspace accepts in the "C" locale, spelled out so that the process locale
// cannot change what parseBinaryChunk skips.
bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// Skips leading whitespace, takes one optional sign, then reads 0s and 1s up to the first other
// character: " 101x" gives 5. Input without a digit after that throws. There is no overflow check,
// so beyond 64 digits the leading ones shift out; the callers here pass at most 64.
uint64_t parseBinaryChunk(const char* s, size_t n) {
    // Hand-written rather than strtoull: identical results for base 2 without
    // locale lookups or the "0b" prefix that newer C libraries accept.
    size_t i = 0;
    while (i < n && isCSpace(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    uint64_t value = 0;
    while (i < n && (s[i] == '0' || s[i] == '1')) {
        value = (value << 1) | static_cast<uint64_t>(s[i] - '0');
        ++i;
    }
    if (i == firstDigit) throw std::invalid_argument("stoull");
    // A minus sign wraps modulo 2^64, as strtoull does: "-1" gives a word of all ones.
    return negative ? (~value + 1) : value;
}

// Fills one record of total_size words: the ID in words [0, id_offset), the fingerprint after it,
// its popcount in the last word. Both length checks and copies rely on cfp_arr having room for
// total_size words. A bit string shorter than the fingerprint leaves the remaining fingerprint
// words as the caller had them.
void BitStrToCompactFPArray(const std::string& bit_string, const std::string& mol_id, uint64_t* cfp_arr,
                            int id_offset, int total_size) {
    // The clamp comes before the cast: a negative difference would otherwise become a huge size_t
    // and let every bit string pass the length check.
    const size_t fpWords = static_cast<size_t>(std::max(0, total_size - 1 - id_offset));
    if (bit_string.size() > fpWords * 64) {
        throw std::invalid_argument("bit string has " + std::to_string(bit_string.size()) +
                                    " characters, longer than the fingerprint size of " +
                                    std::to_string(fpWords * 64) + " bits");
    }
    const size_t idBytes = static_cast<size_t>(id_offset) * 8;
    auto* idArea = reinterpret_cast<unsigned char*>(cfp_arr);
    const size_t n = std::min(idBytes, mol_id.size());
    std::memcpy(idArea, mol_id.data(), n);
    // Zero padding marks where a short ID ends, which is how getMolIdFromCompactFPArray finds its
    // length. An ID that fills the area has no terminating zero.
    std::memset(idArea + n, 0, idBytes - n);

    uint64_t popcount = 0;
    for (size_t i = 0; i < bit_string.size(); i += 64) {
        const size_t len = std::min<size_t>(64, bit_string.size() - i);
        // The first character of a chunk becomes its highest bit, and a short last chunk is
        // aligned to the low end. With 70 characters, word 0 takes the first 64 and the last 6
        // land in bits 5 to 0 of word 1.
        const uint64_t v = parseBinaryChunk(bit_string.data() + i, len);
        cfp_arr[id_offset + i / 64] = v;
        popcount += static_cast<uint64_t>(__builtin_popcountll(v));
    }
    cfp_arr[total_size - 1] = popcount;
}

// The form without an ID: fingerprint words followed by their popcount. 128 characters give three
// words, with the popcount in out[2]; an empty string gives a single zero word.
std::vector<uint64_t> getCompactFingerPrintArray(std::string& bit_string) {
    const size_t L = bit_string.size();
    std::vector<uint64_t> out(L / 64 + 1, 0);
    uint64_t count = 0;
    for (size_t i = 0; i < L; i += 64) {
        const uint64_t v = parseBinaryChunk(bit_string.data() + i, std::min<size_t>(64, L - i));
        out[i / 64] = v;
        count += static_cast<uint64_t>(__builtin_popcountll(v));
    }
    out[L / 64] = count;
    return out;
}

std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size, int id_offset) {
    const auto* bytes = reinterpret_cast<const char*>(cfp_arr);
    // The search for the ending zero stays inside the ID area, however large max_mol_id_size is.
    // With a maximum of 23 and 3 ID words, the window is 24 bytes and the result at most 23;
    // without a zero in the window the ID is simply cut at that limit.
    const size_t window = std::min<size_t>(static_cast<size_t>(std::max(0, max_mol_id_size)) + 1,
                                           static_cast<size_t>(std::max(0, id_offset)) * 8);
    const size_t limit = std::min<size_t>(window, static_cast<size_t>(std::max(0, max_mol_id_size)));
    const void* zero = std::memchr(bytes, 0, window);
    const size_t len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : window;
    return std::string(bytes, std::min(len, limit));
}

}  // namespace utils

RecordLayout RecordLayout::forNewFile(int idChars, int fpBits) {
    if (idChars < minIdChars) {
        throw std::invalid_argument("mol_id_max_chars is " + std::to_string(idChars) + "; the minimum is " +
                                    std::to_string(minIdChars));
    }
    if (idChars > maxIdChars) {
        throw std::invalid_argument("mol_id_max_chars is " + std::to_string(idChars) + "; the maximum is " +
                                    std::to_string(maxIdChars));
    }
    const int maxBits = static_cast<int>(maxFpWords * 64);
    if (fpBits < 64 || fpBits > maxBits) {
        throw std::invalid_argument("fpSize is " + std::to_string(fpBits) + " bits; it must be between 64 and " +
                                    std::to_string(maxBits));
    }
    RecordLayout l;
    l.idChars = idChars;
    // Both divisions round down. For idChars 23 and fpBits 1024 they give 3 ID words and 16
    // fingerprint words, so popIndex is 19 and recordWords 20. With idChars 30 there are still 3
    // ID words, which is why reportedIdBytes also looks at the room in the record.
    l.idWords = static_cast<size_t>(idChars + 1) / 8;
    l.fpWords = static_cast<size_t>(fpBits) / 64;
    l.popIndex = l.idWords + l.fpWords;
    l.recordWords = l.popIndex + 1;
    return l;
}

// Recomputes the geometry from idChars and fpWords and accepts the stored values only if they
// agree, since later code indexes records with them. The order matters: fail throws, so the sums
// below work on values already bounded, and recordWords is at least 2 by the time 1 is subtracted
// from it.
RecordLayout RecordLayout::fromStored(const std::string& filename, int idChars, size_t idWords, size_t fpWords,
                                      size_t popIndex, size_t recordWords) {
    auto fail = [&](const std::string& what) {
        throw std::runtime_error("Invalid database file '" + filename + "': " + what);
    };
    auto text = [](size_t v) { return std::to_string(v); };
    if (fpWords < 1 || fpWords > maxFpWords) {
        fail("root attribute 'fpSize' is " + text(fpWords) + " words; it must be between 1 and " + text(maxFpWords));
    }
    if (idChars < minIdChars || idChars > maxIdChars) {
        fail("root attribute 'molIdMaxLength' is " + std::to_string(idChars) + "; it must be between " +
             std::to_string(minIdChars) + " and " + std::to_string(maxIdChars));
    }
    const size_t needed = static_cast<size_t>(idChars + 1) / 8;
    if (idWords != needed) {
        fail("root attribute 'molIdOffset' is " + text(idWords) + "; molIdMaxLength " + std::to_string(idChars) +
             " needs " + text(needed));
    }
    if (recordWords != idWords + fpWords + 1) {
        fail("root attribute 'CFPSize' is " + text(recordWords) + "; molIdOffset + fpSize + 1 is " +
             text(idWords + fpWords + 1));
    }
    if (popIndex != recordWords - 1) {
        fail("root attribute 'CFPPopCountIndex' is " + text(popIndex) + "; CFPSize - 1 is " + text(recordWords - 1));
    }
    return RecordLayout{idChars, idWords, fpWords, popIndex, recordWords};
}

// The ID bytes a record can give back: 23 for idChars 23 (3 words hold 24), but 24 for idChars 30,
// where the words are the tighter limit.
size_t RecordLayout::reportedIdBytes() const { return std::min(static_cast<size_t>(idChars), idWords * 8); }

// Returns "" for a usable ID, otherwise a phrase to put after a subject. A NUL is refused because
// reading an ID back from a record stops at the first zero byte.
std::string RecordLayout::idProblem(const std::string& id) {
    if (id.find('\0') != std::string::npos) return "contains a NUL character";
    if (id.size() > maxTableIdBytes) {
        return "has " + std::to_string(id.size()) + " bytes; the limit is " + std::to_string(maxTableIdBytes);
    }
    return "";
}

std::string RecordLayout::recordId(const std::string& id) const {
    return utils::cutOnCharBoundary(id, reportedIdBytes());
}

std::string RecordLayout::reportedId(const std::string& id) const { return utils::toValidUtf8(recordId(id)); }

// The forms, other than id itself, under which a search may report this ID: cut on a character
// boundary, or cut at the plain byte limit and then repaired. With a limit of 23 and a two-byte
// character starting at byte 22, the first has 22 bytes and the second adds U+FFFD. A valid ID
// within the limit gives an empty list.
std::vector<std::string> RecordLayout::reportedForms(const std::string& id) const {
    std::vector<std::string> forms;
    for (const std::string& form : {reportedId(id), utils::toValidUtf8(id.substr(0, reportedIdBytes()))}) {
        if (form != id && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    }
    return forms;
}

// Compares raw bytes, before any UTF-8 repair, and accepts either way of cutting a long ID.
// recordBytes must come without its zero padding.
bool RecordLayout::recordHolds(const std::string& recordBytes, const std::string& id) const {
    return recordBytes == recordId(id) || recordBytes == id.substr(0, reportedIdBytes());
}

std::string h5names::popCountBin(int popCount) { return "popCountBin_" + std::to_string(popCount); }

LoadedBins::LoadedBins(size_t n, bool membersLoaded_) : bins(n), membersLoaded(membersLoaded_) {
    // Null pointers from the start let the destructor run on bins that were never filled, for
    // example when loading stops halfway.
    for (auto& b : bins) b = dt_inner_clusters_fingerprints{0, 0, nullptr, 0, nullptr};
}

// The bins own their arrays, which are released with std::free, so whatever fills them must use a
// matching allocator.
LoadedBins::~LoadedBins() {
    for (auto& b : bins) utils::free_dt_inner_clusters_fingerprints(b);
}

namespace utils {

namespace {
std::atomic<InterruptCheck>& interruptCheck() {
    static std::atomic<InterruptCheck> check{nullptr};
    return check;
}
}  // namespace

// Null turns the check off. The pointer is atomic, so it can be replaced while other threads are
// in checkInterrupt.
void setInterruptCheck(InterruptCheck check) { interruptCheck() = check; }

namespace {
struct QueuedLine {
    Stream stream;
    std::string text;
    uint64_t done;
};

// One mutex guards all of these members, and one condition variable serves the readers of every
// capture; hence notify_all, with each reader testing its own token.
struct MessageQueue {
    std::mutex mutex;
    std::condition_variable ready;
    /// The lines of each open capture (and of ended ones not read yet).
    std::map<uint64_t, std::deque<QueuedLine>> lines;
    std::set<uint64_t> open;
    uint64_t nextToken = 1;
};

MessageQueue& messageQueue() {
    static MessageQueue* const queue = new MessageQueue;  // outlives every thread that may print
    return *queue;
}

/// This thread's open captures, innermost last: a line belongs to the call
/// that made it, so two threads capturing at once never get each other's.
thread_local std::vector<uint64_t> threadCaptures;
}  // namespace

// Queues the line for this thread's innermost capture only; outer captures do not see it. Without
// a capture it goes straight to the standard stream and done is dropped.
void message(Stream stream, const std::string& line, uint64_t done) {
    if (!threadCaptures.empty()) {
        MessageQueue& q = messageQueue();
        std::lock_guard<std::mutex> lock(q.mutex);
        q.lines[threadCaptures.back()].push_back({stream, line, done});
        q.ready.notify_all();
        return;
    }
    (stream == Stream::out ? std::cout : std::cerr) << line << std::endl;
}

uint64_t beginCapture() {
    MessageQueue& q = messageQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    const uint64_t token = q.nextToken++;
    q.open.insert(token);
    threadCaptures.push_back(token);
    return token;
}

// Must run on the thread that called beginCapture, as the list of active captures belongs to the
// thread. Lines already queued stay until nextMessage has taken them.
void endCapture(uint64_t token) {
    auto mine = std::find(threadCaptures.begin(), threadCaptures.end(), token);
    if (mine != threadCaptures.end()) threadCaptures.erase(mine);
    MessageQueue& q = messageQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.open.erase(token);
    // A reader waiting for this capture's lines stops waiting once it ends.
    q.ready.notify_all();
}

// Hands out the oldest line of a capture. False means that the wait timed out or that the capture
// has ended and is drained; the output arguments are then unchanged.
bool nextMessage(uint64_t token, double timeoutSeconds, Stream& stream, std::string& line, uint64_t& done) {
    MessageQueue& q = messageQueue();
    std::unique_lock<std::mutex> lock(q.mutex);
    // Negative timeouts become 0. The upper bound, about 115 days, keeps the conversion to clock
    // ticks from overflowing.
    const auto wait = std::chrono::duration<double>(std::min(std::max(0.0, timeoutSeconds), 1e7));
    q.ready.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait), [&] {
        auto queued = q.lines.find(token);
        return (queued != q.lines.end() && !queued->second.empty()) || q.open.count(token) == 0;
    });
    // Looked up afresh because the mutex was released during the wait, when other threads may have
    // changed the map.
    auto queued = q.lines.find(token);
    if (queued == q.lines.end() || queued->second.empty()) {
        if (queued != q.lines.end() && q.open.count(token) == 0) q.lines.erase(queued);
        return false;
    }
    stream = queued->second.front().stream;
    line = std::move(queued->second.front().text);
    done = queued->second.front().done;
    queued->second.pop_front();
    // Taking the last line of an ended capture also removes its entry; otherwise the map would
    // grow with each capture.
    if (queued->second.empty() && q.open.count(token) == 0) q.lines.erase(queued);
    return true;
}

// Kills the process when the named point is reached for the chosen time: "save:3" stops at the
// third passage of "save", and a plain name at the first. SIGKILL runs no destructors or exit
// handlers, so files stay as an abrupt kill leaves them.
void crashPoint(const char* point) {
    struct Target {
        std::string name;
        long passage = 1;
        std::atomic<long> seen{0};
    };
    // The environment is read once, at the first call of any crash point; later changes to it have
    // no effect.
    static Target* const target = [] {
        const char* v = std::getenv("KORVANE_TEST_CRASH_AT");
        if (!v || !*v) return static_cast<Target*>(nullptr);
        auto* t = new Target;  // lives as long as the process
        std::string text(v);
        const size_t colon = text.rfind(':');
        // Only digits after the last colon count as a passage number, so "a:b" is taken whole as a
        // name.
        if (colon != std::string::npos && colon + 1 < text.size() &&
            text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            t->passage = std::stol(text.substr(colon + 1));
            text.resize(colon);
        }
        t->name = text;
        return t;
    }();
    if (!target || target->name != point) return;
    // The atomic increment gives each passage its own number, so just one thread can match the
    // target.
    if (++target->seen == target->passage) {
        std::fflush(nullptr);
        ::kill(::getpid(), SIGKILL);
    }
}

size_t availableCores() {
    cpu_set_t set;
    // The affinity mask counts the CPUs this thread may run on: 4 when it is confined to 4 of 16.
    // hardware_concurrency is the fallback and may itself report 0.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

FreeArray<uint64_t> allocateSearchWords(size_t words, bool zeroed) {
    constexpr size_t kHugePage = size_t{2} << 20;
    // A request for zero words still allocates one, so success never yields null. As an example,
    // 300000 words are 2400000 bytes: over the 2 MiB threshold, with the advice covering the first
    // 2097152 bytes.
    const size_t bytes = std::max<size_t>(words, 1) * sizeof(uint64_t);
    void* p = nullptr;
    if (bytes >= kHugePage) {
        // A huge page can only back memory aligned to its size. Memory from posix_memalign is
        // released with free, like that from malloc, so both branches can share one owner type.
        if (posix_memalign(&p, kHugePage, bytes) != 0) p = nullptr;
        // Only the whole huge pages: a last, partly used one would hold up to 2 MiB for nothing.
        // Best effort: without huge pages the memory serves all the same.
        if (p) madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    // Clearing comes after madvise because the first write is what brings the pages in; the advice
    // has to be in place by then.
    if (zeroed) std::memset(p, 0, bytes);
    return FreeArray<uint64_t>(static_cast<uint64_t*>(p));
}

void checkInterrupt() {
    // Loaded once into a local, so a concurrent setInterruptCheck(nullptr) cannot slip in between
    // the test and the call.
    const InterruptCheck check = interruptCheck();
    if (check && check()) throw Interrupted();
}

std::string cutOnCharBoundary(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[n] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would
    // split a character and moves back. "aé" has 3 bytes: with maxBytes 2, the cut moves to 1 and
    // leaves "a".
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

namespace {
/// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8SequenceAt(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A continuation byte without a lead, or a byte that can never start a sequence (C0, C1,
        // F5 and above).
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed; this also keeps the reads
    // below in bounds.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}
}  // namespace

// Returns valid text unchanged after one scan. Otherwise each byte that starts no well-formed
// sequence becomes one U+FFFD and scanning resumes at the next byte: "A" followed by E2 82 gives
// "A" and two U+FFFD.
std::string toValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t len = utf8SequenceAt(text, i);
        if (len == 0) break;
        i += len;
    }
    if (i == text.size()) return text;
    std::string out = text.substr(0, i);
    while (i < text.size()) {
        const size_t len = utf8SequenceAt(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

// Returns -1, which no count can be, when the lengths differ or are not a multiple of 8 words.
int bitwiseAndPopcount(std::vector<uint64_t> a, std::vector<uint64_t> b) {
    if (a.size() != b.size() || a.size() % 8 != 0) return -1;
    return static_cast<int>(bitwise_and_popcount(a.data(), b.data(), a.size()));
}

// Milliseconds on the monotonic clock, 0.0 if it cannot be read. The starting point is arbitrary,
// so only differences mean anything.
double get_posix_clock_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    return static_cast<double>(static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL +
                               static_cast<uint64_t>(ts.tv_nsec)) /
           1000000.0;
}

// The pointers are not reset, so a struct must be released once and not used afterwards.
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints) {
    if (inner_clusters_fingerprints.clusterFp) std::free(inner_clusters_fingerprints.clusterFp);
    if (inner_clusters_fingerprints.fp) std::free(inner_clusters_fingerprints.fp);
}

namespace {
// Recursive, so that a function holding an H5Guard can call another that takes its own.
std::recursive_mutex& hdf5Mutex() {
    static std::recursive_mutex m;
    return m;
}

bool hdf5IsThreadSafe() {
    static const bool safe = [] {
        hbool_t ts = 0;
        // A failed query counts as not thread-safe, which makes H5Guard take the lock.
        return H5is_library_threadsafe(&ts) >= 0 && ts;
    }();
    return safe;
}

std::atomic<bool>& alwaysLock() {
    static std::atomic<bool> on{false};
    return on;
}

// What the HDF5 library reported for the last failure on this thread.
thread_local std::string lastH5Error;

bool diagnosticsWanted() {
    static const bool wanted = [] {
        const char* v = std::getenv("KORVANE_HDF5_DIAGNOSTICS");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return wanted;
}

// Called by HDF5 whenever one of its API calls fails, in place of printing
// the whole error stack: keeps the innermost description, which says what
// went wrong ("file signature not found", "Permission denied", ...).
herr_t recordH5Error(hid_t stack, void*) {
    std::string innermost;
    H5Ewalk2(
        stack, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* err, void* out) -> herr_t {
            // The downward walk ends at the innermost entry, and each non-empty description
            // overwrites the one before, so the last one kept is the deepest.
            if (err->desc && *err->desc) *static_cast<std::string*>(out) = err->desc;
            return 0;
        },
        &innermost);
    lastH5Error = innermost;
    if (diagnosticsWanted()) H5Eprint2(stack, stderr);
    return 0;
}

// The error-printing setting belongs to each thread's error stack in a
// thread-safe HDF5, so every thread that enters sets it once.
void quietH5ErrorsOnThisThread() {
    static thread_local bool done = false;
    if (done) return;
    // Should HDF5 refuse, it prints its stacks as before; the next entry tries again.
    done = H5Eset_auto2(H5E_DEFAULT, recordH5Error, nullptr) >= 0;
}
}  // namespace

void H5Guard::setAlwaysLock(bool on) { alwaysLock() = on; }

// The decision is kept in _locked, so the destructor unlocks exactly what was locked even if
// setAlwaysLock changes in between.
H5Guard::H5Guard() : _locked(alwaysLock() || !hdf5IsThreadSafe()) {
    if (_locked) hdf5Mutex().lock();
    quietH5ErrorsOnThisThread();
    // Forgets earlier failures, so h5ErrorText reports one that happened since this guard was
    // taken. A nested guard clears the text too.
    lastH5Error.clear();
}

// Call it on the thread where the failure happened and before that thread takes another H5Guard.
// Without a recorded description, it falls back to what the exception itself carries.
std::string h5ErrorText(const H5::Exception& e) {
    if (!lastH5Error.empty()) return lastH5Error;
    return e.getFuncName() + ": " + e.getDetailMsg();
}

H5Guard::~H5Guard() {
    if (_locked) hdf5Mutex().unlock();
}

}  // namespace utils
