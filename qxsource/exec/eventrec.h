// Event records: the 11-word header every event carries (where it comes
// from, what it is, when it happened), the data, typed and flag records, the
// shared type holder of data events and the reference-counted holder through
// which the event oracle shares one record among many queues.
//
// Counts of holders and type holders change atomically: producers release
// their holder after dispatch on their own thread while queues release under
// their own locks, so no single lock covers every change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qxdata/td.h"
#include "qxtypes.h"

// Source kinds and types of the events this code makes.
constexpr int32 kEvSourceNotifier = 17;
constexpr int32 kEvSourceUser = 25;
constexpr int32 kEvTypeUser = 1000;
constexpr int32 kEvTypeTimeout = 0x40000001;
constexpr uInt32 kEvGuard = 0xDEADBEEF;

// The header, in the order compiled code reads it (all 32-bit words).
struct QXEventHeader {
    void* m_heap;     //  0 panel object heap or null
    void* m_ddo;      //  4 panel object or null
    int32 m_viRefC;   //  8 set by the dispatcher
    int32 m_flags;    // 12 third part of the registration key
    void* m_callback; // 16
    int32 m_cbarg;    // 20
    uInt32 guard;     // 24 0xDEADBEEF
    int32 m_eSource;  // 28
    int32 m_eType;    // 32 bit 31: filter event
    uInt32 time;      // 36 MilliSecs when made
    int32 m_ref;      // 40 the refnum the event concerns
};
static_assert(std::is_standard_layout_v<QXEventHeader> && sizeof(QXEventHeader) == 44);
static_assert(offsetof(QXEventHeader, m_viRefC) == 8 && offsetof(QXEventHeader, m_flags) == 12);
static_assert(offsetof(QXEventHeader, m_eSource) == 28 && offsetof(QXEventHeader, m_eType) == 32);
static_assert(offsetof(QXEventHeader, time) == 36 && offsetof(QXEventHeader, m_ref) == 40);

// Base record: the virtual table, then the header (compiled code reads the
// header at +4 of the record GetEventRTData hands it).
class QXEvent {
public:
    QXEvent(void* heap, void* ddo, uInt32 time, int32 source, int32 type, int32 flags);
    virtual ~QXEvent() = default;
    QXEventHeader* Header() { return &mHdr; }
    void* Heap() const { return mHdr.m_heap; }
    void* Ddo() const { return mHdr.m_ddo; }
    int32 Ref() const { return mHdr.m_ref; }
    int32 Type() const { return mHdr.m_eType; }
    void SetViRefC(int32 v) { mHdr.m_viRefC = v; }
    bool IsViRefC(int32 v) const { return mHdr.m_viRefC == v; }
    int32 Source() const { return mHdr.m_eSource; }
    int32 Flags() const { return mHdr.m_flags; }
    void Dump() const;
    // The value the record carries and its type (null for records without).
    virtual void* Data() { return nullptr; }
    virtual const TD* DataType() const { return nullptr; }
    // A heap copy of this record with a value of its own (records are built
    // on the stack and copied when dispatched; a dispatch copies a record
    // that others may be reading); null when out of memory.
    virtual QXEvent* Clone() const = 0;

    QXEventHeader mHdr;
};
// Offset of the header inside a record: right after the virtual table word.
constexpr int32 kQXEventHeaderOffset = 4;
static_assert(sizeof(QXEvent) == kQXEventHeaderOffset + sizeof(QXEventHeader) && alignof(QXEvent) == 4,
              "one virtual-table word, then the header");
int32 QXEventHeaderOffsetOf(QXEvent* ev); // for checks

// Type shared by a user event refnum and its data events.
struct EventTypeHolder {
    std::atomic<int32> refs;
    TD* type; // private copy, even size
};
// refs 1 and a private copy of td (its size truncated to even); null when
// out of memory or td is null.
EventTypeHolder* EventTypeHolderNew(const TD* td);
void EventTypeHolderRetain(EventTypeHolder* h);
// Drops one reference; at 0 frees the holder and its type copy.
void EventTypeHolderRelease(EventTypeHolder* h);

class QXDataEvent : public QXEvent {
public:
    // The holder gains no reference here: the caller hands one over.
    QXDataEvent(uInt32 time, int32 source, int32 type, int32 flags, int32 ref, EventTypeHolder* holder, void* data);
    ~QXDataEvent() override;
    void* Data() override { return mData; }
    const TD* DataType() const override { return mHolder ? mHolder->type : nullptr; }
    QXEvent* Clone() const override;
    // Moves ownership of data and the holder reference out (the stack record
    // then destroys nothing).
    void Release() {
        mData = nullptr;
        mHolder = nullptr;
    }
    void* mData;
    EventTypeHolder* mHolder;
};

class QXTypedEvent : public QXEvent {
public:
    QXTypedEvent(uInt32 time, int32 source, int32 type, void* data, int32 refnum, const TD* td);
    ~QXTypedEvent() override;
    void* Data() override { return mData; }
    const TD* DataType() const override { return mType; }
    QXEvent* Clone() const override;
    void Release() { mData = nullptr; }
    void* mData;
    const TD* mType;
    int32 mRefnum;
};

class QXFlagEvent : public QXEvent {
public:
    QXFlagEvent(uInt32 time, int32 source, int32 type, int32 flags, uInt8 flag);
    QXEvent* Clone() const override;
    uInt8 mFlag;
};

// Reference-counted holder of a record: {virtual table, refs, pointee}.
class RefCountedPtr {
public:
    explicit RefCountedPtr(QXEvent* ev) : mRefs(1), mPointee(ev) {}
    virtual ~RefCountedPtr();
    QXEvent* Pointee() const { return mPointee; }
    void Retain() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    int32 Refs() const { return mRefs.load(); }
    std::atomic<int32> mRefs;
    QXEvent* mPointee;
};
// refs − 1; at 0 the holder deletes itself and its record.
void RefCountedRelease(RefCountedPtr* p);
// The record of a holder; a null holder or record is corrupted state (DAbort).
QXEvent* RefCountedPointee(RefCountedPtr* p);
