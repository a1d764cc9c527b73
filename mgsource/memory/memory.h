// The memory manager: the DS and AZ zones of relocatable handles, plain
// pointer blocks, the failure record and the block primitives.
//
// Every subsystem allocates through this module. Its exported entries, the
// manager API that external code links against, are declared in
// qxapi/memory.h; what follows is the engine's own.
#pragma once

#include "qxapi/memory.h"
#include "qxtypes.h"

// Start and end (manager pre-initialisation and the last step of exit).
MgErr MemInit();
void MemExit();
// Runs the AZ idle check when one was scheduled (called by the main loop).
void AZIdleCheck();
bool AZIdleCheckPending();

// "memoryChecking" and "CheckHighWaterMarks" switches (set by start-up from
// the preference file).
void MemSetChecking(bool on);
bool MemGetChecking();
void MemSetCheckHighWaterMarks(bool on);
// Byte counter of all handle bytes (data plus headers, both zones).
int64 MemHandleBytes();

// A handle together with the zone it belongs to.
class ZoneHandle {
public:
    enum Kind : int32 { kAZ = 1, kDS = 2, kAZ2 = 3 };
    ZoneHandle() = default;
    ZoneHandle(UHandle h, int32 kind) : mHandle(h), mKind(kind) {}
    UPtr Data() const { return mHandle ? *mHandle : nullptr; }
    ConstUPtr ConstData() const { return mHandle ? *mHandle : nullptr; }
    int32 Size() const;
    MgErr Dispose();
    bool Holds(UHandle h) const { return mHandle == h; }
    void Set(UHandle h, int32 kind) {
        mHandle = h;
        mKind = kind;
    }
    void Clear() { mHandle = nullptr; }
    UHandle Handle() const { return mHandle; }
    int32 ZoneKind() const { return mKind; }

private:
    UHandle mHandle = nullptr;
    int32 mKind = 0;
};

// Master-pointer blocks and free master pointers of a zone (kind 1 AZ, 2 DS);
// false when the manager is not started. For checks and tests.
bool MemGetZoneInfo(int32 kind, int32* blockCount, int32* freeCount);
// The alert of a failure report goes through gMemAlertSeams (memalertseams.h).
// Installs the program's new handler (throws std::bad_alloc, "bad
// allocation"). Lives beside the operators new and delete; MemInit calls it.
void MemInstallNewHandler();
