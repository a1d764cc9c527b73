// The command packet builder (motionpacket.h). Every failure is stored in
// the error slot; the builder never sends a packet that Finish refused, and
// never reads a reply word that was not received.

#include "motion/motionpacket.h"

#include <algorithm>
#include <cstring>

#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionstatus.h"

// The variable byte and the link are not reset here; they last from command to command until set
// again. mWordCount starts at 3 because header, command id and terminator are counted up front, so
// it stays one ahead of mWritePos.
int32 CMotionPacket::Begin(int32 resource, int32 commandId) {
    mResource = resource;
    mCommand = commandId;
    mWordCount = 3;
    mWritePos = 2;
    mReplyLeft = 0;
    mReadPos = 3;
    // Rule 1: the data words of the last command do not travel again.
    std::fill(std::begin(mSend) + 2, std::end(mSend), uInt16(0));
    // A variable command gets 33 + 3 = 36 here, the whole buffer, until Finish knows its true
    // length. Length -1 makes any later Add refuse its value.
    mLength = commandId == -1 ? -1 : int32(uInt16(MotionPacketLength(commandId, kQXMotionVariableData)));
    return mLength;
}

void CMotionPacket::Add16(int32 value) {
    // With length 4 the first word passes (3 + 1 = 4) and a second is refused (5 > 4), so the
    // terminator's place is never overwritten.
    if (mWordCount + 1 > mLength) {
        MotionStatus().Set(kQXMotionPacketFull);
        return;
    }
    mSend[mWritePos++] = uInt16(value);
    mWordCount++;
}

void CMotionPacket::Add32(uInt32 value) {
    if (mWordCount + 2 > mLength) {
        MotionStatus().Set(kQXMotionPacketFull);
        return;
    }
    mSend[mWritePos++] = uInt16(value >> 16);
    mSend[mWritePos++] = uInt16(value);
    mWordCount += 2;
}

void CMotionPacket::Add64(uInt64 value) {
    // The room is checked for all four words at once, so a value that does not fit leaves no part
    // of itself behind.
    if (mWordCount + 4 > mLength) {
        MotionStatus().Set(kQXMotionPacketFull);
        return;
    }
    for (int shift = 48; shift >= 0; shift -= 16)
        mSend[mWritePos++] = uInt16(value >> shift);
    mWordCount += 4;
}

void CMotionPacket::Add64(float64 value) {
    uInt64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    Add64(bits);
}

void CMotionPacket::Finish() {
    if (mResource == -1 || mCommand == -1) {
        MotionStatus().Set(kQXMotionBadValue);
        return;
    }
    // No tabled length is 36, so only variable commands shrink here: two data words give length 5,
    // with the terminator at index 4.
    if (mLength == kQXMotionPacketWords) mLength = mWordCount;
    mSend[0] = uInt16(((mLength & 0xFF) << 8) | (mResource & 0xFF));
    mSend[1] = uInt16(mCommand);
    mSend[mLength - 1] = uInt16(((mVariable & 0xFF) << 8) | kQXMotionTerminator);
}

void CMotionPacket::Send() {
    Finish();
    CMotionStatus& status = MotionStatus();
    // Finish writes to the slot only when it fails, so an error an earlier Add left there also
    // stops the packet.
    if (status.IsError()) return;
    if (!mLink) {
        status.Set(kQXMotionNoBoard);
        return;
    }
    status.Set(mLink->SendPacket(mSend, uInt32(mLength)));
}

void CMotionPacket::Exchange(ExchangeKind kind) {
    Finish();
    CMotionStatus& status = MotionStatus();
    if (status.IsError()) return;
    if (!mLink) {
        status.Set(kQXMotionNoBoard);
        return;
    }
    // Goes in as the reply buffer's room in words and is read back as the count received.
    uInt32 received = kQXMotionPacketWords;
    int32 r = kind == ExchangeKind::kRead ? mLink->SendRead(mSend, uInt32(mLength), mReply, &received)
                                          : mLink->SendReadLong(mSend, uInt32(mLength), mReply, &received);
    if (status.Set(r) != 0) return;
    // Rule 2: the outside library says how many words arrived; a count
    // that cannot hold the reply's three fixed words, or that the buffer
    // cannot hold, is not a reply.
    if (received < 3 || received > uInt32(kQXMotionPacketWords)) {
        status.Set(kQXMotionBadValue);
        return;
    }
    // The echo is checked before the status, so that a status taken from the reply belongs to this
    // command. Only the low byte of word 1 is compared, as the high byte holds the count.
    if (mReply[2] != uInt16(mCommand) || (mReply[1] & 0xFF) != (mResource & 0xFF)) {
        status.Set(kQXMotionEchoMismatch);
        return;
    }
    if (mReply[0] != 0) {
        status.Set(int32(mReply[0]));
        return;
    }
    mReadPos = 3;
    // A claim of 4 means two data words; if only 4 words were received, the clamp leaves 4 - 3 = 1
    // to read.
    int32 claimed = int32(mReply[1] >> 8) - 2;
    mReplyLeft = int16(std::clamp(claimed, 0, int32(received) - 3));
}

void CMotionPacket::SendAndRead() {
    Exchange(ExchangeKind::kRead);
}

void CMotionPacket::SendAndReadLong() {
    Exchange(ExchangeKind::kReadLong);
}

bool CMotionPacket::HasReply(int16 n) {
    if (mReplyLeft < n) {
        MotionStatus().Set(kQXMotionReplyEmpty);
        return false;
    }
    return true;
}

void CMotionPacket::Read16(uInt16* out) {
    if (!HasReply(1)) return;
    *out = mReply[mReadPos++];
    mReplyLeft -= 1;
}

void CMotionPacket::Read32(uInt32* out) {
    if (!HasReply(2)) return;
    uInt32 v = uInt32(mReply[mReadPos]) << 16 | mReply[mReadPos + 1];
    mReadPos += 2;
    mReplyLeft -= 2;
    *out = v;
}

void CMotionPacket::Read64(uInt64* out) {
    if (!HasReply(4)) return;
    uInt64 v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 16 | mReply[mReadPos + i];
    mReadPos += 4;
    mReplyLeft -= 4;
    *out = v;
}

void CMotionPacket::Read64(float64* out) {
    uInt64 bits = 0;
    // Checked before the inner read so that a short reply leaves *out untouched instead of setting
    // it to 0.0.
    if (!HasReply(4)) return;
    Read64(&bits);
    std::memcpy(out, &bits, sizeof bits);
}
