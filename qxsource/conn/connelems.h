// The three kinds of write-queue elements and the message records they carry:
// host-protocol elements (one RTProtoMsg), remote-panel elements (one
// FPProtoMsg) and TCP VI Server elements (one flattened packet).
#pragma once

#include <cstddef>

#include "qxsource/conn/protoconn.h"
#include "qxtypes.h"

// In-memory record of one host-protocol message (580 bytes).
struct RTProtoMsg {
    int32 inUse;         // 1
    uInt32 sequence;     // from the connection's send sequence
    int32 opcode;        // RQXOpcode
    UHandle dataSpace;   // the VI's main data space, or null
    uInt32 channelId;    // the data space's channel id (target side), 0 without one
    int32 hostChannel;   // the host's id of that channel
    int32 arg1;          // header word 4
    int32 arg2;          // header word 5
    uInt32 timeStamp;    // millisecond tick of RQXMsgInit
    int32 arg3;          // header word 6
    UHandle ownedHandle; // owned until the packet is built
    uInt32 ownedFlags;   // bit 0 owned, bit 1 DS handle (else AZ)
    int32 reserved;
    uChar area[528]; // opcode-specific: words m0, m1, ... or strings

    int32 M(int32 i) const;
    void SetM(int32 i, int32 v);
};
static_assert(offsetof(RTProtoMsg, sequence) == 4 && offsetof(RTProtoMsg, opcode) == 8);
static_assert(offsetof(RTProtoMsg, dataSpace) == 12 && offsetof(RTProtoMsg, channelId) == 16);
static_assert(offsetof(RTProtoMsg, hostChannel) == 20 && offsetof(RTProtoMsg, arg1) == 24);
static_assert(offsetof(RTProtoMsg, arg2) == 28 && offsetof(RTProtoMsg, timeStamp) == 32);
static_assert(offsetof(RTProtoMsg, arg3) == 36 && offsetof(RTProtoMsg, ownedHandle) == 40);
static_assert(offsetof(RTProtoMsg, ownedFlags) == 44 && offsetof(RTProtoMsg, area) == 52);
static_assert(sizeof(RTProtoMsg) == 580);

constexpr uInt32 kRQXMsgOwned = 0x1;
constexpr uInt32 kRQXMsgDSHandle = 0x2;

// Host-protocol element, allocated from the host element pool.
class RTConnWriteQueElm final : public ConnWriteQueElm {
public:
    RTConnWriteQueElm();                             // zero-filled message
    explicit RTConnWriteQueElm(const RTProtoMsg& m); // a copy
    ~RTConnWriteQueElm() override;
    int32 CanCoalesce() const override;
    int32 Supersedes(const ConnWriteQueElm* newElem, int32* replace) const override;
    int32 MaySupersede() const override;
    void Reset() override {}
    int32 IsForKey(int32 key) const override { return int32(mMsg.channelId) == key ? 1 : 0; }
    int32 Opcode() const override { return mMsg.opcode; }
    // Pool allocation; operator new throws std::bad_alloc when the pool
    // cannot grow (or does not exist).
    static void* operator new(size_t);
    static void operator delete(void* p);

    RTProtoMsg mMsg;
};

// In-memory record of one remote-panel message (564 bytes): the fields the
// queue reads; the rest belongs to the remote-panel message set.
struct FPProtoMsg {
    int32 msgNo;
    int32 opcode;
    int32 arg1;
    int32 panelTag;
    int32 viRef;
    int32 arg2;
    uInt32 timeStamp;
    uChar area[536];
    int32 M(int32 i) const;
};
static_assert(offsetof(FPProtoMsg, viRef) == 16 && offsetof(FPProtoMsg, area) == 28);
static_assert(sizeof(FPProtoMsg) == 564);

// What a remote-panel message owns is freed through FPMsgReleaseSeams
// (fpmsgreleaseseams.h).

class FPConnWriteQueElm final : public ConnWriteQueElm {
public:
    FPConnWriteQueElm();
    explicit FPConnWriteQueElm(const FPProtoMsg& m);
    ~FPConnWriteQueElm() override;
    int32 CanCoalesce() const override;
    int32 Supersedes(const ConnWriteQueElm* newElem, int32* replace) const override;
    void Reset() override;
    int32 IsForKey(int32 key) const override { return mMsg.panelTag == key ? 1 : 0; }
    int32 Opcode() const override { return mMsg.opcode; }
    int32 MatchesField(int32 value, int32 byVIRef) const override {
        return (byVIRef ? mMsg.viRef : mMsg.panelTag) == value ? 1 : 0;
    }
    static void* operator new(size_t);
    static void operator delete(void* p);

    FPProtoMsg mMsg;
};

// TCP VI Server element: one flattened packet (DS pointer) and its length.
// General heap; no coalescing.
class TSConnWriteQueElm final : public ConnWriteQueElm {
public:
    TSConnWriteQueElm() = default;
    TSConnWriteQueElm(UPtr packet, int32 length) : mPacket(packet), mLength(length) {}
    ~TSConnWriteQueElm() override { Reset(); }
    void Reset() override;
    int32 IsForKey(int32) const override { return 0; }
    int32 Opcode() const override;
    // Hands the packet over (the element no longer owns it).
    UPtr TakePacket(int32* length);

    UPtr mPacket = nullptr;
    int32 mLength = 0;
};
