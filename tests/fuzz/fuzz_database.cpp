// libFuzzer entry for whole database files (scripts/fuzz.sh builds and runs it).
#include <cstdlib>
#include <new>

#include "database_target.h"

// A damaged file may declare a dataset of 2^40 elements; korvane then asks
// for terabytes and gets std::bad_alloc, an accepted outcome. ASan's own
// operator new reports such a request as a crash instead of throwing, so
// this binary allocates through malloc, which returns null under
// allocator_may_return_null=1 (set below, and by scripts/fuzz.sh).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {
void* allocate(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzDatabaseOne(data, size); }
