// Shared inside the VI-object modules (viobj, vilist, vidataspace,
// vidispose): the list lock and the list's ends, the watches the purge and
// the clean-up keep on the list, the wait for walks' keeps, and the small
// helpers that free a VI's handles. See vilist.cpp for the list's locking
// rules and invariants.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/vi/viobj.h"

namespace viobj {

// The list lock (invariant 7 of vilist.cpp); recursive because placing a VI
// moves its callers by leaving and joining again.
extern std::recursive_mutex gListLock;
extern VIRec* gHead;
extern VIRec* gTail;
// The data-space serial counter (vidataspace.cpp) and the purge flag
// (vidispose.cpp), both set again by VIObjInit.
extern uInt32 gDSSerial;
extern bool gPurgeFlag;
// The list records the purge's and the clean-up's walks visited under the
// list's hold (QXVIListWalkSteps).
extern std::atomic<uInt32> gWalkSteps;

// Whether the VI is on the list (list lock held).
bool OnList(const VIRec* vi);
// Proxy VIs join and leave the list on the threads that call through them,
// and those threads dispose them.
bool IsProxyVI(const VIRec* vi);
// Takes every VI off the list and forgets the index; every watch hears of a
// change it cannot follow. For VIObjUninit, after the clean-up.
void ListDropAll();
// Waits until no walk keeps vi; vi is leaving, so no keep is added
// meanwhile. This thread's own keeps are dropped, not waited for.
void WaitForWalks(VIRec* vi);
// The linker's public record of the VI: made when the linker runs (one that
// already exists, of two proxies of one name, is no failure), and removed.
MgErr AddVIPublic(VIRec* vi);
void RemoveVIPublic(VIRec* vi);

// The purge and the clean-up gather the VIs on the list once and walk what
// they gathered, judging each VI after the list's hold. A watch kept with
// the list tells such a walk what changed since its gather: which VIs other
// than proxy VIs left the list (their records may be freed, even made again
// as proxy VIs), whether one joined it (the order is then gathered again),
// and, on the walk's own thread, which VIs lost a caller (to be judged
// again). A gathered VI is never a proxy VI and, while the watch has not
// seen it leave, it is on the list: that question costs one look-up.
class ListWatch {
public:
    explicit ListWatch(bool notesCuts);
    ~ListWatch();
    ListWatch(const ListWatch&) = delete;
    ListWatch& operator=(const ListWatch&) = delete;

    // The VIs on the list other than proxy VIs, from the tail (callers
    // first) or from the head; the watch starts afresh. False without memory
    // for them (those gathered are kept).
    bool Gather(bool fromTail, std::vector<VIRec*>* out);
    enum class Listed { kYes, kNo, kStale };
    // Whether a gathered VI is still on the list; kStale when a VI joined
    // (or a change went unrecorded) since the gather: gather again.
    Listed Check(const VIRec* vi);
    // The VIs that lost a caller on this thread since the last take, and
    // whether one went unrecorded (this thread's).
    std::vector<VIRec*> cut;
    bool cutLost = false;

    // List lock held.
    void Left(const VIRec* vi);
    void Joined() { mJoined = true; }
    void Lost() { mLost = true; }
    ListWatch* next() const { return mNext; }
    // This thread's.
    void NoteCut(VIRec* vi);
    ListWatch* outer() const { return mOuter; }
    bool notesCuts() const { return mNotesCuts; }

private:
    ListWatch* mNext = nullptr;             // the other watches (list lock)
    ListWatch* mOuter = nullptr;            // this thread's enclosing watch
    std::unordered_set<const VIRec*> mGone; // left the list since the gather (list lock)
    bool mJoined = false;                   // a VI joined since (list lock)
    bool mLost = false;                     // a change went unrecorded (list lock)
    bool mNotesCuts;
};

inline void FreeAZ(UHandle& h) {
    if (h) AZDisposeHandle(h);
    h = nullptr;
}

inline void FreePath(Path& p) {
    if (p) FDestroyPath(&p);
    p = nullptr;
}

inline void FreeTypeMap(UHandle& h) {
    if (h) DSDisposeHandle(h);
    h = nullptr;
}

} // namespace viobj
