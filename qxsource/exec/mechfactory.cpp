// Queues and notifiers: element stores, units and their factories.
//
// A unit (one queue or notifier) holds a ring of slots and two
// synchronisation records: removers (clumps waiting to remove or receive)
// and inserters (clumps waiting for space). A factory hands out refnums
// (cookies of its jar) for units, keeps the refnums obtained under one name
// together, and counts the uses of a unit so that it is deleted only when the
// last refnum is gone and no operation is still inside it.
//
// Lock order: namesLock, jarLock, unit mutex, SynchRec mutex, waiter-record
// mutex. jarLock is held only for cookie look-ups and use counts; the unit
// mutex for a whole operation on the unit. Relaunching a waiter only queues
// its element, so no operation here waits for a clump.

#include "qxsource/exec/mechfactory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdcopy.h"

namespace {

// The text of a name handle reference; empty for none.
std::string NameText(LStrHandle* name) {
    if (!name || !*name || !**name) return {};
    int32 n = (**name)->cnt;
    const int32 size = DSGetHandleSize(UHandle(*name));
    // The stored length is not relied on: a count that is negative or larger than the handle is
    // cut to what follows the 4-byte count. A 10-byte handle that claims 50 characters yields 6.
    if (n < 0 || n > size - 4) n = size > 4 ? size - 4 : 0;
    return std::string(reinterpret_cast<const char*>((**name)->str), size_t(n));
}

MgErr CopyNameOut(UHandle name, LStrHandle* out) {
    if (!out) return kMgErrNone;
    UHandle h = UHandle(*out);
    MgErr err = DSCopyHandle(&h, name);
    // The caller's handle serves as the target of the copy, and its reference is replaced only
    // when the copy succeeded.
    if (!err) *out = LStrHandle(h);
    return err;
}

// The value at destination replaced by the default of td.
void ResetValue(const TD* td, void* destination) {
    if (td && destination) ResetToDefaultData(td, destination);
}

} // namespace

// ---- The store --------------------------------------------------------------------------

void MechStore::Construct(int32 initialSlots, int32 max, const TD* td, int32 isLossy) {
    // The store owns this copy of the type, so the caller may dispose its own. Destruct frees it.
    elementType = TDDup(td);
    if (!elementType) QX_THROW(kMgErrMemFull, "Out of memory when copying the element type in MechStore");
    elementSize = DataSize(elementType);
    if (elementSize < 0) elementSize = 0;
    if (max == 0) {
        DWarn("Max space cannot be zero; changing to -1 (unbounded)");
        max = -1;
    }
    // A bounded store never gets more slots than its maximum: 16 initial slots with a maximum of 4
    // become 4. Grow relies on this when it takes a capacity at the maximum as full.
    if (max > 0 && max < initialSlots) {
        DWarnInternal("Why allocate more space than needed?");
        initialSlots = max;
    }
    if (max < 0 && isLossy) {
        DWarn("Without bounds, setting lossy TRUE is meaningless.");
        isLossy = 0;
    }
    maximum = max < 0 ? -1 : max;
    lossy = isLossy;
    MgErr err = Grow(initialSlots);
    if (err) {
        DSDisposePtr(UPtr(elementType));
        elementType = nullptr;
        QX_THROW(err, "Failed to allocate the slots of MechStore");
    }
}

void MechStore::Destruct() {
    if (slots) {
        // Runs over the whole capacity, not just the counted elements. A free slot also holds a
        // valid value, either the default from Grow or whatever an earlier swap left there, and
        // that value may own memory.
        for (int32 i = 0; i < capacity; ++i)
            DeflateValue(elementType, Slot(i));
        DSDisposePtr(UPtr(slots));
    }
    if (elementType) DSDisposePtr(UPtr(elementType));
    slots = nullptr;
    elementType = nullptr;
    capacity = count = head = tail = 0;
}

// Elements go in by swapping, not copying, so on success the caller's buffer holds the slot's
// previous value and the caller has to dispose of that. On an error the buffer is unchanged.
MgErr MechStore::Insert(void* element, bool atBack) {
    if (!element) {
        DWarn("Element to add is a required input.");
        return kMgErrArg;
    }
    // A full ring has head equal to tail, which is also how an empty one looks; only count tells
    // them apart. With capacity 3, head and tail at 1 and lossy set, an insert at the back swaps
    // with slot 1, the oldest, and moves both indexes to 2. An insert at the front moves both to
    // 0, swaps out the newest there and makes the new element the head. With one slot both ways
    // replace the same element.
    if (count == capacity) {
        if (capacity == maximum && lossy) {
            if (atBack) {
                // The oldest element goes back to the caller.
                SwapBlock(element, Slot(tail), elementSize);
                head = (head + 1) % capacity;
                tail = (tail + 1) % capacity;
            } else {
                // The newest element goes back; the new one becomes the front.
                head = head == 0 ? capacity - 1 : head - 1;
                tail = tail == 0 ? capacity - 1 : tail - 1;
                SwapBlock(element, Slot(tail), elementSize);
            }
            return kMgErrNone;
        }
        // At the maximum this gives kMechFull with nothing changed, which MechFactory::Insert
        // turns into a wait.
        MgErr err = Grow(-1);
        if (err) return err;
    }
    if (atBack) {
        SwapBlock(element, Slot(tail), elementSize);
        tail = (tail + 1) % capacity;
    } else {
        head = head == 0 ? capacity - 1 : head - 1;
        SwapBlock(element, Slot(head), elementSize);
    }
    ++count;
    return kMgErrNone;
}

MgErr MechStore::Remove(void* destination, int32 copy) {
    if (count <= 0) return kMechEmpty;
    if (copy) return destination ? CopyData(elementType, Slot(head), destination) : kMgErrNone;
    // The swap parks the destination's old value in the slot, where it stays valid until a later
    // insert swaps it out or Destruct deflates it. Without a destination the element itself is
    // left there in the same way.
    if (destination) SwapBlock(destination, Slot(head), elementSize);
    head = (head + 1) % capacity;
    --count;
    return kMgErrNone;
}

void MechStore::Reset() {
    // Moves the indexes only. The values stay in their slots and still belong to the store, so
    // nothing leaks and the slots can be reused at once.
    tail = head = count = 0;
}

MgErr MechStore::GetAll(const TD* arrayTd, UHandle* destination, int32 copy) {
    (void)arrayTd; // the array's element type is the store's own
    if (!destination) {
        // Without a destination there is nothing to build: the call only reports an empty store
        // or, unless copying, empties it.
        if (count <= 0) return kMechEmpty;
        if (!copy) Reset();
        return kMgErrNone;
    }
    // The caller's old array is let go first, and its reference is cleared before the disposal so
    // that it never points at freed memory. From here until the end the destination is null, which
    // is also what an empty store or a failure leaves behind.
    UHandle old = QxLoadHandle(destination);
    if (old) {
        UHandle var = old;
        QxStoreHandle(destination, nullptr);
        SetArraySizeFromTDPtr(elementType, 1, &var, 0);
        DSDisposeHandle(var);
    }
    if (count <= 0) return kMechEmpty;
    UHandle h = nullptr;
    MgErr err = SetArraySize1DFromTDPtr(elementType, &h, count);
    if (err) return err;
    // The array begins with its 4-byte count; the elements follow at the next offset that suits
    // their alignment.
    const int32 hdr = TDAlignedOffset(elementType, 4);
    const int32 n = count;
    for (int32 i = 0; i < n; ++i) {
        // The read index wraps like the ring: with capacity 4, head 3 and 3 elements it visits
        // slots 3, 0 and 1, so the array comes out front first.
        uInt8* slot = Slot((head + i) % capacity);
        uInt8* dst = reinterpret_cast<uInt8*>(*h) + hdr + int64(i) * elementSize;
        if (copy) {
            err = CopyData(elementType, slot, dst);
            if (err) {
                // A failed copy discards the partly filled array. The store has not been touched,
                // because copying neither swaps slots nor moves the indexes.
                SetArraySizeFromTDPtr(elementType, 1, &h, 0);
                DSDisposeHandle(h);
                return err;
            }
        } else {
            InflateDefData(elementType, dst);
            SwapBlock(dst, slot, elementSize);
        }
    }
    if (!copy) Reset();
    QxStoreHandle(destination, h);
    return kMgErrNone;
}

// Enlarges the ring to n slots, or picks the size itself when n is negative. The old block stays
// in use until the new one is complete, so every failure leaves the store as it was.
MgErr MechStore::Grow(int32 n) {
    if (maximum > 0 && capacity >= maximum) return kMechFull;
    if (maximum > 0 && n > maximum) {
        DWarnInternal("Cannot allocate more space than maximum");
        n = maximum;
    } else if (n < 0) {
        // Doubles the capacity, starting from 16 and stopping at the maximum: 16 becomes 32, or 20
        // when the maximum is 20. Above 0x3FFFFFFF doubling would overflow an int32, so the
        // largest int32 is used instead.
        n = capacity > 0 ? (capacity > 0x3FFFFFFF ? 0x7FFFFFFF : 2 * capacity) : 16;
        if (maximum > 0 && n > maximum) n = maximum;
    } else if (n <= capacity) {
        DWarn("Do not call to deallocate space.");
        return kMgErrArg;
    }
    const int32 old = capacity;
    // If the wanted size cannot be had, the second round asks for a single extra slot. Growing
    // from 16 to 32 falls back to 17, which is still enough for the insert that needed room.
    for (int32 attempt = 0; attempt < 2; ++attempt, n = old + 1) {
        // A maximum from compiled code may make the block larger than the
        // address space: refuse it instead of overflowing the size.
        const int64 bytes = int64(n) * elementSize;
        if (bytes > 0x7FFFFFFF) continue;
        // An element size of 0 still asks for one byte, so a null block can only mean that the
        // allocation failed.
        auto* block = reinterpret_cast<uInt8*>(DSNewPtr(int32(bytes > 0 ? bytes : 1)));
        if (!block) continue;
        MgErr err = kMgErrNone;
        int32 filled = old;
        for (; filled < n; ++filled) {
            err = InflateDefData(elementType, block + int64(filled) * elementSize);
            if (err) break;
        }
        if (err) {
            // Only the new slots inflated so far are undone. The first old slots of this block
            // have not been written yet and must not be deflated.
            for (int32 i = old; i < filled; ++i)
                DeflateValue(elementType, block + int64(i) * elementSize);
            DSDisposePtr(UPtr(block));
            if (attempt == 1) return err;
            continue;
        }
        // Unroll the old ring: head .. old-1, then 0 .. head-1.
        if (slots) {
            // With 4 slots and head at 2, slots 2 and 3 are copied first and slots 0 and 1 after
            // them, so the front element lands in slot 0. The bytes are moved without duplicating
            // what they own; that is why the old block is disposed without deflating its values.
            const int64 first = int64(old - head) * elementSize;
            std::memcpy(block, slots + int64(head) * elementSize, size_t(first));
            std::memcpy(block + first, slots, size_t(int64(head) * elementSize));
            DSDisposePtr(UPtr(slots));
        }
        slots = block;
        capacity = n;
        head = 0;
        tail = count % capacity;
        return kMgErrNone;
    }
    return kMgErrMemFull;
}

// ---- Units -------------------------------------------------------------------------------

MechUnit::MechUnit(LStrHandle* nameRef, int32 initialSlots, int32 maximum, const TD* td, int32 lossy) {
    // An empty name counts as none: the unit keeps no name handle, and Release uses that to tell
    // that there is no entry in the name map to look after.
    const std::string text = NameText(nameRef);
    if (!text.empty()) {
        if (DSCopyHandle(&name, UHandle(*nameRef)) != kMgErrNone) {
            if (name) DSDisposeHandle(name);
            QX_THROW(kMgErrMemFull, "Out of memory when copying name in MechUnit");
        }
    }
    // C++ does not run the destructor of an object whose constructor throws, so from here on each
    // failure has to free by hand what the earlier steps made.
    MgErr err = ThMutexCreate(&mutex, nullptr);
    if (err) {
        if (name) DSDisposeHandle(name);
        QX_THROW(err, "Failed create mutex in MechUnit");
    }
    try {
        store.Construct(initialSlots, maximum, td, lossy);
        SynchRecCreate(&removers);
        SynchRecCreate(&inserters);
    } catch (...) {
        // The inserters are created last, so they are never complete when an exception arrives
        // here and need no disposal.
        SynchRecDispose(&removers);
        store.Destruct();
        ThMutexDestroy(mutex);
        if (name) DSDisposeHandle(name);
        throw;
    }
}

// Reached from Unuse when the last use is gone, or from Obtain for a unit whose refnum was not
// handed out. No operation may still hold the mutex, since it is destroyed here.
MechUnit::~MechUnit() {
    if (name) DSDisposeHandle(name);
    SynchRecDispose(&removers);
    SynchRecDispose(&inserters);
    ThMutexDestroy(mutex);
    store.Destruct();
}

MgErr NotifierUnit::GetElements(const TD* td, void* destination, int32 copy) {
    if (!td) td = store.elementType;
    // An empty notifier is not an error: the destination is set to the type's default and the call
    // succeeds. The type falls back to the store's own when the caller gives none.
    if (store.count <= 0) {
        ResetValue(td, destination);
        return kMgErrNone;
    }
    if (!destination) return copy ? kMgErrNone : store.Remove(nullptr, 0);
    return store.Remove(destination, copy);
}

MgErr QueueUnit::GetElements(const TD* td, void* destination, int32 copy) {
    MgErr err = store.GetAll(td, static_cast<UHandle*>(destination), copy);
    // An empty queue is a valid answer. GetAll has already set the destination to a null handle,
    // so the caller gets an empty array and no error.
    return err == kMechEmpty ? kMgErrNone : err;
}

// ---- Factories ---------------------------------------------------------------------------

MechFactory::MechFactory(int32* sequenceCounter) : mSequenceCounter(sequenceCounter) {
    mJar = MCNewJar();
    if (!mJar) QX_THROW(kMgErrMemFull, "Failed create main jar1 in MechFactory.cpp");
    // The destructor does not run when this constructor throws, so each failing step frees what
    // the steps before it made.
    MgErr err = ThMutexCreate(&mNamesLock, nullptr);
    if (err) {
        MCDisposeJar(mJar);
        QX_THROW(err, "Failed mutex create in constructor in MechFactory.cpp");
    }
    err = ThMutexCreate(&mJarLock, nullptr);
    if (err) {
        ThMutexDestroy(mNamesLock);
        MCDisposeJar(mJar);
        QX_THROW(err, "Failed mutex create jarLid in constructor in MechFactory.cpp");
    }
}

MechFactory::~MechFactory() {
    UHandle list = nullptr;
    if (MCGetCookieList(mJar, &list) == kMgErrNone && list) {
        int32 count = 0;
        std::memcpy(&count, *list, 4);
        // The cookies are copied out of the list before anything is released, because each release
        // disposes a cookie of the same jar. The jar and both locks are destroyed last, as Release
        // still uses them.
        std::vector<int32> cookies(size_t(count > 0 ? count : 0));
        if (count > 0) std::memcpy(cookies.data(), *list + 4, size_t(count) * 4);
        AZDisposeHandle(list);
        for (int32 c : cookies)
            ReleaseRefnum(c);
    }
    MCDisposeJar(mJar);
    mNames.clear();
    ThMutexDestroy(mNamesLock);
    ThMutexDestroy(mJarLock);
}

MechUnit* MechFactory::CreateUnit(LStrHandle*, int32, int32, const TD*, int32) {
    // Obtain treats a null unit as a failure and reports kMgErrArg, so a factory that hands out
    // units has to override this.
    return nullptr;
}

MechUnit* NotifierFactory::CreateUnit(LStrHandle* name, int32 initialSlots, int32 maximum, const TD* td, int32 lossy) {
    return new NotifierUnit(name, initialSlots, maximum, td, lossy);
}

MechUnit* QueueFactory::CreateUnit(LStrHandle* name, int32 initialSlots, int32 maximum, const TD* td, int32 lossy) {
    return new QueueUnit(name, initialSlots, maximum, td, lossy);
}

// Turns a refnum into its unit and counts a use in the same locked step, so that the unit cannot
// be deleted between being found and being used. Returns 0 on success, and then the caller owes
// one Unuse; on failure it returns 1 with a null unit and nothing is owed.
int32 MechFactory::Lookup(int32 refnum, MechUnit** unit) {
    ThMutexLock hold(mJarLock);
    MechUnit* u = nullptr;
    if (!refnum || MCGetCookieInfo(mJar, MCCookie(refnum), &u) != kMgErrNone || !u) {
        *unit = nullptr;
        return 1;
    }
    ++u->useCount;
    *unit = u;
    return 0;
}

// Call this only after letting go of the unit's mutex, since it may delete the unit and the mutex
// with it. The unit's existence counts as a use of its own, given up by Release, so ordinary
// operations bring the count back to 1 and not to 0. The deletion happens outside jarLock.
void MechFactory::Unuse(MechUnit* unit) {
    bool last;
    {
        ThMutexLock hold(mJarLock);
        last = --unit->useCount == 0;
    }
    if (last) delete unit;
}

int32 MechFactory::LiveRefnums() {
    // Counts cookies, not units: two refnums obtained under one name count as 2.
    int32 n = 0;
    MCJarSize(mJar, &n);
    return n;
}

// Finds the unit of a name or creates one, and makes a new refnum for it. When the name exists,
// create, maximum and lossy have no effect: the unit keeps the limits it was made with, and only
// the element type has to match. Holding namesLock throughout keeps two callers from creating the
// same name twice.
MgErr MechFactory::Obtain(LStrHandle* name, const TD* td, int32 create, int32* created, int32* refnum,
                          CleanupProc cleanupProc, int32 maximum, int32 lossy) {
    *refnum = 0;
    *created = 0;
    if (!td) return kMgErrArg;
    MgErr result = kMgErrNone;
    {
        ThMutexLock names(mNamesLock);
        const std::string text = NameText(name);
        auto found = text.empty() ? mNames.end() : mNames.find(text);
        if (found != mNames.end() && !found->second.empty()) {
            MechUnit* unit = nullptr;
            if (Lookup(found->second.front(), &unit)) return kMgErrArg;
            {
                ThMutexLock jar(mJarLock);
                ThMutexLock u(unit->mutex);
                if (unit->destroyed) {
                    result = kMgErrArg;
                } else if (CompareTD(unit->store.elementType, td) != 0) {
                    result = kMechTypeMismatch;
                } else {
                    // The cookie carries the unit pointer that Lookup reads back. Every obtain
                    // gets a cookie of its own, even for the same unit, so that each refnum can be
                    // released separately.
                    MCCookie c = MCNewCookie(mJar, &unit);
                    if (!c) {
                        result = kMgErrMemFull;
                    } else {
                        try {
                            // The list may run out of memory, so it is extended before the count
                            // changes; on failure only the new cookie has to be taken back.
                            found->second.push_back(int32(c));
                            ++unit->refnumCount;
                            *refnum = int32(c);
                        } catch (const std::bad_alloc&) {
                            MCDisposeCookie(mJar, c, nullptr);
                            result = kMgErrMemFull;
                        }
                    }
                }
            }
            Unuse(unit);
        } else if (create != 1) {
            // An unnamed request also ends here unless create is exactly 1, because an empty name
            // is never looked up.
            result = kMechNoSuchName;
        } else {
            MechUnit* unit = nullptr;
            MCCookie c = 0;
            try {
                // A bounded unit asks for all its slots at once, an unbounded one for 16: a
                // maximum of 5 gives 5 slots, while 0 or -1 gives 16 and the store treats it as
                // unbounded.
                unit = CreateUnit(name, maximum > 0 ? maximum : 16, maximum, td, lossy);
                if (!unit) QX_THROW(kMgErrArg, "No unit created");
                {
                    ThMutexLock jar(mJarLock);
                    c = MCNewCookie(mJar, &unit);
                }
                if (!c) QX_THROW(kMgErrMemFull, "Failed create cookie1 in MechFactory.cpp");
                if (!text.empty()) {
                    try {
                        mNames[text] = std::vector<int32>{int32(c)};
                    } catch (const std::bad_alloc&) {
                        QX_THROW(kMgErrMemFull, "Failed create refnumlist in MechFactory.cpp");
                    }
                }
                *refnum = int32(c);
                *created = 1;
            } catch (const QXExcept& e) {
                // The cookie goes before the unit, so that no look-up can reach a deleted unit. If
                // CreateUnit itself threw, both are still unset and deleting the null pointer does
                // nothing.
                if (c) {
                    ThMutexLock jar(mJarLock);
                    MCDisposeCookie(mJar, c, nullptr);
                }
                delete unit;
                *refnum = 0;
                result = e.GetError() ? e.GetError() : kMgErrGeneric;
            } catch (const std::bad_alloc&) {
                if (c) {
                    ThMutexLock jar(mJarLock);
                    MCDisposeCookie(mJar, c, nullptr);
                }
                delete unit;
                *refnum = 0;
                result = kMgErrMemFull;
            }
        }
    }
    if (result == kMgErrNone) {
        // Each refnum gets its own registration, made only once the refnum is sure to be handed
        // out and after namesLock has been released.
        if (cleanupProc) RTSetCleanupProc(cleanupProc, *refnum, kCleanTopEnd);
    } else {
        *refnum = 0;
    }
    return result;
}

// Gives up one refnum, or with force every refnum of the name. The unit ends when its refnum count
// reaches 0 or less; its last elements are then moved to the destination. If other refnums remain,
// the destination gets a copy and the unit keeps its contents.
MgErr MechFactory::Release(int32 refnum, int32 force, const TD* td, void* destination, LStrHandle* nameOut,
                           CleanupProc cleanupProc) {
    // Held to the end, so no Obtain can join the unit between the drop of its refnum count and the
    // removal of its name.
    ThMutexLock names(mNamesLock);
    MechUnit* unit = nullptr;
    {
        ThMutexLock jar(mJarLock);
        if (!refnum || MCGetCookieInfo(mJar, MCCookie(refnum), &unit) != kMgErrNone || !unit) return kMgErrArg;
        // The caller's use keeps the unit while this call works on it.
        ++unit->useCount;
        // With the cookie gone first, a second release of the same refnum fails at the look-up and
        // cannot lower the count twice.
        MCDisposeCookie(mJar, MCCookie(refnum), nullptr);
        if (unit->name) {
            const std::string text(reinterpret_cast<const char*>(*unit->name + 4),
                                   size_t(std::max<int32>(0, reinterpret_cast<LStr*>(*unit->name)->cnt)));
            auto it = mNames.find(text);
            if (it == mNames.end()) {
                DWarn("Name not inserted into map correctly. Linked to wrong copy of nameHP in buildmech?");
            } else if (force) {
                // Zero becomes -1 at the common decrement below, which meets the test for the end
                // of the unit however many refnums there were. The other cookies are disposed, so
                // those refnums are refused from now on.
                unit->refnumCount = 0;
                for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
                    if (*r != refnum) MCDisposeCookie(mJar, MCCookie(*r), nullptr);
                it->second.clear();
            } else {
                std::erase(it->second, refnum);
            }
        } else if (force) {
            unit->refnumCount = 0;
        }
    }
    MgErr result = kMgErrNone, nameErr = kMgErrNone;
    bool existenceEnds = false;
    {
        ThMutexLock u(unit->mutex);
        if (cleanupProc) RTSetCleanupProc(cleanupProc, refnum, kCleanRemove);
        if (nameOut) nameErr = CopyNameOut(unit->name, nameOut);
        --unit->refnumCount;
        if (unit->refnumCount <= 0) {
            if (unit->name) {
                const std::string text(reinterpret_cast<const char*>(*unit->name + 4),
                                       size_t(std::max<int32>(0, reinterpret_cast<LStr*>(*unit->name)->cnt)));
                mNames.erase(text);
            }
            // The flag ensures that the existence use is given up only once. Operations that had
            // already looked the unit up and are waiting for its mutex see it next and return
            // kMgErrArg.
            if (!unit->destroyed) {
                result = unit->GetElements(td, destination, 0);
                unit->destroyed = 1;
                existenceEnds = true;
            }
            SynchRecSetDisposeStatus(&unit->inserters, refnum);
            SynchRecSetDisposeStatus(&unit->removers, refnum);
            SynchRecWakeAll(&unit->inserters, 1, refnum, false);
            SynchRecWakeAll(&unit->removers, 1, refnum, false);
        } else {
            if (destination) result = unit->GetElements(td, destination, 1);
            SynchRecWakeAll(&unit->inserters, 1, refnum, true);
            SynchRecWakeAll(&unit->removers, 1, refnum, true);
        }
    }
    // Use counts change under jarLock only: the unit's existence ends here,
    // while this call's own use still keeps the unit.
    if (existenceEnds) Unuse(unit);
    // Ends the use counted at the top. On a final release with no other operation inside, the
    // count goes from 1 to 2 and then, through the two calls, back to 0, which deletes the unit.
    Unuse(unit);
    // An error from handing out the elements takes precedence over one from copying the name. The
    // refnum is released in either case.
    return result ? result : nameErr;
}

void MechFactory::ReleaseRefnum(int32 refnum) {
    Release(refnum, 0, nullptr, nullptr, nullptr, nullptr);
}

// Hands the element to a waiting receiver or stores it. When a bounded store is full the call
// returns kMgErrNone with waiter->pending set to 1: the element has not been taken, and the caller
// has to wait. Pending must therefore be checked as well as the result.
MgErr MechFactory::Insert(int32 refnum, int32 tag, void* element, RelaunchData* waiter) {
    if (waiter) waiter->pending = 0;
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return kMgErrArg;
    MgErr result = kMgErrNone;
    {
        ThMutexLock u(unit->mutex);
        if (unit->destroyed) {
            result = kMgErrArg;
        } else {
            unit->sequence = tag;
            // Receivers already waiting come first; the element goes into the store only when the
            // delivery returns 0.
            if (!SynchRecDeliver(&unit->removers, unit->store.elementType, element, tag, refnum)) {
                // Tag 2 adds at the back, any other tag at the front. With 2 of 2 slots used and
                // lossy off, Grow refuses and the kMechFull branch below lists the waiter.
                result = unit->store.Insert(element, tag == 2);
                if (result == kMechFull) {
                    result = kMgErrNone;
                    if (waiter) {
                        waiter->done = 0;
                        waiter->pending = 1;
                        if (SynchRecAddWaiter(&unit->inserters, waiter) != kMgErrNone) {
                            // Not listed: nobody would wake it.
                            waiter->pending = 0;
                            result = kMgErrMemFull;
                        }
                    } else {
                        DWarn("No rdata implies Notifier. Notifier should never return bufferFull!");
                    }
                }
            }
        }
    }
    Unuse(unit);
    return result;
}

// Takes the front element at once or lists the waiter for a later one. As in Insert, a result of
// kMgErrNone with waiter->pending at 1 means that the destination has not been filled yet.
MgErr MechFactory::Remove(int32 refnum, void* destination, RelaunchData* waiter, int32 waitForNew,
                          int32* lastSequence) {
    if (!waiter) {
        DWarn("RelaunchData cannot be NULL");
        return kMgErrArg;
    }
    waiter->pending = 0;
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return kMgErrArg;
    MgErr result = kMgErrNone;
    {
        // The test for an element and the listing of the waiter share one hold of the mutex.
        // Otherwise an Insert could slip in between them, find nobody waiting, and leave this
        // waiter asleep beside a stored element.
        ThMutexLock u(unit->mutex);
        bool wait;
        if (unit->destroyed) {
            result = kMgErrArg;
            wait = false;
        } else if (mSequenceCounter &&
                   (waitForNew || (lastSequence && MillisecCmp(uInt32(unit->sequence), uInt32(*lastSequence)) <= 0))) {
            // Applies only to a factory with a sequence counter. If the unit is at 7 and the
            // caller last saw 7, it waits; if it last saw 6, it takes the element now and 7 is
            // recorded. A nonzero waitForNew waits in both cases.
            wait = true;
        } else {
            wait = unit->store.count <= 0;
            if (!wait) {
                result = unit->store.Remove(destination, waiter->copy);
                // Taking an element out makes room for one more, so the next clump waiting to
                // insert gets its turn.
                SynchRecWakeNext(&unit->inserters, refnum);
                if (lastSequence) *lastSequence = unit->sequence;
            }
        }
        if (wait) {
            waiter->pending = 1;
            if (SynchRecAddWaiter(&unit->removers, waiter) != kMgErrNone) {
                // Without a listing no wake-up would come, so the caller must not be told to wait.
                waiter->pending = 0;
                result = kMgErrMemFull;
            }
        }
    }
    Unuse(unit);
    return result;
}

MgErr MechFactory::GetStatus(int32 refnum, LStrHandle* nameOut, int32* removersOut, int32* insertersOut,
                             int32* countOut, int32* maximumOut, const TD* td, void* destination, int32 withElements) {
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return kMgErrArg;
    MgErr result = kMgErrNone;
    {
        ThMutexLock u(unit->mutex);
        if (unit->destroyed) {
            // The name is copied inside the condition, so if that fails the remaining outputs are
            // left unwritten.
            result = kMgErrArg;
        } else if (nameOut && (result = CopyNameOut(unit->name, nameOut)) != kMgErrNone) {
        } else {
            if (removersOut) *removersOut = SynchRecWaiterCount(&unit->removers);
            if (insertersOut) *insertersOut = SynchRecWaiterCount(&unit->inserters);
            if (countOut) *countOut = unit->store.count;
            if (maximumOut) *maximumOut = unit->store.maximum;
            if (destination) {
                // Asking for status never consumes anything: elements are copied, or the
                // destination is set to its default when they are not wanted.
                if (withElements)
                    result = unit->GetElements(td, destination, 1);
                else
                    ResetValue(td ? td : unit->store.elementType, destination);
            }
        }
    }
    Unuse(unit);
    return result;
}

MgErr MechFactory::GetSequence(int32 refnum, int32* sequenceOut) {
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return kMgErrArg;
    {
        ThMutexLock u(unit->mutex);
        if (sequenceOut) *sequenceOut = unit->sequence;
    }
    Unuse(unit);
    return kMgErrNone;
}

MgErr MechFactory::Flush(int32 refnum, const TD* td, void* destination) {
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return kMgErrArg;
    MgErr result;
    {
        ThMutexLock u(unit->mutex);
        result = unit->GetElements(td, destination, 0);
        // A flush can free many slots at once, so all waiting inserters are woken, where Remove
        // wakes only the next one.
        SynchRecWakeAll(&unit->inserters, 0, refnum, false);
    }
    Unuse(unit);
    return result;
}

// The member pointer selects the list to search, removers or inserters, so both kinds of
// cancelling share the look-up, the locking and the test for a destroyed unit.
MgErr MechFactory::CancelWait(int32 refnum, int32 identity, SynchRec MechUnit::*side) {
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return kMgErrArg;
    MgErr result = kMgErrNone;
    {
        ThMutexLock u(unit->mutex);
        if (unit->destroyed)
            result = kMgErrArg;
        else
            SynchRecWakeWaiter(&(unit->*side), identity, refnum);
    }
    Unuse(unit);
    return result;
}

MgErr MechFactory::CancelRemoveWait(int32 refnum, int32 identity) {
    return CancelWait(refnum, identity, &MechUnit::removers);
}

MgErr MechFactory::CancelInsertWait(int32 refnum, int32 identity) {
    return CancelWait(refnum, identity, &MechUnit::inserters);
}

void MechFactory::DropWaiter(int32 refnum, int32 identity) {
    MechUnit* unit = nullptr;
    if (Lookup(refnum, &unit)) return;
    {
        ThMutexLock u(unit->mutex);
        // The caller does not say on which side the waiter is listed, so both are tried. An
        // unknown refnum is passed over silently, as there is then no listing to remove.
        unit->removers.DropWaiter(identity);
        unit->inserters.DropWaiter(identity);
    }
    Unuse(unit);
}

// ---- The two factories -----------------------------------------------------------------------

namespace {
MechFactory* gNotifierFactory = nullptr;
MechFactory* gQueueFactory = nullptr;
// The notifier factory is given the address of this counter and the queue factory is built without
// one; Remove uses that difference to decide whether sequence numbers matter.
int32 gSequenceCounter = 0;
} // namespace

int32* MechSequenceCounter() {
    return &gSequenceCounter;
}

// Null before MechFactoriesInit and again after MechFactoriesUninit, as is the queue factory.
MechFactory* TheNotifierFactory() {
    return gNotifierFactory;
}

MechFactory* TheQueueFactory() {
    return gQueueFactory;
}

namespace {

// A record's listings on either factory, by the refnums it waits on (the
// identity is the record's own, so the other factory's numbers drop nothing).
void UnlistRecord(RelaunchData* rd) {
    const int32 id = int32(rd->occurrence);
    for (MechFactory* f : {gQueueFactory, gNotifierFactory}) {
        if (!f) continue;
        if (rd->refnumList && *rd->refnumList && **rd->refnumList) {
            UHandle h = *rd->refnumList;
            const int32 size = int32(DSGetHandleSize(h));
            int32 n = 0;
            if (size >= 4) std::memcpy(&n, *h, 4);
            // The count is limited to what the handle can hold: a 12-byte handle that claims 5
            // refnums has room for 2, so 2 are read.
            if (n < 0 || n > (size - 4) / 4) n = size >= 4 ? (size - 4) / 4 : 0;
            for (int32 i = 0; i < n; ++i) {
                int32 r = 0;
                std::memcpy(&r, *h + 4 + 4 * i, 4);
                if (r) f->DropWaiter(r, id);
            }
        }
        // A record may carry a single refnum besides the list or instead of it, so this is checked
        // separately.
        if (rd->refnum) f->DropWaiter(rd->refnum, id);
    }
}

} // namespace

MgErr MechFactoriesInit() {
    // A second call keeps the existing factories and reports success, so refnums already handed
    // out stay valid.
    if (gNotifierFactory || gQueueFactory) {
        DWarn("initializing twice???");
        return kMgErrNone;
    }
    try {
        gNotifierFactory = new NotifierFactory(&gSequenceCounter);
        gQueueFactory = new QueueFactory();
    } catch (...) {
        // If the second constructor throws, the first factory already exists and has to be
        // deleted; if the first one throws, the pointer is still null and the delete does nothing.
        delete gNotifierFactory;
        gNotifierFactory = nullptr;
        gQueueFactory = nullptr;
        return kMgErrMemFull;
    }
    // Registered only when both factories are complete, so a failed start leaves no unlister
    // behind.
    RelaunchSetUnlister(&UnlistRecord);
    return kMgErrNone;
}

void MechFactoriesUninit() {
    // The unlister is withdrawn first, so that no record is unlisted through a factory that is
    // being deleted. Each delete releases the refnums that are still open.
    RelaunchSetUnlister(nullptr);
    DPrintf("QueueFactory Uninit");
    delete gQueueFactory;
    gQueueFactory = nullptr;
    DPrintf("NotifierFactory Uninit");
    delete gNotifierFactory;
    gNotifierFactory = nullptr;
}
