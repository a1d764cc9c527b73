// The bases of every command object: the board link, the packet and the
// board type (CBoardCommands); the axis and coordinate-space selection
// (CResourceCommands); the on-board variables (CVariableCommands); and the
// command object of the register stub part (CNullResourceCommands).
//
// Operations report through the error slot (motionstatus.h): each stores
// every result it obtains and stops at the first one that is not 0; its
// caller takes the value out. Attach binds an object to a board; until a
// successful Attach it has no link and sends nothing.
//
// Resource numbers a packet is addressed to:
//   0 the board, n axis n, 0x10 + n coordinate space n, 0x20 + n encoder n,
//   0x30 + n DAC channel n, 0x40 + n stepper output n, 0x50 + n ADC channel n
// (numbering from 1; the upper bounds come from the board's GetInfo items).
#pragma once

#include "motion/motionpacket.h"
#include "qxtypes.h"

class IMotionBoardLink;

constexpr uInt32 kQXResourceBoard = 0x00;
constexpr uInt32 kQXResourceSpace = 0x10;
constexpr uInt32 kQXResourceEncoder = 0x20;
constexpr uInt32 kQXResourceDac = 0x30;
constexpr uInt32 kQXResourceStepper = 0x40;
constexpr uInt32 kQXResourceAdc = 0x50;

// The board types the command objects accept.
constexpr bool MotionBoardTypeAccepted(int32 type) {
    switch (type) {
    case 25:
    case 27:
    case 28:
    case 31:
    case 32:
    case 34:
    case 35:
    case 36:
    case 37:
        return true;
    default:
        return false;
    }
}

class CBoardCommands {
public:
    CBoardCommands() = default;
    CBoardCommands(const CBoardCommands&) = delete;
    CBoardCommands& operator=(const CBoardCommands&) = delete;

    virtual void Attach(uInt32 boardId);
    virtual ~CBoardCommands();

    uInt32 BoardId() const { return mBoardId; }
    int32 BoardType() const { return mBoardType; }
    IMotionBoardLink* Link() const { return mLink; }
    CMotionPacket& Packet() { return mPacket; }

protected:
    // GetInfo(index) into *out through the link, the result stored; true
    // when it succeeded.
    bool ReadInfo(uInt32 index, uInt32* out);

    uInt32 mBoardId = 0;
    IMotionBoardLink* mLink = nullptr; // one reference, or null
    CMotionPacket mPacket;
    int32 mBoardType = 0;
};

class CResourceCommands : public CBoardCommands {
public:
    void Attach(uInt32 boardId) override;
    virtual void SelectCoordinate(uInt32 n);
    virtual void SelectAxis(uInt32 n);

    uInt32 Coordinate() const { return mCoordinate; }
    uInt32 Axis() const { return mAxis; }
    uInt32 Resource() const { return mResource; }
    uInt32 AxisCount() const { return mAxisCount; }
    uInt32 CoordinateCount() const { return mCoordinateCount; }

protected:
    uInt32 mCoordinate = 0;
    uInt32 mAxis = 0;
    uInt32 mResource = 0; // 0: none
    uInt32 mAxisCount = 4;
    uInt32 mCoordinateCount = 3;
};

// Board variables: a command may name an on-board variable through the
// variable byte, which travels in the high byte of every later terminator.
class CVariableCommands : public CBoardCommands {
public:
    void Attach(uInt32 boardId) override;

    void SetVariable(uInt32 v);
    bool IsVariableUnset() const { return mVariable == kQXMotionNoVariable; }
    // 1 when count variables from reference lie inside the board's limits
    // (always while no variable byte is set); else stores -70154 and gives 0.
    int32 CheckVariableRange(uInt32 reference, uInt32 count, uInt32 allowZero);
    // The reference word of variable n of a kind (0: first bank, limit 60;
    // 1: second bank, limit 30, bit 0x4000), bit 0x8000 set unless keepPlain.
    void EncodeVariableRef(uInt32 n, uInt32 kind, uInt32 keepPlain, uInt32* out);

    uInt32 Variable() const { return mVariable; }
    uInt32 FirstLimit() const { return mFirstLimit; }
    uInt32 SecondLimit() const { return mSecondLimit; }

protected:
    uInt32 mVariable = kQXMotionNoVariable;
    uInt32 mFirstLimit = 0;
    uInt32 mSecondLimit = 0;
};

class CNullResourceCommands : public CBoardCommands {
public:
    void Attach(uInt32 boardId) override;
    // Register access of the stub part: reads answer 0, writes do nothing.
    void ReadRegister(uInt32 reg, uInt16* out);
    void SetRegister(uInt32 reg, uInt32 value);
};
