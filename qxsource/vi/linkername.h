// Linker names: shared, reference-counted names of everything the linker
// records, kept in a table of 751 chains, each sorted case-insensitively, with
// an index beside it that grows with the names (a look-up reads one or two
// slots however many names there are).
//
// Any thread: every function here runs under the linker lock (below). A name
// created with count 0 survives until the next sweep (RunLinkerNameSweep), so
// a name created and referenced within one step is never swept in between.
#pragma once

#include <atomic>

#include "qxleaflock.h"
#include "qxtypes.h"

struct LinkInfo;

constexpr int32 kLinkerNameChains = 751;

// The hash sits beside the chain link: a look-up compares hashes and reads
// the text only of a name of the same hash.
struct LinkerName {
    LinkerName* next;
    int32 refCount;
    uInt32 hash;       // the index's hash of the text, case folded; kept by this module
    int32 chain;       // the chain the name is on, kept by this module
    LinkInfo* publics; // the first public of this name, kept by the linker
    uChar text[256];   // short string
};

// The linker lock. Proxy callers are made and disposed on the threads that
// reserve VIs for calling while the main thread loads and links: both make
// and release names and add and remove publics. The lock guards the table
// of names, the linker's lists of publics (each bucket's and each name's)
// and the changes of its waiting lists, and a look-up of a public. A thread
// may take it again while it holds it. It is a leaf lock: while it is held,
// only the memory manager's and the debug reports' locks are taken; a
// reference is patched, and a target loaded, after it is released.
class QXLinkerLock {
public:
    QXLinkerLock() {
        if (tHolds++ == 0) Acquire();
    }
    ~QXLinkerLock() {
        if (--tHolds == 0) Release();
    }
    QXLinkerLock(const QXLinkerLock&) = delete;
    QXLinkerLock& operator=(const QXLinkerLock&) = delete;

private:
    // Held briefly (see QXLeafLock): a look-up takes it once.
    static void Acquire() { gLock.Lock(); }
    static void Release() { gLock.Unlock(); }
    static QXLeafLock gLock;
    static __thread int32 tHolds; // this thread's holds
};

// Creates the table (idempotent); the uninit frees every name.
MgErr LinkerNamesInit();
void LinkerNamesUninit();

// The bucket index of the name (0 with *out null when a name cannot be
// allocated: "Was not able to allocate new LinkerName.").
int32 LinkerNameFindOrCreate(ConstPStr name, LinkerName** out);
int32 LinkerNameBucket(ConstPStr name);
// The name that compares equal to name ignoring case, or null; creates
// nothing.
LinkerName* LinkerNameFind(ConstPStr name);
void LinkerNameAddRef(LinkerName* name);
// Drops one reference; at 0 the name is left for the sweep.
void LinkerNameRelease(LinkerName* name);
// Drops one reference; at 0 the name is unlinked and freed at once.
void LinkerNameReleaseNow(LinkerName* name);
// Gives the name another spelling of itself: kMgErrArg, with nothing
// changed, for a text that differs from the name in more than case (the
// name's chain, its place in it and the bucket of its publics follow from
// the text ignoring case).
MgErr LinkerNameSetText(LinkerName* name, ConstPStr text);
// Frees every name whose count is 0; returns how many were freed.
int32 RunLinkerNameSweep();
int32 LinkerNameCount();
