// The three kinds of write-queue elements: their coalescing rules, the keys
// they are purged by, and what each releases. Pool allocation of the host
// and remote-panel kinds is in protoconn.cpp. No state of its own: what a
// remote-panel message owns is freed through FPMsgReleaseSeams.
#include <cstring>

#include "mgsource/memory/memory.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/fpmsgreleaseseams.h"
#include "qxsource/conn/rtopcodes.h"

namespace {

int32 ReadWord(const uChar* area, int32 i) {
    int32 v = 0;
    std::memcpy(&v, area + 4 * i, 4);
    return v;
}

} // namespace

int32 RTProtoMsg::M(int32 i) const {
    return (i >= 0 && i < 132) ? ReadWord(area, i) : 0;
}

void RTProtoMsg::SetM(int32 i, int32 v) {
    if (i >= 0 && i < 132) std::memcpy(area + 4 * i, &v, 4);
}

int32 FPProtoMsg::M(int32 i) const {
    return (i >= 0 && i < 134) ? ReadWord(area, i) : 0;
}

// ---- Host-protocol elements -----------------------------------------------------------

RTConnWriteQueElm::RTConnWriteQueElm() {
    std::memset(&mMsg, 0, sizeof mMsg);
}

RTConnWriteQueElm::RTConnWriteQueElm(const RTProtoMsg& m) {
    std::memcpy(&mMsg, &m, sizeof mMsg);
}

RTConnWriteQueElm::~RTConnWriteQueElm() {
    // The builder frees these pointers and clears them when the message is
    // sent; a message dropped unsent still owns them.
    auto freePtr = [this](int32 i) {
        if (UPtr p = reinterpret_cast<UPtr>(intptr_t(mMsg.M(i)))) DSDisposePtr(p);
        mMsg.SetM(i, 0);
    };
    if (mMsg.opcode == kOpDoDDOAttrCall) freePtr(1);
    if (mMsg.opcode == kOpFPTLStatusUpdate) freePtr(3);
    if ((mMsg.ownedFlags & kRQXMsgOwned) && mMsg.ownedHandle) {
        if (mMsg.ownedFlags & kRQXMsgDSHandle)
            DSDisposeHandle(mMsg.ownedHandle);
        else
            AZDisposeHandle(mMsg.ownedHandle);
    }
    mMsg.ownedHandle = nullptr;
    mMsg.ownedFlags = 0;
}

int32 RTConnWriteQueElm::CanCoalesce() const {
    switch (mMsg.opcode) {
    case kOpSetVIState:
    case kOpDrawReservedVI:
    case kOpScheduleUpdateDCODisplay:
    case kOpSetVIRunning:
    case kOpDrawClearVIReserved:
    case kOpAutoProbeVal:
        return 1;
    default:
        return 0;
    }
}

int32 RTConnWriteQueElm::MaySupersede() const {
    // 27, 1104 and 1164 are coalescable but never superseded.
    const int32 op = mMsg.opcode;
    return op == kOpScheduleUpdateDCODisplay || op == kOpAutoProbeVal || op == kOpDrawClearVIReserved ? 1 : 0;
}

int32 RTConnWriteQueElm::Supersedes(const ConnWriteQueElm* newElem, int32* replace) const {
    if (replace) *replace = 0;
    const auto* n = static_cast<const RTConnWriteQueElm*>(newElem);
    if (!n || n->mMsg.opcode != mMsg.opcode) return 0;
    const bool sameChannel = n->mMsg.channelId == mMsg.channelId && n->mMsg.hostChannel == mMsg.hostChannel;
    switch (mMsg.opcode) {
    case kOpDrawClearVIReserved:
        return sameChannel ? 1 : 0;
    case kOpScheduleUpdateDCODisplay:
    case kOpAutoProbeVal:
        return sameChannel && n->mMsg.M(0) == mMsg.M(0) ? 1 : 0;
    default:
        // 27, 1104 and 1164 are always queued: each state change counts.
        return 0;
    }
}

// ---- Remote-panel elements -------------------------------------------------------------

FPConnWriteQueElm::FPConnWriteQueElm() {
    Reset();
}

FPConnWriteQueElm::FPConnWriteQueElm(const FPProtoMsg& m) {
    std::memcpy(&mMsg, &m, sizeof mMsg);
}

FPConnWriteQueElm::~FPConnWriteQueElm() {
    if (mMsg.opcode != -1) gFPMsgReleaseSeams.Now().release(&mMsg);
    Reset();
}

void FPConnWriteQueElm::Reset() {
    std::memset(&mMsg, 0, sizeof mMsg);
    mMsg.opcode = -1;
}

int32 FPConnWriteQueElm::CanCoalesce() const {
    const int32 op = mMsg.opcode;
    return op == 7 || op == 13 || op == 20 || op == 22 ? 1 : 0;
}

int32 FPConnWriteQueElm::Supersedes(const ConnWriteQueElm* newElem, int32* replace) const {
    if (replace) *replace = 0;
    const auto* n = static_cast<const FPConnWriteQueElm*>(newElem);
    if (!n || n->mMsg.opcode != mMsg.opcode) return 0;
    if (mMsg.opcode != 7 && mMsg.opcode != 20) return 0;
    // The queued one stays in its place and the newer one is dropped: a
    // value is built from the data space when its packet is written, so the
    // queued message sends the latest value (and an indicator that keeps
    // changing is not pushed back behind everything posted after it).
    return n->mMsg.viRef == mMsg.viRef && n->mMsg.M(1) == mMsg.M(1) ? 1 : 0;
}

// ---- TCP VI Server elements --------------------------------------------------------------

void TSConnWriteQueElm::Reset() {
    mCompletion = nullptr;
    if (mPacket) DSDisposePtr(mPacket);
    mPacket = nullptr;
    mLength = 0;
}

int32 TSConnWriteQueElm::Opcode() const {
    if (!mPacket || mLength < 8) return -1;
    // The packet is in its wire form: big-endian words.
    uInt32 v = 0;
    std::memcpy(&v, mPacket + 4, 4);
    return int32(__builtin_bswap32(v));
}

UPtr TSConnWriteQueElm::TakePacket(int32* length) {
    UPtr p = mPacket;
    if (length) *length = mLength;
    mPacket = nullptr;
    mLength = 0;
    return p;
}

namespace {
void OwnsNothing(FPProtoMsg*) {}
constexpr FPMsgReleaseSeams kFPMsgReleaseSeamsLeast{&OwnsNothing};
} // namespace

QXSeam<FPMsgReleaseSeams> gFPMsgReleaseSeams{&kFPMsgReleaseSeamsLeast};
