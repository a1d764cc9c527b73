// The command-object bases (boardcommands.h).

#include "motion/boardcommands.h"

#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionstatus.h"

namespace {

// Both flags sit above the variable number in a reference word: variable 5 of the second bank
// becomes 0x4005, and 0xC005 once the reference bit is added.
constexpr uInt32 kVariableBankBit = 0x4000;
constexpr uInt32 kVariableRefBit = 0x8000;
// The variable numbers EncodeVariableRef accepts per bank, whatever the
// board reported.
constexpr uInt32 kFirstBankSize = 60;
constexpr uInt32 kSecondBankSize = 30;

} // namespace

CBoardCommands::~CBoardCommands() {
    if (mLink) mLink->Release();
}

bool CBoardCommands::ReadInfo(uInt32 index, uInt32* out) {
    return MotionStatus().Set(mLink->GetInfo(index, out)) == 0;
}

void CBoardCommands::Attach(uInt32 boardId) {
    CMotionStatus& status = MotionStatus();
    if (mLink) {
        // The old reference is given up before the new link is opened, and the pointer is nulled
        // so that a failed open leaves nothing for the destructor to release twice.
        mLink->Release();
        mLink = nullptr;
    }
    // The packet must not keep sending to the board given up here, should
    // the new board's link not open.
    mPacket.SetLink(nullptr);
    if (status.Set(MotionBoardLinkOpen(&mLink, boardId)) != 0) return;
    mPacket.SetLink(mLink);
    uInt32 type = 0;
    if (!ReadInfo(kQXInfoBoardType, &type)) return;
    mBoardType = int32(type);
    if (MotionBoardTypeAccepted(mBoardType))
        mBoardId = boardId;
    else
        status.Set(kQXMotionNoBoard);
}

void CResourceCommands::Attach(uInt32 boardId) {
    // The base returns no result, so the error slot is the sign of whether there is a usable link
    // to query for the two counts.
    CBoardCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    if (!ReadInfo(kQXInfoAxes, &mAxisCount)) return;
    ReadInfo(kQXInfoSpaces, &mCoordinateCount);
}

// An axis and a coordinate space exclude each other: selecting one clears the other, and mResource
// follows the latest choice. Axis 0 passes the check and leaves mResource at 0, which means none.
// A number above the board's count changes nothing.
void CResourceCommands::SelectAxis(uInt32 n) {
    if (n > mAxisCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mAxis = n;
    mCoordinate = 0;
    mResource = n;
}

void CResourceCommands::SelectCoordinate(uInt32 n) {
    if (n > mCoordinateCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mCoordinate = n;
    mAxis = 0;
    mResource = kQXResourceSpace + n;
}

void CVariableCommands::Attach(uInt32 boardId) {
    CBoardCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    if (!ReadInfo(kQXInfoVariableLimit1, &mFirstLimit)) return;
    ReadInfo(kQXInfoVariableLimit2, &mSecondLimit);
}

void CVariableCommands::SetVariable(uInt32 v) {
    mVariable = v;
    mPacket.SetVariable(v);
}

int32 CVariableCommands::CheckVariableRange(uInt32 reference, uInt32 count, uInt32 allowZero) {
    if (IsVariableUnset()) return 1;
    bool inside;
    // The zero test looks at the low byte alone, so 0x4000 and 0x8000 count as variable zero too.
    if (allowZero == 0 && (reference & 0xFF) == 0) {
        inside = false;
    } else {
        // The reference bit is stripped but the bank bit stays in the sum, where it picks the
        // limit. For 0xC005 and a count of 2 the sum is 0x4007, compared with 0x401E when the
        // second limit is 30.
        uInt32 s = (reference & ~kVariableRefBit) + count;
        inside = (s & kVariableBankBit) ? s <= (mSecondLimit | kVariableBankBit) : s <= mFirstLimit;
    }
    if (inside) return 1;
    MotionStatus().Set(kQXMotionBadVariable);
    return 0;
}

void CVariableCommands::EncodeVariableRef(uInt32 n, uInt32 kind, uInt32 keepPlain, uInt32* out) {
    CMotionStatus& status = MotionStatus();
    // On these two board types number 0 is refused in both banks; on the others it passes.
    if ((mBoardType == 25 || mBoardType == 32) && n == 0) {
        status.Set(kQXMotionBadVariable);
        return;
    }
    if (kind == 1) {
        if (n > kSecondBankSize) {
            status.Set(kQXMotionBadVariable);
            return;
        }
        n |= kVariableBankBit;
    } else if (kind == 0 && n > kFirstBankSize) {
        status.Set(kQXMotionBadVariable);
        return;
    }
    if (keepPlain == 0) n |= kVariableRefBit;
    // A refused number returns earlier, so *out keeps its old value and the caller must look at
    // the error slot before using it.
    if (out) *out = n;
}

void CNullResourceCommands::Attach(uInt32 boardId) {
    CBoardCommands::Attach(boardId);
}

void CNullResourceCommands::ReadRegister(uInt32, uInt16* out) {
    if (out) *out = 0;
}

void CNullResourceCommands::SetRegister(uInt32, uInt32) {}
