// The library's objects (motionobjects.cpp): the process-wide factory, the
// motion IDs, the board objects and the parts, and the lock that makes the
// library safe to call from several threads.
//
// The lock: every export and every interface method of an object holds
// one process-wide recursive lock from its first step until it has taken
// its result out of the error slot, so that two callers never see each
// other's results and the board never sees two commands' words
// interleaved. It is recursive because a method calls others (the factory
// inside a motion ID's constructor, a part inside the board's
// initialisation). Objects the factory hands out are called directly by
// callers that hold nothing, so the objects lock for themselves. The one
// exception: a wait for a move status lets go of the lock while it sleeps
// between polls (QXMotionUnlocked), its error slot clear, so that a long
// wait does not hold every other caller up.
#pragma once

#include "motion/motionparts.h"
#include "qxtypes.h"

class QXMotionGuard {
public:
    QXMotionGuard();
    ~QXMotionGuard();
    QXMotionGuard(const QXMotionGuard&) = delete;
    QXMotionGuard& operator=(const QXMotionGuard&) = delete;
};

// Lets go of the calling thread's whole hold on the lock for a while (a
// wait's sleep) and takes it again, as deep as it was, when it goes.
class QXMotionUnlocked {
public:
    QXMotionUnlocked();
    ~QXMotionUnlocked();
    QXMotionUnlocked(const QXMotionUnlocked&) = delete;
    QXMotionUnlocked& operator=(const QXMotionUnlocked&) = delete;

private:
    int32 mDepth;
};

// Makes the process-wide factory / releases it (process attach and detach).
// Make answers 0 or E_OUTOFMEMORY.
int32 MotionFactoryMake();
void MotionFactoryDrop();

// What kqmcCreateInstance does without the export's lock and result: the
// process-wide factory queried for IMotionFactory into *out; -70038 (in the
// slot) when there is none or the query fails.
int32 MotionGetFactory(IMotionFactory** out);

// For checks: the number of board objects in the factory's list, and the
// objects of the library alive (factory, boards, motion IDs, parts).
int32 MotionBoardObjectCount();
int32 MotionLiveObjects();
// For checks: after n more of the library's object allocations succeed,
// the next one fails (once); n < 0: none fails.
void MotionFailAllocationsAfter(int32 n);
