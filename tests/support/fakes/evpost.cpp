// A fake outside library that sends a user event from a thread of its own,
// as external code does with the exported PostQXUserEvent: it posts a run
// of int32 values to the refnum it is given, then one post to a refnum that
// names no user event. It sees the exported API only. The test reads the
// results and the posting thread back.

#include <pthread.h>

#include <thread>

#include "qxapi.h"

#define FX QX_EXTERN_C

// The engine's export for outside code that sends user events.
extern "C" MgErr PostQXUserEvent(int32 refnum, void* data);

namespace {

constexpr int32 kMaxPosts = 16;
// Results of the posts in order, then the post to the bad refnum.
MgErr gResults[kMaxPosts + 1];
volatile int32 gDone = 0;
unsigned long gThreadId = 0;
std::thread gThread;

void Run(int32 refnum, int32 first, int32 count, int32 badRefnum) {
    gThreadId = static_cast<unsigned long>(pthread_self());
    for (int32 i = 0; i < count; ++i) {
        int32 value = first + i;
        gResults[i] = PostQXUserEvent(refnum, &value);
    }
    int32 value = -1;
    gResults[kMaxPosts] = PostQXUserEvent(badRefnum, &value);
    __atomic_store_n(&gDone, 1, __ATOMIC_RELEASE);
}

} // namespace

// Starts the library's thread: count (at most 16) posts of first, first+1,
// ... to refnum, then one to badRefnum.
FX void EvPost_Start(int32 refnum, int32 first, int32 count, int32 badRefnum) {
    for (MgErr& r : gResults)
        r = -1000;
    gDone = 0;
    if (count > kMaxPosts) count = kMaxPosts;
    gThread = std::thread([=] { Run(refnum, first, count, badRefnum); });
}

FX int32 EvPost_Done() {
    return __atomic_load_n(&gDone, __ATOMIC_ACQUIRE);
}

// Result of post i (16: the bad refnum's); joins the thread once it is done.
FX int32 EvPost_Result(int32 i) {
    if (gThread.joinable() && EvPost_Done()) gThread.join();
    return i >= 0 && i <= kMaxPosts ? gResults[i] : -1;
}

FX unsigned long EvPost_Thread() {
    return gThreadId;
}
