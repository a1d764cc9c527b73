// The host protocol's seams towards VIs, channels and execution, with their
// answers for a target that has none of those yet, and the registries of
// per-opcode handlers and builders. Set at start-up on the main thread;
// read without locks afterwards.
#include "qxsource/hostproto/rtseams.h"

#include "mgsource/rootpassword.h"
#include "qxapi/window.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtcommand.h"

namespace {

UHandle NoChannel(uInt32) {
    return nullptr;
}
UHandle NoHostChannel(int32) {
    return nullptr;
}
uInt32 NoChannelId(UHandle) {
    return 0;
}
int32 NoHostChannelOf(UHandle) {
    return 0;
}
bool NotValid(UHandle) {
    return false;
}
int32 NoVIs() {
    return 0;
}

// A remote VI event for a VI that is not there: reset and reset-and-run are
// answered with error 1, quit quits, and reading resumes where asked.
void AbsentVIEvent(const WEventRec* ev) {
    const int32 kind = ev->data[1];
    const int32 hostChannel = ev->data[3];
    const uInt32 seq = uInt32(ev->data[4]);
    switch (kind) {
    case kOpDoResetCommand:
        RQXPostAck(nullptr, hostChannel, kOpDoResetCommandAck, kRQXErrGeneric, seq, 0);
        break;
    case kOpDoReset:
        RQXPostAck(nullptr, hostChannel, kOpDoResetAck, kRQXErrGeneric, seq, 0);
        break;
    case kOpQuit: {
        const RQXHostSeams s = RQXGetSeams();
        if (s.quitApplication) s.quitApplication();
        return;
    }
    default:
        break;
    }
    if (ev->data[5] && RQXIsConnected()) RQXReadPendingMsges();
}

MgErr NothingToClose(RTEmbConnection*, uInt32) {
    return kMgErrNone;
}

void NoRequeue(int32, UHandle) {}

int32 VerifyRootPassword(const char* pw) {
    return RootPasswordVerify(pw);
}

void PostQuit() {
    WPostQuitRequest();
}

const RQXHostSeams kDefaults = {
    NoChannel, NoHostChannel, NoChannelId,    NoHostChannelOf, NotValid,           NotValid,
    NoVIs,     AbsentVIEvent, NothingToClose, NoRequeue,       VerifyRootPassword, PostQuit,
};

RQXHostSeams gSeams = kDefaults;
RQXHandler gHandlers[kRQXOpHighLast + 1] = {};
RQXBuilder gBuilders[kRQXOpHighLast + 1] = {};

bool InRange(int32 op) {
    return op >= 0 && op <= kRQXOpHighLast;
}

} // namespace

RQXHostSeams RQXGetSeams() {
    return gSeams;
}

void RQXSetSeams(const RQXHostSeams* seams) {
    gSeams = seams ? *seams : kDefaults;
    // A partial table keeps the defaults where it leaves holes.
    const void* const* d = reinterpret_cast<const void* const*>(&kDefaults);
    void** s = reinterpret_cast<void**>(&gSeams);
    for (size_t i = 0; i < sizeof(RQXHostSeams) / sizeof(void*); ++i)
        if (!s[i]) s[i] = const_cast<void*>(d[i]);
}

void RQXSetHandler(int32 opcode, RQXHandler handler) {
    if (InRange(opcode)) gHandlers[opcode] = handler;
}

RQXHandler RQXGetHandler(int32 opcode) {
    return InRange(opcode) ? gHandlers[opcode] : nullptr;
}

void RQXSetBuilder(int32 opcode, RQXBuilder builder) {
    if (InRange(opcode)) gBuilders[opcode] = builder;
}

RQXBuilder RQXGetBuilder(int32 opcode) {
    return InRange(opcode) ? gBuilders[opcode] : nullptr;
}
