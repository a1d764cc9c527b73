// Session of the host side and the core request handler.
//
// The session outlives connections: after a reset the engine reconnects,
// replays its socket table, and Reconcile makes the host's sockets follow it
// (Session::Plan states the rules). Only a host-side restart (DropSession)
// forgets it. Session's mutex guards the table; CoreHandler runs Handle and
// Reconcile on the server's reader thread and takes that mutex for each
// table access, never while calling a hook.
#include "hostproxy/session.h"

#include <cstring>

#include "hostproxy/trace.h"

namespace hostproxy {

namespace {

constexpr uint32_t kWsaNotInitialised = 10093;
constexpr uint32_t kWsaVerNotSupported = 10092;

// Compared position by position, so the same options in another order count as different, and Plan
// then chooses kUpdate instead of kKeep.
bool SameOptions(const std::vector<ReplayOption>& a, const std::vector<ReplayOption>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].level != b[i].level || a[i].name != b[i].name || a[i].data != b[i].data) return false;
    return true;
}

bool SameIoctls(const std::vector<ReplayIoctl>& a, const std::vector<ReplayIoctl>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].command != b[i].command || a[i].value != b[i].value) return false;
    return true;
}

// The guard for every index into mSockets. It also rejects the -1 that FindFree returns when the
// table is full.
bool Valid(int32_t number) {
    return number >= 0 && number < int32_t(kMaxSockets);
}

} // namespace

// The state is kCreated even for a record with the connecting mark; SetConnected moves it on
// later.
SessionSocket FromRecord(const ReplaySocket& r) {
    SessionSocket s;
    s.state = SocketState::kCreated;
    s.family = r.family;
    s.type = r.type;
    s.protocol = r.protocol;
    s.options = r.options;
    s.ioctls = r.ioctls;
    s.bound = r.bound;
    memcpy(s.address, r.address, 16);
    s.listening = r.listening;
    s.backlog = r.backlog;
    return s;
}

// Only reads the table, under one lock, so all steps describe the same moment. The steps point
// into replay.sockets, so the replay must outlive them unchanged.
std::vector<ReconcileStep> Session::Plan(const Replay& replay) const {
    std::lock_guard<std::mutex> hold(mLock);
    std::vector<ReconcileStep> steps;
    bool replayed[kMaxSockets] = {};
    for (const ReplaySocket& r : replay.sockets) {
        if (!Valid(r.number)) continue;
        replayed[r.number] = true;
        const SessionSocket& s = mSockets[r.number];
        // Re-creation is the fallback. It stays for a free number, for a connected socket without
        // the connecting mark, and for one whose family, type or protocol differs.
        ReconcileAction action = ReconcileAction::kRecreate;
        if (r.connecting && s.state == SocketState::kConnected) {
            // Its connect ran here: the connection stays, and the engine's
            // connect, sent again, is answered from the reply cache.
            action = ReconcileAction::kKeep;
        } else if (s.state == SocketState::kCreated && s.family == r.family && s.type == r.type &&
                   s.protocol == r.protocol) {
            // A bound socket can't be unbound or moved to another address, so both cases need a
            // new one. The reverse is no rebind: with s.bound false and r.bound true the bind can
            // still be applied, and the step becomes kUpdate.
            bool rebind = s.bound && (!r.bound || memcmp(s.address, r.address, 16) != 0);
            bool unlisten = s.listening && !r.listening;
            if (rebind || unlisten)
                action = ReconcileAction::kRecreate;
            else if (SameOptions(s.options, r.options) && SameIoctls(s.ioctls, r.ioctls) && s.bound == r.bound &&
                     s.listening == r.listening && s.backlog == r.backlog)
                action = ReconcileAction::kKeep;
            else
                action = ReconcileAction::kUpdate;
        }
        steps.push_back({action, r.number, &r});
    }
    // Only kCreated entries are closed here. A connected socket is missing from a normal replay,
    // so its absence says nothing about whether the engine still uses it.
    for (int32_t n = 0; n < int32_t(kMaxSockets); ++n)
        if (!replayed[n] && mSockets[n].state == SocketState::kCreated)
            steps.push_back({ReconcileAction::kClose, n, nullptr});
    return steps;
}

void Session::Apply(const ReconcileStep& step, bool ok) {
    std::lock_guard<std::mutex> hold(mLock);
    if (!Valid(step.number)) return;
    // A connected socket kept for a connect on its way stays as it is.
    if (step.action == ReconcileAction::kKeep && mSockets[step.number].state == SocketState::kConnected) return;
    // A failed kUpdate frees the number just as a failed re-creation does, so the table doesn't
    // claim a socket in an unknown state. If the engine replays the number again, Plan finds it
    // free and re-creates it.
    if (step.action == ReconcileAction::kClose || !ok || !step.record)
        mSockets[step.number] = SessionSocket{};
    else
        mSockets[step.number] = FromRecord(*step.record);
}

void Session::Record(int32_t number, const SessionSocket& s) {
    std::lock_guard<std::mutex> hold(mLock);
    if (Valid(number)) mSockets[number] = s;
}

// Returns a copy, so the caller keeps no reference into the table once the lock is released. A
// number out of range reads as a free socket.
SessionSocket Session::Get(int32_t number) const {
    std::lock_guard<std::mutex> hold(mLock);
    return Valid(number) ? mSockets[number] : SessionSocket{};
}

void Session::Free(int32_t number) {
    std::lock_guard<std::mutex> hold(mLock);
    if (Valid(number)) mSockets[number] = SessionSocket{};
}

// A free number stays free, so a late connect result can't bring back a closed socket. From here
// on Plan no longer closes the number when the replay lacks it.
void Session::SetConnected(int32_t number) {
    std::lock_guard<std::mutex> hold(mLock);
    if (Valid(number) && mSockets[number].state != SocketState::kFree) mSockets[number].state = SocketState::kConnected;
}

// Reserves nothing: the number is free only until someone records a socket there.
int32_t Session::FindFree() const {
    std::lock_guard<std::mutex> hold(mLock);
    for (int32_t n = 0; n < int32_t(kMaxSockets); ++n)
        if (mSockets[n].state == SocketState::kFree) return n;
    return -1;
}

void Session::Clear() {
    std::lock_guard<std::mutex> hold(mLock);
    for (SessionSocket& s : mSockets)
        s = SessionSocket{};
    mStartupCount = 0;
}

int32_t Session::StartupCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mStartupCount;
}

void Session::SetStartupCount(int32_t n) {
    std::lock_guard<std::mutex> hold(mLock);
    mStartupCount = n;
}

// Doesn't clamp the count; the WSACleanup case checks that it is above zero before it subtracts.
int32_t Session::AddStartup(int32_t delta) {
    std::lock_guard<std::mutex> hold(mLock);
    mStartupCount += delta;
    return mStartupCount;
}

void FillWsaData(uint8_t (&data)[400], uint16_t version, const char* status) {
    // WSADATA on the 32-bit target: wVersion 0, wHighVersion 2,
    // szDescription 4 (257), szSystemStatus 261 (129), iMaxSockets 390,
    // iMaxUdpDg 392, lpVendorInfo 396.
    memset(data, 0, sizeof data);
    // The low byte comes first and holds the major version.
    data[0] = uint8_t(version);
    data[1] = uint8_t(version >> 8);
    data[2] = 1; // highest supported: 1.1
    data[3] = 1;
    static const char kDescription[] = "Kelquin RTProxy";
    memcpy(data + 4, kDescription, sizeof kDescription);
    // At most 128 characters go into the 129-byte field, so the last byte keeps the zero from
    // memset and the text is always terminated.
    strncpy(reinterpret_cast<char*>(data + 261), status, 128);
    // 16-bit values, low byte first: 256 sockets become 0x00, 0x01, and 4096 below becomes 0x00,
    // 0x10.
    data[390] = uint8_t(kMaxSockets & 0xFF);
    data[391] = uint8_t(kMaxSockets >> 8);
    data[392] = uint8_t(4096 & 0xFF);
    data[393] = uint8_t(4096 >> 8);
}

bool CoreHandler::Handle(const Request& req, Reply& reply, ReplySink& sink) {
    (void)sink;
    switch (req.type) {
    case kReqWSAStartup: {
        uint16_t requested = uint16_t(req.Word(0));
        // The major version is the low byte. A request of 0x0202 is granted 0x0101, while 0x0001
        // (version 1.0) is granted unchanged.
        uint8_t major = uint8_t(requested), minor = uint8_t(requested >> 8);
        uint8_t data[400];
        // A refused start-up must not raise the count, so this returns before AddStartup.
        if (major == 0) {
            FillWsaData(data, 0x0101, "Running");
            reply.Word(kWsaVerNotSupported).Bytes(data, sizeof data).Word(kWsaVerNotSupported);
            return true;
        }
        // WinSock 1.1 is the highest version offered; a lower request is
        // granted as asked.
        uint16_t granted = (major > 1 || minor >= 1) ? 0x0101 : requested;
        mSession.AddStartup(1);
        FillWsaData(data, granted, "Running");
        reply.Word(0).Bytes(data, sizeof data).Word(0);
        return true;
    }
    case kReqWSACleanup:
        if (mSession.StartupCount() <= 0) {
            reply.Word(uint32_t(-1)).Word(kWsaNotInitialised);
            return true;
        }
        mSession.AddStartup(-1);
        reply.Word(0).Word(0);
        return true;
    default:
        // Known but not served by this layer: the engine's call fails with
        // its initial result and WSAENETDOWN.
        reply = Reply::NoPayload();
        return true;
    }
}

void CoreHandler::Reconcile(const Replay& replay) {
    // The engine's count replaces the host's instead of adding to it, so start-ups made before the
    // reset aren't counted twice.
    mSession.SetStartupCount(replay.startupCount);
    // Plan has released the session's lock when it returns. The hooks below may therefore call
    // Session methods, which would deadlock if the lock were still held.
    std::vector<ReconcileStep> steps = mSession.Plan(replay);
    for (const ReconcileStep& step : steps) {
        bool ok = true;
        switch (step.action) {
        case ReconcileAction::kKeep:
            break;
        case ReconcileAction::kUpdate:
            ok = UpdateSocket(*step.record);
            break;
        case ReconcileAction::kRecreate:
            // The old socket goes first, so that its number and any address it is bound to are
            // available to the new one.
            if (mSession.Get(step.number).state != SocketState::kFree) CloseSocket(step.number);
            ok = RecreateSocket(*step.record);
            break;
        case ReconcileAction::kClose:
            CloseSocket(step.number);
            break;
        }
        if (!ok) Trace(0, "reconcile: socket %d could not be restored\n", step.number);
        // Applied only after the hook, because the table must record the outcome: a failed step
        // leaves the number free.
        mSession.Apply(step, ok);
    }
    ++mReconciled;
}

void CoreHandler::DropSession() {
    // Closes connected sockets too, unlike a reconciliation. This must come before Clear, which
    // erases the states that tell which numbers need closing.
    for (int32_t n = 0; n < int32_t(kMaxSockets); ++n)
        if (mSession.Get(n).state != SocketState::kFree) CloseSocket(n);
    mSession.Clear();
}

// Returning true makes Apply record the socket as restored, so this layer can keep its table
// without real sockets.
bool CoreHandler::RecreateSocket(const ReplaySocket& record) {
    (void)record;
    return true;
}

bool CoreHandler::UpdateSocket(const ReplaySocket& record) {
    (void)record;
    return true;
}

void CoreHandler::CloseSocket(int32_t number) {
    (void)number;
}

} // namespace hostproxy
