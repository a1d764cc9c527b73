// The configuration store: a stand-in for the controller's per-axis
// configuration library "KQMCInit.dll", whose ordinals 4 and 6 answer
// integer and real attributes of a board (resource 0) or one of its axes,
// from values a test sets (motionemu.h). Built and installed as the board
// emulator is (motionemu.cpp).

#include <cstdint>
#include <map>
#include <tuple>

#include "motionemu.h"

#define FX extern "C" __attribute__((visibility("default")))

namespace {

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

struct Store {
    std::map<Key, uint32_t> mInts;
    std::map<Key, double> mReals;
    int32_t mResult = 0;
    int32_t mQueries = 0;
};

// Static storage, not the heap: a test loads and unloads this library many
// times in one process, and each unload runs the destructor.
Store& TheStore() {
    static Store store;
    return store;
}

// The store's answer for an attribute nobody set.
constexpr int32_t kUnknownAttribute = 7;

} // namespace

// Ordinal 4: an integer attribute.
FX int32_t __attribute__((stdcall)) __ord_4(uint32_t board, uint32_t resource, uint32_t attribute, uint32_t* value) {
    Store& s = TheStore();
    s.mQueries++;
    if (s.mResult != 0) return s.mResult;
    auto it = s.mInts.find(Key{board, resource, attribute});
    if (it == s.mInts.end()) return kUnknownAttribute;
    if (value) *value = it->second;
    return 0;
}

// Ordinal 6: a real attribute.
FX int32_t __attribute__((stdcall)) __ord_6(uint32_t board, uint32_t resource, uint32_t attribute, double* value) {
    Store& s = TheStore();
    s.mQueries++;
    if (s.mResult != 0) return s.mResult;
    auto it = s.mReals.find(Key{board, resource, attribute});
    if (it == s.mReals.end()) return kUnknownAttribute;
    if (value) *value = it->second;
    return 0;
}

FX void QXStoreSetInt(uint32_t board, uint32_t resource, uint32_t attribute, uint32_t value) {
    TheStore().mInts[Key{board, resource, attribute}] = value;
}

FX void QXStoreSetReal(uint32_t board, uint32_t resource, uint32_t attribute, double value) {
    TheStore().mReals[Key{board, resource, attribute}] = value;
}

FX void QXStoreSetResult(int32_t result) {
    TheStore().mResult = result;
}

FX void QXStoreReset() {
    TheStore() = Store{};
}

FX int32_t QXStoreQueries() {
    return TheStore().mQueries;
}
