// A fake library built from VIs, as external code would ship it: exported C
// functions whose bodies call the engine's exports (ReserveEPDS,
// CallVIFromDll, ReleaseEPDS, ReleaseThreadEC) from the library's own
// threads. The test loads it through the engine's loader and drives it
// through the functions below. It sees the exported API only.

#include <atomic>
#include <thread>
#include <vector>

#include "qxapi.h"

#define FX QX_EXTERN_C

namespace {

struct Param {
    void* data;
    uInt32 word;
};

int32 Get(const DLLDataSpaceInfo& info, int32 i) {
    return *static_cast<int32*>(static_cast<Param*>(info.params)[i].data);
}
void Set(const DLLDataSpaceInfo& info, int32 i, int32 v) {
    *static_cast<int32*>(static_cast<Param*>(info.params)[i].data) = v;
}

// One call of the adder (terminals x, y in, sum out); false when it failed.
bool AddOnce(QXClient* client, int32 index, int32 x, int32 y) {
    DLLDataSpaceInfo info{};
    int32 slot = -1;
    if (ReserveEPDS(index, client, &info, &slot) != 0) return false;
    Set(info, 0, x);
    Set(info, 1, y);
    const bool ok = CallVIFromDll(index, client, &info) == 0 && Get(info, 2) == x + y;
    return ReleaseEPDS(index, client, &info, slot) == 0 && ok;
}

std::vector<std::thread> gThreads;
std::atomic<int32> gFailures{0};
std::atomic<int32> gDone{0};

} // namespace

// Starts `threads` threads of this library, each calling the adder `calls`
// times; a thread ends with ReleaseThreadEC when release is set.
FX void QXClientLib_StartAdders(QXClient* client, int32 index, int32 threads, int32 calls, int32 release) {
    gFailures = 0;
    gDone = 0;
    for (int32 t = 0; t < threads; ++t) {
        gThreads.emplace_back([=] {
            for (int32 k = 0; k < calls; ++k)
                if (!AddOnce(client, index, t, k)) gFailures.fetch_add(1);
            if (release) ReleaseThreadEC();
            gDone.fetch_add(1);
        });
    }
}

// Threads finished so far.
FX int32 QXClientLib_Done() {
    return gDone.load();
}

// Joins the threads; the number of failed calls.
FX int32 QXClientLib_Join() {
    for (auto& t : gThreads)
        t.join();
    gThreads.clear();
    return gFailures.load();
}

// One call on the caller's thread.
FX int32 QXClientLib_AddOnce(QXClient* client, int32 index, int32 x, int32 y) {
    return AddOnce(client, index, x, y) ? 1 : 0;
}
