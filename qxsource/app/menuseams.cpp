// The run-time menu seam (menuseams.h).
//
// Each front-panel observer of the VI is seen by the menus through a
// QXMenuObserver. A remote panel gets the request as its message (47, 45,
// 48 or 49) with the request's words and payload; when the observer holds
// the panel's control, the message carries a pending reference whose menu
// side (an QXMenuAsyncRef) is what the menus wait on. The panel's answer, the end
// of the connection or the panel's close finishes the reference: its
// completion (RTMenuCallback, installed by the menus) wakes the diagram.
// Other observers answer through their own menu operation (the target's
// observer performs the request locally, the host's answers 53).
//
// Main thread only: the posted requests and the remote panels' answers
// both run there.
#include "qxsource/app/menuseams.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "qxsource/base/progmenu.h"
#include "qxsource/base/rtmenuseams.h"
#include "qxsource/dio/postedkindseams.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/fpasyncref.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/vi/appfolders.h"

namespace {

// The menus' side of a pending reference: what the request waits on, and
// the posting to finish when the request came from a posted procedure.
struct QXMenuReply final : QXMenuAsyncRef {
    PostedProcRecHandle rec = nullptr;
};

// The pending reference of a remote menu request: the remote-panel server
// holds it (and deletes it after Finish); the menus hold its reply.
class QXMenuPendingRef final : public FPAsyncRef {
public:
    explicit QXMenuPendingRef(VIRec* vi) : FPAsyncRef(nullptr), mVI(vi) {}
    ~QXMenuPendingRef() override {
        Finish();
        delete mReply.mObject;
    }
    void Finish() override {
        if (mEndedEarly) {
            // Ended while the request was being sent: nobody waits on it yet.
            *mEndedEarly = true;
            mEndedEarly = nullptr;
            mDone = true;
            return;
        }
        if (mDone) return;
        mDone = true;
        if (mReply.mCompletion) mReply.mCompletion(&mReply);
    }
    VIRec* WaiterVI() override { return mVI; }

    QXMenuReply mReply;
    bool* mEndedEarly = nullptr;

private:
    VIRec* mVI;
    bool mDone = false;
};

// One request's words: 47 {menu refnum}, 45 {menu refnum, tag kind, item
// kind}, 48 {menu refnum, value kind}, 49 {four bytes: 1 for each attribute
// given, in order}.
void WordsOf(int32 which, MCCookie menuRef, const void* params, int32 words[3]) {
    words[0] = int32(menuRef);
    words[1] = words[2] = 0;
    if (!params) return;
    switch (which) {
    case 2: {
        const auto* p = static_cast<const RTMenuItemListsParams*>(params);
        words[1] = p->tagKind;
        words[2] = p->itemKind;
        break;
    }
    case 3:
        words[1] = static_cast<const RTMenuItemValueParams*>(params)->kind;
        break;
    case 4: {
        const auto* p = static_cast<const RTMenuItemAttrsParams*>(params);
        uInt8 flags[4];
        for (int32 i = 0; i < kRTMenuAttrCount; ++i)
            flags[i] = p->attrs[i] ? 1 : 0;
        std::memcpy(&words[0], flags, sizeof flags);
        break;
    }
    default:
        break;
    }
}

bool HoldsControl(FPObserver* o) {
    return o->status == kFPStatusControlling || o->status == kFPStatusReleased || o->status == kFPStatusHome;
}

class QXMenuObserver final : public RTMenuObserver {
public:
    QXMenuObserver(FPObserver* o, VIRec* vi) : mObs(o), mVI(vi) {}
    bool AnswerCounts() const override { return mObs->IsPrimary() != 0; }
    MgErr MenuNoData(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Ask(1, m, p, d, r);
    }
    MgErr MenuItemLists(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Ask(2, m, p, d, r);
    }
    MgErr MenuItemValue(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Ask(3, m, p, d, r);
    }
    MgErr MenuItemAttrs(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Ask(4, m, p, d, r);
    }

private:
    MgErr Ask(int32 which, MCCookie menuRef, const void* params, const RTMenuPayload* payload, QXMenuAsyncRef** ref) {
        if (ref) *ref = nullptr;
        if (!mObs->IsRemote()) return AskLocal(which, params);
        int32 words[3];
        WordsOf(which, menuRef, params, words);
        const void* data = payload ? payload->data : nullptr;
        const int32 size = payload && payload->data ? payload->size : 0;
        QXMenuPendingRef* pending = nullptr;
        bool endedEarly = false;
        if (HoldsControl(mObs)) {
            pending = new (std::nothrow) QXMenuPendingRef(mVI);
            if (!pending) return kMgErrMemFull;
            pending->mEndedEarly = &endedEarly;
        }
        MgErr err;
        switch (which) {
        case 1:
            err = FPPMenuRequest1(mObs, words, pending);
            break;
        case 2:
            err = FPPMenuRequest2(mObs, words, data, size, pending);
            break;
        case 3:
            err = FPPMenuRequest3(mObs, words, data, size, pending);
            break;
        default:
            err = FPPMenuRequest4(mObs, words, data, size, pending);
            break;
        }
        // The server took the reference over; when it ended it already
        // (not sent, or dropped), it is gone.
        if (err != kMgErrNone) return err;
        if (!pending) return kMgErrPending;
        if (endedEarly) return kFPErrNoConnection;
        pending->mEndedEarly = nullptr;
        if (ref) *ref = &pending->mReply;
        return kMgErrPending;
    }

    MgErr AskLocal(int32 which, const void* params) {
        void* none = nullptr;
        void* args = const_cast<void*>(params);
        switch (which) {
        case 1:
            return mObs->MenuRequest1(args, &none);
        case 2:
            return mObs->MenuRequest2(args, &none);
        case 3:
            return mObs->MenuRequest3(args, &none);
        default:
            return mObs->MenuRequest4(args, &none);
        }
    }

    FPObserver* mObs;
    VIRec* mVI;
};

// The adapters of the request being run; replaced by the next request's.
std::vector<std::unique_ptr<QXMenuObserver>> gAdapters;

VIRec* VIOf(RTMenuVI* vi) {
    return vi ? static_cast<VIRec*>(vi->owner) : nullptr;
}

void Observers(RTMenuVI* mvi, std::vector<RTMenuObserver*>* out) {
    gAdapters.clear();
    VIRec* vi = VIOf(mvi);
    if (!vi) return;
    for (FPObserver* o = *FPObserverListHead(vi); o; o = o->next) {
        gAdapters.push_back(std::make_unique<QXMenuObserver>(o, vi));
        out->push_back(gAdapters.back().get());
    }
}

bool HasRemoteObservers(RTMenuVI* mvi) {
    VIRec* vi = VIOf(mvi);
    return vi && VIHasRemoteObservers(vi) != 0;
}

void DocModTrace(RTMenuVI* mvi, int32, uInt32 mask) {
    if (VIRec* vi = VIOf(mvi)) RTDocModTrace(vi, nullptr, mask);
}

MgErr MenuBaseFolder(Path* out) {
    Path folder = AppFolder(kFolderRTMenus);
    if (!folder) return kMgErrNotFound;
    *out = folder;
    return FPathToPath(out) == kMgErrNone ? kMgErrNone : kMgErrMemFull;
}

// ---- Posted procedures of kinds 14 to 17 ----
//
// Their block: the common header, then the request record itself (menu
// refnum, parameters, result, secondary result, pending reference,
// occurrence; packed 32-bit words), so that the reply's completion writes
// the result where the diagram reads it before the occurrence fires.

RTMenuRequestRecord* RequestOf(void* block) {
    return reinterpret_cast<RTMenuRequestRecord*>(static_cast<uInt8*>(block) + sizeof(PostedProcBlockHeader));
}

// A posted request's reply arrived (or its connection or panel ended): the
// result goes into the block and the occurrence fires only while the clump
// still waits; the posting's record goes back to the cache in every case.
void PostedReplyDone(QXMenuAsyncRef* ref) {
    auto* reply = static_cast<QXMenuReply*>(ref);
    PostedProcRecHandle rec = reply->rec;
    reply->rec = nullptr;
    if (PostedProcTargetValid(rec)) {
        RTMenuCallback(ref);
    } else {
        delete ref->mObject;
        ref->mObject = nullptr;
    }
    PostedProcRecReturn(rec);
}

template <int32 (*Request)(RTMenuRequestRecord*)> int32 PostedMenuProc(void* block) {
    if (!block) return 0;
    PostedProcBlockHeader h;
    std::memcpy(&h, block, sizeof h);
    RTMenuRequestRecord* req = RequestOf(block);
    req->result = kMgErrNone;
    req->secondary = kMgErrNone;
    req->pending = nullptr;
    req->occ = h.occurrence;
    if (!Request(req)) return 0;
    // Pending: a block run without a posting keeps the plain completion
    // (the occurrence fires); a posting is finished by the reply.
    if (h.rec) {
        auto* reply = dynamic_cast<QXMenuReply*>(req->pending);
        if (reply) {
            reply->rec = h.rec;
            reply->mCompletion = &PostedReplyDone;
        }
    }
    return 1;
}

constexpr int32 kPostedMenuKindFirst = 14;
constexpr PostedProc kPostedMenuProcs[4] = {
    &PostedMenuProc<&RTMenuRequestNoData>, &PostedMenuProc<&RTMenuRequestItemLists>,
    &PostedMenuProc<&RTMenuRequestItemValue>, &PostedMenuProc<&RTMenuRequestItemAttrs>};

PostedProc PostedMenuKind(int32 kind) {
    const int32 i = kind - kPostedMenuKindFirst;
    return i >= 0 && i < 4 ? kPostedMenuProcs[i] : nullptr;
}
constexpr PostedKindSeams kPostedMenuKinds = {&PostedMenuKind};

constexpr RTMenuSeams kRTMenuSeams = {&Observers, &HasRemoteObservers, &DocModTrace, &MenuBaseFolder};

} // namespace

void AppInstallRTMenuSeams() {
    gRTMenuSeams.Install(&kRTMenuSeams);
    gPostedMenuSeams.Install(&kPostedMenuKinds);
}
void AppRemoveRTMenuSeams() {
    gPostedMenuSeams.Remove();
    gRTMenuSeams.Remove();
    gAdapters.clear();
}
