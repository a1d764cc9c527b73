// Allocation failure on demand for tests. The test program is linked with
// the C heap's entries wrapped (-Wl,--wrap=malloc, calloc, realloc), so
// every block the engine takes, through the memory manager or its operators
// new, passes through here. While a FailAllocs lives, every request made on
// the thread that made it is refused, as when the heap has run dry; other
// threads are served as usual.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxtest {

class FailAllocs {
public:
    explicit FailAllocs(size_t atLeast = 0);
    ~FailAllocs();
    FailAllocs(const FailAllocs&) = delete;
    FailAllocs& operator=(const FailAllocs&) = delete;
    // Requests refused on this thread since it was made.
    int32_t Refused() const;

private:
    int32_t mBefore;
    size_t mOuter;
};

} // namespace qxtest
