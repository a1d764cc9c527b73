// Queues and notifiers: the element store (MechStore), the unit of one queue
// or notifier (MechUnit), and the factories (MechFactory, with the queue and
// notifier kinds) that hand out refnums, keep the units of a name together
// and count their users. See mechfactory.cpp for the locking rules.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qxapi/cookie.h"
#include "qxsource/exec/relaunch.h"
#include "qxsource/exec/vistate.h"
#include "qxtypes.h"

struct TD;

// Internal store results; they never leave this module.
constexpr MgErr kMechEmpty = 114;
constexpr MgErr kMechFull = 115;
constexpr MgErr kMechTypeMismatch = 1094;
constexpr MgErr kMechNoSuchName = 1100;

// A ring of fixed-size slots. Every slot always holds a valid value of the
// element type (the default while free); elements move in and out by
// exchanging bytes (SwapBlock), never by copying unless asked. All
// operations need the unit's mutex.
struct MechStore {
    int32 elementSize = 0;
    TD* elementType = nullptr;
    int32 tail = 0;
    int32 head = 0;
    int32 count = 0;
    int32 capacity = 0;
    int32 maximum = -1;
    uInt8* slots = nullptr;
    int32 lossy = 0;

    void Construct(int32 initialSlots, int32 maximum, const TD* td, int32 lossy); // throws QXExcept
    void Destruct();
    MgErr Insert(void* element, bool atBack);
    MgErr Remove(void* destination, int32 copy);
    MgErr GetAll(const TD* arrayTd, UHandle* destination, int32 copy);
    MgErr Grow(int32 n);
    void Reset();
    uInt8* Slot(int32 i) const { return slots + int64(i) * elementSize; }
};

class MechUnit {
public:
    MechUnit(LStrHandle* name, int32 initialSlots, int32 maximum, const TD* td, int32 lossy); // throws
    virtual ~MechUnit();
    virtual MgErr GetElements(const TD* td, void* destination, int32 copy) = 0;

    MechStore store;
    int32 destroyed = 0;
    int32 useCount = 1; // guarded by the factory's jarLock
    SynchRec removers;
    SynchRec inserters;
    ThMutex mutex = nullptr;
    UHandle name = nullptr;
    int32 refnumCount = 1;
    int32 sequence = 0;
};

class NotifierUnit : public MechUnit {
public:
    using MechUnit::MechUnit;
    MgErr GetElements(const TD* td, void* destination, int32 copy) override;
};

class QueueUnit : public MechUnit {
public:
    using MechUnit::MechUnit;
    MgErr GetElements(const TD* td, void* destination, int32 copy) override;
};

class MechFactory {
public:
    explicit MechFactory(int32* sequenceCounter); // throws QXExcept
    virtual ~MechFactory();
    MechFactory(const MechFactory&) = delete;
    MechFactory& operator=(const MechFactory&) = delete;

    virtual MechUnit* CreateUnit(LStrHandle* name, int32 initialSlots, int32 maximum, const TD* td, int32 lossy);

    MgErr Obtain(LStrHandle* name, const TD* td, int32 create, int32* created, int32* refnum, CleanupProc cleanupProc,
                 int32 maximum, int32 lossy);
    MgErr Release(int32 refnum, int32 force, const TD* td, void* destination, LStrHandle* nameOut,
                  CleanupProc cleanupProc);
    void ReleaseRefnum(int32 refnum);
    int32 Lookup(int32 refnum, MechUnit** unit);
    void Unuse(MechUnit* unit);
    MgErr Insert(int32 refnum, int32 tag, void* element, RelaunchData* waiter);
    MgErr Remove(int32 refnum, void* destination, RelaunchData* waiter, int32 waitForNew, int32* lastSequence);
    MgErr GetStatus(int32 refnum, LStrHandle* nameOut, int32* removersOut, int32* insertersOut, int32* countOut,
                    int32* maximumOut, const TD* td, void* destination, int32 withElements);
    MgErr GetSequence(int32 refnum, int32* sequenceOut);
    MgErr Flush(int32 refnum, const TD* td, void* destination);
    MgErr CancelRemoveWait(int32 refnum, int32 identity);
    MgErr CancelInsertWait(int32 refnum, int32 identity);
    // Takes a waiter's identity off both lists of the unit without touching
    // the record: its owner drops stale listings before it waits again.
    void DropWaiter(int32 refnum, int32 identity);
    int32 LiveRefnums();

private:
    MgErr CancelWait(int32 refnum, int32 identity, SynchRec MechUnit::*side);
    ThMutex mJarLock = nullptr;
    MCCookieJar mJar = nullptr;
    int32* mSequenceCounter;
    std::map<std::string, std::vector<int32>> mNames;
    ThMutex mNamesLock = nullptr;
};

class NotifierFactory : public MechFactory {
public:
    using MechFactory::MechFactory;
    MechUnit* CreateUnit(LStrHandle* name, int32 initialSlots, int32 maximum, const TD* td, int32 lossy) override;
};

class QueueFactory : public MechFactory {
public:
    QueueFactory() : MechFactory(nullptr) {}
    MechUnit* CreateUnit(LStrHandle* name, int32 initialSlots, int32 maximum, const TD* td, int32 lossy) override;
};

MgErr MechFactoriesInit();
void MechFactoriesUninit();
MechFactory* TheNotifierFactory();
MechFactory* TheQueueFactory();
// The global notification sequence counter (0 at start).
int32* MechSequenceCounter();
