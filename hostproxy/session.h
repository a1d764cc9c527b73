// The host side's session: what it holds for the engine across connections
// (virtual socket numbers 0..255 with their creation records, the WinSock
// start-up count), its reconciliation with the engine's replay after a
// reconnect, and the core request handler built on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "hostproxy/hostproxy.h"

namespace hostproxy {

enum class SocketState : uint8_t {
    kFree,
    kCreated,   // unconnected (maybe bound or listening): the engine replays it
    kConnected, // connect requested, connected or accepted: the engine no longer replays it
};

struct SessionSocket {
    SocketState state = SocketState::kFree;
    int32_t family = 0, type = 0, protocol = 0;
    std::vector<ReplayOption> options;
    std::vector<ReplayIoctl> ioctls;
    bool bound = false;
    uint8_t address[16] = {};
    bool listening = false;
    int32_t backlog = 0;
};

// The host's record of a socket made from the engine's replayed record: every
// field of the record, state kCreated.
SessionSocket FromRecord(const ReplaySocket& r);

enum class ReconcileAction : uint8_t {
    kKeep,     // the host's socket matches the engine's record
    kUpdate,   // same socket; options, ioctls, bind or listen to apply again
    kRecreate, // close what the host holds under this number (if anything) and create from the record
    kClose,    // the host holds an unconnected socket the engine no longer knows
};

struct ReconcileStep {
    ReconcileAction action;
    int32_t number;
    const ReplaySocket* record; // null for kClose
};

// The table of the session. Its own lock guards every member.
class Session {
public:
    // Plans how the host's sockets follow the engine's replay:
    //  - a replayed number the host holds as an unconnected socket of the same
    //    family, type and protocol is kept (or updated when the engine
    //    configured it while the connection was down); one bound elsewhere or
    //    listening where the engine's is not is re-created;
    //  - any other replayed number is re-created (the host lost it, or holds
    //    a connected socket there that the engine closed while down);
    //  - unconnected host sockets missing from the replay were closed by the
    //    engine while down: closed;
    //  - connected host sockets are kept: the engine may still hold them;
    //  - a number replayed with the connecting mark (the engine's connect of
    //    it is on its way) that the host holds connected is kept as it is
    //    (the connect ran here); otherwise as any replayed number.
    std::vector<ReconcileStep> Plan(const Replay& replay) const;
    // Records the outcome of a step (kClose and failed re-creations free the number).
    void Apply(const ReconcileStep& step, bool ok);

    void Record(int32_t number, const SessionSocket& s);
    SessionSocket Get(int32_t number) const;
    void Free(int32_t number);
    void SetConnected(int32_t number);
    int32_t FindFree() const;
    void Clear();

    int32_t StartupCount() const;
    void SetStartupCount(int32_t n);
    int32_t AddStartup(int32_t delta);

private:
    mutable std::mutex mLock;
    SessionSocket mSockets[kMaxSockets];
    int32_t mStartupCount = 0;
};

// The handler of this layer: WinSock start-up and clean-up, the session and
// its reconciliation. Every other known request is answered without payload
// (the engine's call then fails with its initial result and 10050). Socket,
// file and print handlers derive from it and override the hooks.
class CoreHandler : public RequestHandler {
public:
    bool Handle(const Request& req, Reply& reply, ReplySink& sink) override;
    void Reconcile(const Replay& replay) override;
    void DropSession() override;

    Session& GetSession() { return mSession; }
    uint64_t Reconciled() const { return mReconciled; }

protected:
    // Hooks for the layer that holds real sockets. Defaults succeed without
    // doing anything.
    virtual bool RecreateSocket(const ReplaySocket& record);
    virtual bool UpdateSocket(const ReplaySocket& record);
    virtual void CloseSocket(int32_t number);

    Session mSession;

private:
    uint64_t mReconciled = 0;
};

// Fills the 400-byte WSADATA the host side answers WSAStartup with.
void FillWsaData(uint8_t (&data)[400], uint16_t version, const char* status);

} // namespace hostproxy
