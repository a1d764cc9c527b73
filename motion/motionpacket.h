// Command packets for the motion board: arrays of 16-bit words in host
// order, at most 36, handed to the board link; replies of the same form.
//
//   packet  word 0      (total length L << 8) | resource (low 8 bits each)
//           word 1      command id
//           2 .. L-2    data words; 32- and 64-bit values most significant
//                       word first
//           L-1         (variable byte << 8) | 0x0A
//   reply   word 0      status: 0, or the board's error status
//           word 1      (n << 8) | resource; n - 2 data words
//           word 2      command id
//           3 ..        data words
//
// One packet belongs to one command object, which reuses it for every
// command it sends: Begin, Add16/32/64 per data value, then Send, or
// SendAndRead (SendAndReadLong) and Read16/32/64 per reply value. Each step
// stores its result in the error slot (motionstatus.h) and the command stops
// at the first failure. Nothing here allocates.
//
// Two rules beyond the plain word layout keep the board and this process
// safe:
//   1. Begin clears the data words, so a fixed-length command whose data is
//      shorter than its length never carries words of an earlier command (a
//      password, say) to the board.
//   2. A reply is trusted only as far as it was received: a received count
//      outside 3..36 is refused (-70078), and the data words left to read
//      are at most those received, whatever the reply's word 1 claims.
#pragma once

#include "qxtypes.h"

class IMotionBoardLink;

// Words of a packet and of a reply buffer.
constexpr int32 kQXMotionPacketWords = 36;
// The data count the builder passes for commands of variable length.
constexpr int32 kQXMotionVariableData = 33;
// The terminator's low byte; the variable byte that means "none".
constexpr uInt16 kQXMotionTerminator = 0x0A;
constexpr uInt32 kQXMotionNoVariable = 0xFF;

// The total length L of a command's packet, header, command id and
// terminator included (motionpacketlength.cpp). The id is taken as an
// unsigned 16-bit value; commands of variable length give variableCount + 3.
int32 MotionPacketLength(int32 commandId, int32 variableCount);
// True for the ids whose length follows their data.
bool MotionPacketIsVariable(int32 commandId);

class CMotionPacket {
public:
    CMotionPacket() = default;
    CMotionPacket(const CMotionPacket&) = delete;
    CMotionPacket& operator=(const CMotionPacket&) = delete;

    // Starts a new packet; returns its length L (-1 for command id -1).
    int32 Begin(int32 resource, int32 commandId);
    void Add16(int32 value);
    void Add32(uInt32 value);
    void Add64(uInt64 value);
    void Add64(float64 value);
    void Finish();
    void Send();
    void SendAndRead();
    void SendAndReadLong();
    void Read16(uInt16* out);
    void Read32(uInt32* out);
    void Read64(uInt64* out);
    void Read64(float64* out);

    void SetLink(IMotionBoardLink* link) { mLink = link; }
    void SetVariable(uInt32 byte) { mVariable = byte; }

    // For checks: the words built so far and the state of the last reply.
    const uInt16* Words() const { return mSend; }
    int32 Length() const { return mLength; }
    int16 WordCount() const { return mWordCount; }
    int16 ReplyLeft() const { return mReplyLeft; }
    const uInt16* Reply() const { return mReply; }

private:
    enum class ExchangeKind { kRead, kReadLong };
    void Exchange(ExchangeKind kind);
    // True when n reply words are left to read; else stores -70013.
    bool HasReply(int16 n);

    uInt16 mSend[kQXMotionPacketWords] = {};
    uInt16 mReply[kQXMotionPacketWords] = {};
    uInt16 mWritePos = 2;
    int16 mReadPos = 3;
    int16 mWordCount = 3;
    int16 mReplyLeft = 0;
    uInt32 mVariable = kQXMotionNoVariable;
    int32 mCommand = -1;
    int32 mResource = -1;
    int32 mLength = -1;
    IMotionBoardLink* mLink = nullptr; // not owned
};
