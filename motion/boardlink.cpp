// The board links and the process's list of them (boardlink.h).
//
// A link forwards to its communication object through the bound entries of
// outside.h and maps each result (MotionMapResult). The list holds one
// reference per link; entries are added by MotionBoardLinkOpen and removed
// only at detach. The callers hold the library's lock (motionobjects.h).

#include "motion/boardlink.h"

#include <new>
#include <vector>

#include "motion/motionerrors.h"
#include "motion/outside.h"

namespace {

// Made on first use and freed at detach, never by a static destructor: the
// library may be detached after the process's static destructors ran, and
// it may be unloaded and loaded again within one process.
std::vector<IMotionBoardLink*>* gLinkList = nullptr;

std::vector<IMotionBoardLink*>& LinkList() {
    if (!gLinkList) gLinkList = new std::vector<IMotionBoardLink*>;
    return *gLinkList;
}

constexpr uInt32 kInfoBoardTypeItem = 1;
constexpr uInt16 kBusyStatus = 0x20;
constexpr uInt32 kFirstVariableLimit = 60;
constexpr uInt32 kSecondVariableLimit = 30;

// The peripheral query behind each GetInfo item that asks the board (0:
// the board type, through the information query; constants are handled
// apart).
constexpr uInt32 kPerifItems[] = {0, 10006, 10007, 0, 0, 10001, 10009, 10002, 10003, 10004, 10008, 10010, 10011};

} // namespace

int32 MotionMapResult(int32 r) {
    if (r == 0 || r <= -70000 || r >= 70000) return r;
    return kQXMotionOutsideBase - r;
}

CMotionBoardLink::CMotionBoardLink() {
    const QXMotionOutside& o = QXMotionImports();
    if (!QXMotionHWBound()) return;
    void* storage = ::operator new(kQXLegacyHWBytes, std::nothrow);
    if (!storage) return;
    o.mHWConstruct(storage);
    mHW = storage;
}

CMotionBoardLink::~CMotionBoardLink() {
    if (mHW) {
        QXMotionImports().mHWDestruct(mHW);
        ::operator delete(mHW);
    }
}

int32 QX_STDCALL CMotionBoardLink::QueryInterface(const QXGuid& id, void** out) {
    if (!out) return kQXBadPointer;
    *out = nullptr;
    if (id == kQXIdUnknown || id == kQXIdMotionBoardLink) {
        *out = static_cast<IMotionBoardLink*>(this);
        AddRef();
        return 0;
    }
    return kQXNoInterface;
}

uInt32 QX_STDCALL CMotionBoardLink::AddRef() {
    return mRefs.Take();
}

uInt32 QX_STDCALL CMotionBoardLink::Release() {
    uInt32 left = mRefs.Drop();
    if (left == 0) delete this;
    return left;
}

int32 QX_STDCALL CMotionBoardLink::Open(uInt32 boardId) {
    mBoardId = boardId;
    if (!mHW) return kQXFailed;
    uInt32 scratch = 0;
    return MotionMapResult(QXMotionImports().mHWGetInfo(mHW, boardId, kInfoBoardTypeItem, &scratch));
}

int32 QX_STDCALL CMotionBoardLink::GetBoardId(uInt32* out) {
    if (!out) return kQXMotionNullPointer;
    *out = mBoardId;
    return 0;
}

int32 CMotionBoardLink::RefineTransfer(int32 mapped) {
    if (mapped != kQXMotionTransferFailed) return mapped;
    uInt16 status = 0;
    int32 r = QXMotionImports().mHWReadMCS(mHW, mBoardId, &status);
    return status == kBusyStatus ? kQXMotionBoardBusy : r;
}

int32 QX_STDCALL CMotionBoardLink::SendPacket(uInt16* words, uInt32 count) {
    if (!words) return kQXBadPointer;
    if (!mHW) return kQXFailed;
    return RefineTransfer(MotionMapResult(QXMotionImports().mHWSendPacket(mHW, mBoardId, words, uInt8(count))));
}

int32 CMotionBoardLink::Transfer(bool longReply, uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) {
    if (!words || !reply || !replyCount) return kQXBadPointer;
    if (!mHW) return kQXFailed;
    const QXMotionOutside& o = QXMotionImports();
    auto fn = longReply ? o.mHWSendReadLong : o.mHWSendRead;
    return RefineTransfer(MotionMapResult(fn(mHW, mBoardId, words, count, reply, *replyCount, replyCount)));
}

int32 QX_STDCALL CMotionBoardLink::SendRead(uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) {
    return Transfer(false, words, count, reply, replyCount);
}

int32 QX_STDCALL CMotionBoardLink::SendReadLong(uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) {
    return Transfer(true, words, count, reply, replyCount);
}

int32 QX_STDCALL CMotionBoardLink::SetHostThrottle(uInt32 value) {
    if (!mHW) return kQXFailed;
    return MotionMapResult(QXMotionImports().mHWSetHostThrottle(mHW, mBoardId, value));
}

int32 QX_STDCALL CMotionBoardLink::GetInfo(uInt32 index, uInt32* out) {
    if (!out) return kQXMotionNullPointer;
    switch (index) {
    case kQXInfoVariableLimit1:
        *out = kFirstVariableLimit;
        return 0;
    case kQXInfoVariableLimit2:
        *out = kSecondVariableLimit;
        return 0;
    default:
        break;
    }
    if (index >= std::size(kPerifItems)) return 0;
    if (!mHW) return kQXFailed;
    const QXMotionOutside& o = QXMotionImports();
    if (index == kQXInfoBoardType) return MotionMapResult(o.mHWGetInfo(mHW, mBoardId, kInfoBoardTypeItem, out));
    return MotionMapResult(o.mHWGetPerifs(mHW, mBoardId, kPerifItems[index], out));
}

int32 QX_STDCALL CMotionBoardLink::ReadCSR(uInt16* out) {
    if (!out) return kQXMotionNullStatusOut;
    if (!mHW) return kQXFailed;
    return MotionMapResult(QXMotionImports().mHWReadCSR(mHW, mBoardId, out));
}

int32 QX_STDCALL CMotionBoardLink::Initialize() {
    if (!mHW) return kQXFailed;
    return MotionMapResult(QXMotionImports().mHWInitialize(mHW));
}

int32 MotionBoardLinkOpen(IMotionBoardLink** out, uInt32 boardId) {
    if (!out) return kQXMotionNullPointer;
    *out = nullptr;
    std::vector<IMotionBoardLink*>& list = LinkList();
    for (IMotionBoardLink* link : list) {
        uInt32 id = 0;
        link->GetBoardId(&id);
        if (id != boardId) continue;
        link->QueryInterface(kQXIdMotionBoardLink, reinterpret_cast<void**>(out));
        return *out ? 0 : kQXMotionNoObject;
    }
    // Room for the new entry first, so that appending cannot fail once the
    // link is open.
    try {
        list.reserve(list.size() + 1);
    } catch (const std::bad_alloc&) {
        return kQXOutOfMemory;
    }
    auto* link = new (std::nothrow) CMotionBoardLink;
    if (!link) return kQXOutOfMemory;
    link->AddRef();
    if (int32 r = link->Initialize(); r != 0) {
        link->Release();
        return r;
    }
    link->QueryInterface(kQXIdMotionBoardLink, reinterpret_cast<void**>(out));
    link->Release();
    if (!*out) return kQXMotionNoObject;
    if (int32 r = (*out)->Open(boardId); r != 0) {
        (*out)->Release();
        *out = nullptr;
        return r;
    }
    (*out)->AddRef(); // the list's reference
    list.push_back(*out);
    return 0;
}

void MotionBoardLinkReleaseAll() {
    std::vector<IMotionBoardLink*>* list = gLinkList;
    if (!list) return;
    for (IMotionBoardLink* link : *list)
        link->Release();
    gLinkList = nullptr;
    delete list;
}

int32 MotionBoardLinkCount() {
    return gLinkList ? int32(gLinkList->size()) : 0;
}
