// A fake generic refnum library with sessions: open, close, flatten,
// unflatten, copy, describe and event callbacks, built once per callback
// version (QX_GENSESS_STDCALL: the callee-cleanup convention of version 2;
// else the caller-cleanup one of version 1), plus image-acquisition get and
// set functions. A session's data is the text "S:<session>".
//
// Control API (caller-cleanup): GenFakeSetMode picks a misbehaviour,
// GenFakeCalls counts the calls of a callback index, GenFakeSetLookup names
// the refnum the copy callback looks up through UDCookieToSesn,
// GenFakeClosedCount counts the closes of one session, and GenFakeHoldClose
// holds the next close callback until GenFakeReleaseClose.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fakehold.h"
#include "qxapi.h"

#ifdef QX_GENSESS_STDCALL
#define CB QX_EXTERN_C __attribute__((stdcall))
#else
#define CB QX_EXTERN_C __attribute__((cdecl))
#endif
#define FX QX_EXTERN_C

namespace {

enum Mode : int32 {
    kNormal = 0,
    kFlattenLies = 1,   // the write pass answers one byte more than it was asked for
    kFlattenFaults = 2, // the write pass writes through a null pointer
    kFlattenThrows = 3, // the write pass throws
    kCopyLooksUp = 4,   // the copy callback looks the refnum up through UDCookieToSesn
    kSizeFails = 5,     // the size pass answers an error
    kFlattenRefuses = 6 // the write pass answers an error
};

int32 gMode = kNormal;
int32 gCalls[8] = {};
int32 gNextSession = 1000;
int32 gLastClosed = 0;
int32 gLastEvent = 0;
RefObj** gLookup = nullptr;
int32 gLooked = -1;
int32 gVidraLastAttr = 0;
uInt32 gVidraLastValue = 0;
double gVidraLastDouble = 0;
char gVidraLastText[64] = {};
// Sessions closed, in order; closes may come from several threads.
std::mutex gClosedMutex;
std::vector<int32> gClosed;

FakeHold& CloseHold() {
    static FakeHold sHold;
    return sHold;
}

int32 DataOf(int32 session, char* buf) {
    return std::snprintf(buf, 32, "S:%ld", long(session));
}

} // namespace

FX void GenFakeSetMode(int32 mode) {
    gMode = mode;
}
FX int32 GenFakeCalls(int32 index) {
    return index >= 0 && index < 8 ? gCalls[index] : 0;
}
FX void GenFakeReset() {
    gMode = kNormal;
    std::memset(gCalls, 0, sizeof gCalls);
    gLastClosed = gLastEvent = 0;
    gLookup = nullptr;
    gLooked = -1;
    std::lock_guard<std::mutex> hold(gClosedMutex);
    gClosed.clear();
}
FX int32 GenFakeLastClosed() {
    return gLastClosed;
}
FX int32 GenFakeClosedCount(int32 session) {
    std::lock_guard<std::mutex> hold(gClosedMutex);
    int32 n = 0;
    for (int32 s : gClosed)
        n += s == session;
    return n;
}
// The next close callback, its session counted, waits until released (at
// most kFakeHoldLimitMs).
FX void GenFakeHoldClose() {
    CloseHold().Arm();
}
FX int32 GenFakeWaitHeld(int32 ms) {
    return CloseHold().WaitHeld(ms) ? 1 : 0;
}
FX void GenFakeReleaseClose() {
    CloseHold().Release();
}
FX int32 GenFakeLastEvent() {
    return gLastEvent;
}
FX void GenFakeSetLookup(RefObj** ref) {
    gLookup = ref;
}
FX int32 GenFakeLooked() {
    return gLooked;
}

CB int32 FakeOpen(LStrHandle* name, int32* session) {
    ++gCalls[0];
    if (!name || !session) return 1;
    *session = ++gNextSession;
    return 0;
}

CB int32 FakeClose(int32 session) {
    {
        std::lock_guard<std::mutex> hold(gClosedMutex);
        ++gCalls[1];
        gLastClosed = session;
        gClosed.push_back(session);
    }
    CloseHold().Pass();
    return 0;
}

CB int32 FakeFlatten(int32 session, int32* len, LStrHandle* h) {
    ++gCalls[2];
    char buf[32];
    const int32 n = DataOf(session, buf);
    if (!h) {
        if (gMode == kSizeFails) return 5;
        *len = n;
        return 0;
    }
    if (gMode == kFlattenFaults) *static_cast<volatile int32*>(nullptr) = 1;
    if (gMode == kFlattenThrows) throw 7;
    if (gMode == kFlattenRefuses) return 9;
    if (!*h || (**h)->cnt < n) return 2;
    std::memcpy((**h)->str, buf, size_t(n));
    *len = gMode == kFlattenLies ? n + 1 : n;
    return 0;
}

CB int32 FakeUnflatten(int32* session, LStrHandle* h) {
    ++gCalls[3];
    if (!session || !h || !*h) return 1;
    char buf[32] = {};
    const int32 n = (**h)->cnt < 31 ? (**h)->cnt : 31;
    std::memcpy(buf, (**h)->str, size_t(n));
    if (std::strncmp(buf, "S:", 2) != 0) return 1;
    *session = int32(std::atol(buf + 2));
    return 0;
}

CB int32 FakeCopy(int32 src, int32* dst) {
    ++gCalls[4];
    if (gMode == kCopyLooksUp && gLookup) UDCookieToSesn(gLookup, &gLooked);
    *dst = src + 1;
    return 0;
}

CB int32 FakeDescribe(int32 index, LStrHandle* name) {
    ++gCalls[5];
    static const char* const kNames[9] = {
        "FakeOpen", "FakeClose", "FakeFlatten", "FakeUnflatten", "FakeCopy", "", "FakeEvents", "", ""};
    if (index < 0 || index > 8 || !name || !*name) return 1;
    const int32 n = int32(std::strlen(kNames[index]));
    if (DSSetHandleSize(reinterpret_cast<UHandle>(*name), 4 + n)) return 2;
    (**name)->cnt = n;
    std::memcpy((**name)->str, kNames[index], size_t(n));
    return 0;
}

CB int32 FakeEvents(int32 session, void* data) {
    ++gCalls[6];
    gLastEvent = session + (data ? 1 : 0);
    return 0;
}

// Image acquisition: attribute 1 reads 1, attribute 2 reads 2, attribute 3
// reads the double 2.5; set records what it was given.
FX int32 FakeVidraGet(int32 session, int32 attr, void* value) {
    if (!value) return 1;
    if (attr == 3) {
        const double d = 2.5;
        std::memcpy(value, &d, 8);
    } else {
        const int32 v = attr + session * 0;
        std::memcpy(value, &v, 4);
    }
    return 0;
}

FX int32 FakeVidraSet(int32 session, int32 attr, uInt32 value) {
    (void)session;
    gVidraLastAttr = attr;
    gVidraLastValue = value;
    if (attr == 10) std::memcpy(&gVidraLastDouble, reinterpret_cast<const void*>(uintptr_t(value)), 8);
    if (attr == 28) {
        LStrHandle s;
        std::memcpy(&s, reinterpret_cast<const void*>(uintptr_t(value)), sizeof s);
        const int32 n = (*s)->cnt < 63 ? (*s)->cnt : 63;
        std::memcpy(gVidraLastText, (*s)->str, size_t(n));
        gVidraLastText[n] = 0;
    }
    return 0;
}

FX int32 FakeVidraLastAttr() {
    return gVidraLastAttr;
}
FX uInt32 FakeVidraLastValue() {
    return gVidraLastValue;
}
FX double FakeVidraLastDouble() {
    return gVidraLastDouble;
}
FX const char* FakeVidraLastText() {
    return gVidraLastText;
}
