// The link to one board: one communication object of the outside library
// (outside.h), the board's id, and the mapping of the outside results into
// the library's codes. The process keeps one link per board id, in the
// order they were opened, until the library is detached.
#pragma once

#include "motion/motionobject.h"
#include "qxtypes.h"

// Board-information items of GetInfo.
enum QXMotionInfo : uInt32 {
    kQXInfoBoardType = 0,
    kQXInfoPerif10006 = 1,
    kQXInfoPerif10007 = 2,
    kQXInfoVariableLimit1 = 3,
    kQXInfoVariableLimit2 = 4,
    kQXInfoAxes = 5,
    kQXInfoSpaces = 6,
    kQXInfoAdcChannels = 7,
    kQXInfoDacChannels = 8,
    kQXInfoStepperOutputs = 9,
    kQXInfoAdcRanges = 10,
    kQXInfoPerif10010 = 11,
    kQXInfoPerif10011 = 12,
};

class IMotionBoardLink : public IUnknown {
public:
    virtual int32 QX_STDCALL Open(uInt32 boardId) = 0;
    virtual int32 QX_STDCALL GetBoardId(uInt32* out) = 0;
    virtual int32 QX_STDCALL SendPacket(uInt16* words, uInt32 count) = 0;
    // replyCount: the reply buffer's capacity in, the words received out.
    virtual int32 QX_STDCALL SendRead(uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) = 0;
    virtual int32 QX_STDCALL SendReadLong(uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) = 0;
    virtual int32 QX_STDCALL SetHostThrottle(uInt32 value) = 0;
    virtual int32 QX_STDCALL GetInfo(uInt32 index, uInt32* out) = 0;
    virtual int32 QX_STDCALL Reserved1(uInt32, uInt32) = 0;
    virtual int32 QX_STDCALL Reserved2(uInt32, uInt32) = 0;
    virtual int32 QX_STDCALL ReadCSR(uInt16* out) = 0;
    virtual int32 QX_STDCALL Initialize() = 0;

protected:
    ~IMotionBoardLink() = default;
};

class CMotionBoardLink final : public IMotionBoardLink {
public:
    CMotionBoardLink();
    CMotionBoardLink(const CMotionBoardLink&) = delete;
    CMotionBoardLink& operator=(const CMotionBoardLink&) = delete;

    int32 QX_STDCALL QueryInterface(const QXGuid& id, void** out) override;
    uInt32 QX_STDCALL AddRef() override;
    uInt32 QX_STDCALL Release() override;

    int32 QX_STDCALL Open(uInt32 boardId) override;
    int32 QX_STDCALL GetBoardId(uInt32* out) override;
    int32 QX_STDCALL SendPacket(uInt16* words, uInt32 count) override;
    int32 QX_STDCALL SendRead(uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) override;
    int32 QX_STDCALL SendReadLong(uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount) override;
    int32 QX_STDCALL SetHostThrottle(uInt32 value) override;
    int32 QX_STDCALL GetInfo(uInt32 index, uInt32* out) override;
    int32 QX_STDCALL Reserved1(uInt32, uInt32) override { return 0; }
    int32 QX_STDCALL Reserved2(uInt32, uInt32) override { return 0; }
    int32 QX_STDCALL ReadCSR(uInt16* out) override;
    int32 QX_STDCALL Initialize() override;

private:
    ~CMotionBoardLink();
    int32 Transfer(bool longReply, uInt16* words, uInt32 count, uInt16* reply, uInt32* replyCount);
    // The transfer-failure rule: a failed transfer is refined by the
    // board's status word.
    int32 RefineTransfer(int32 mapped);

    QXMotionRefCount mRefs;
    void* mHW = nullptr; // the communication object; null when it could not be made
    uInt32 mBoardId = 0;
};

// An outside result in the library's range: 0, r <= -70000 and r >= 70000
// pass unchanged; any other r becomes -70000 - r.
int32 MotionMapResult(int32 r);

// Finds the board's link or opens a new one (Initialize and Open run once,
// when it is made). On success *out holds a reference the caller releases.
int32 MotionBoardLinkOpen(IMotionBoardLink** out, uInt32 boardId);

// At detach: releases the list's reference on every link and empties it.
// The links (and their communication objects) go while the outside library
// is still bound.
void MotionBoardLinkReleaseAll();
// For checks: the number of links in the list.
int32 MotionBoardLinkCount();
