// Pending references of the remote-panel server: what waits for a client's
// answer (a dialog button, the acknowledgement of a closed sub-panel, a
// run-time menu result) and the per-connection list that holds them.
//
//     FPDialogCall call;                          // the caller's record
//     auto* r = new FPDialogAsyncRef(FPNewDialogWaiter(&call, vi));
//     int32 id = conn->mPending.Add(r);           // the number the client echoes
//     ...
//     conn->mPending.Answer(id, button);          // opcodes 38, 40, 41, 50
//     conn->mPending.Cancel(nullptr);             // the connection ends
//
// The numbers handed to clients are opaque: a per-list counter, never an
// address. A number that is not in the list (stale, foreign, made up) finds
// nothing and is ignored.
//
// Numbers read the same in either byte order of the peer: they lie in
// 1..0xFFFFFF with a non-zero low byte, so a number that went out in a
// converted header word and came back unconverted (the run-time menu
// request 47 and its answer 50) has a non-zero top byte and is turned back
// by FPAsyncRefList::IdFromWire; no valid number is another's byte swap.
//
// Lists are touched on the main thread only; Finish wakes the waiting
// thread through the caller's occurrence (or reschedules its clump).
#pragma once

#include <vector>

#include "qxapi/occur.h"
#include "qxtypes.h"

class VIRec;
struct QE;

class FPAsyncRef {
public:
    explicit FPAsyncRef(void* waiter) : mWaiter(waiter) {}
    virtual ~FPAsyncRef() = default;
    FPAsyncRef(const FPAsyncRef&) = delete;
    FPAsyncRef& operator=(const FPAsyncRef&) = delete;

    virtual void Finish() = 0;
    virtual void UserCancel() { mCancelled = 1; }
    // 1 when a waiter that can still be woken was woken.
    virtual int32 Wake() { return 0; }
    virtual void* Waiter() { return mWaiter; }
    virtual void SetFlags(int32 f) { mFlags = f; }
    virtual int32 Flags() { return mFlags; }
    // The VI whose caller waits (null when not known).
    virtual VIRec* WaiterVI() { return nullptr; }
    // The client's answer (-1 until answered).
    virtual void SetResult(int32) {}

protected:
    void* mWaiter;
    int32 mCancelled = 0;
    int32 mFlags = 0;
};

// A sub-panel opened or closed on a client: the clump of the VI that waits.
class FPSubPanelAsyncRef final : public FPAsyncRef {
public:
    FPSubPanelAsyncRef(QE* elem, VIRec* vi) : FPAsyncRef(elem), mVI(vi) {}
    void Finish() override;
    int32 Wake() override;
    VIRec* WaiterVI() override { return mVI; }

private:
    VIRec* mVI;
};

// The caller's record of a dialog shown on a client: the result slot, the
// pending flag (1 until the dialog ends) and the occurrence fired then.
//
// A caller that must do more than be woken (a posted procedure that writes
// the answer into its block and gives its record back) sets done: Finish
// then calls it instead of firing occ, once, also for a dialog that ends
// without an answer or is dropped unsent.
struct FPDialogCall {
    int32 result = 0;     // Boolean (0/1) or the button number
    int32 pending = 1;    // cleared by Finish
    Occurrence occ = 0;   // fired by Finish
    int32 boolResult = 1; // 1: result is a Boolean
    void (*done)(FPDialogCall* call) = nullptr;
};

// Waiter record (an AZ handle) of a dialog: the caller's record and its VI.
struct FPDialogWaiter {
    FPDialogCall* call;
    VIRec* vi;
};
UHandle FPNewDialogWaiter(FPDialogCall* call, VIRec* vi);

// Opcodes 43 and 44 (blocking forms): the result is a Boolean.
class FPDialogAsyncRef : public FPAsyncRef {
public:
    explicit FPDialogAsyncRef(UHandle waiter) : FPAsyncRef(waiter) {}
    ~FPDialogAsyncRef() override;
    void Finish() override;
    int32 Wake() override;
    VIRec* WaiterVI() override;
    void SetResult(int32 r) override { mResult = r; }
    int32 Result() const { return mResult; }

protected:
    virtual bool BoolResult() const { return true; }
    virtual const char* NoOccurrenceText() const { return "FPDialogAsyncRef::Finish: no occurrence"; }
    int32 mResult = -1;
    bool mDone = false;
};

// Opcode 44, non-blocking form: the result is the button number.
class FPKnownNBDialogAsyncRef final : public FPDialogAsyncRef {
public:
    using FPDialogAsyncRef::FPDialogAsyncRef;

protected:
    bool BoolResult() const override { return false; }
    const char* NoOccurrenceText() const override { return "FPKnownNBDialogAsyncRef::Finish: no occurrence"; }
};

// A connection's pending-dialog list.
class FPAsyncRefList {
public:
    FPAsyncRefList() = default;
    ~FPAsyncRefList();
    FPAsyncRefList(const FPAsyncRefList&) = delete;
    FPAsyncRefList& operator=(const FPAsyncRefList&) = delete;

    // Inserts at the front; the number for the client (never 0), or 0 when
    // the list cannot grow (the reference is then finished and destroyed).
    int32 Add(FPAsyncRef* ref);
    // 0 when found and removed.
    int32 Remove(FPAsyncRef* ref);
    int32 Count() const { return int32(mItems.size()); }
    FPAsyncRef* At(int32 index) const;
    // A number as a client echoed it, in either byte order, as the list's own.
    static int32 IdFromWire(int32 wire);
    // The reference a client's number names (null: stale or unknown).
    FPAsyncRef* Find(int32 id) const;
    int32 IdOf(const FPAsyncRef* ref) const;
    // A client's answer: the reference of id is removed, finished and
    // destroyed; false when id names none. setResult first stores result.
    bool Answer(int32 id, bool setResult, int32 result);
    // From the last to the first, every reference whose waiter belongs to
    // vi (all when vi is null) is removed, finished and destroyed. Every one
    // is woken even when one of them cannot be removed; the count of those
    // that failed is returned (0 normally).
    int32 Cancel(VIRec* vi);
    // Wakes every reference whose waiter can still be woken and destroys it.
    int32 WakeAll();

private:
    struct Item {
        int32 id;
        FPAsyncRef* ref;
    };
    std::vector<Item> mItems; // front first
    int32 mNextId = 0;
};
