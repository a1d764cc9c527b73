// The heap wraps behind FailAllocs (see failalloc.h). Nothing here takes
// memory: the switch and the count are plain thread-local words.
#include "tests/support/failalloc.h"

#include <cstddef>
#include <cstdint>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
}

namespace {

// The smallest request refused; SIZE_MAX: none.
thread_local size_t tFailFrom = SIZE_MAX;
thread_local int32_t tRefused = 0;

bool Refuse(size_t n) {
    if (n < tFailFrom) return false;
    ++tRefused;
    return true;
}

} // namespace

extern "C" {

void* __wrap_malloc(size_t n) {
    return Refuse(n) ? nullptr : __real_malloc(n);
}

void* __wrap_calloc(size_t n, size_t size) {
    return Refuse(n * size) ? nullptr : __real_calloc(n, size);
}

void* __wrap_realloc(void* p, size_t n) {
    // A block given back (size 0) is no request.
    if (p && n == 0) return __real_realloc(p, n);
    return Refuse(n) ? nullptr : __real_realloc(p, n);
}

} // extern "C"

namespace qxtest {

FailAllocs::FailAllocs(size_t atLeast) : mBefore(tRefused), mOuter(tFailFrom) {
    tFailFrom = atLeast < tFailFrom ? atLeast : tFailFrom;
}

FailAllocs::~FailAllocs() {
    tFailFrom = mOuter;
}

int32_t FailAllocs::Refused() const {
    return tRefused - mBefore;
}

} // namespace qxtest
