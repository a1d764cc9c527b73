// The host side of the RT proxy: the server end of the engine's
// shared-memory channel.
//
// In-process (the default), the engine starts it before its network start-up:
//
//     hostproxy::Options opts;                 // defaults: 5 s connect, 3 s heartbeat
//     MgErr err = hostproxy::Start(pl::PhysWindowName(), opts);  // attaches by name
//     ...
//     hostproxy::Stop();
//
// With QXRT_PROXY=external the program qxhostproxy (main.cpp) runs the same
// server in a process of its own. Tests may run several Server objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostproxy/messages.h"
#include "qxtypes.h"

namespace hostproxy {

class Server;

// How a handler answers later (from any thread).
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Answers request (type, id) exactly once.
    virtual void Complete(uint32_t type, uint32_t id, Reply reply) = 0;
    // Readiness of some socket changed: a count-0 batch with fresh state
    // lists goes out, at once when a socket became ready, else at most one
    // per millisecond.
    virtual void NotifyStateChange() = 0;
    // Answers completed on the calling thread from Hold until the matching
    // Flush go out when Flush runs, written by the calling thread itself when
    // the reply ring is free at once (no wait), else by the writer thread.
    // Pairs nest; Flush must be called on the thread that called Hold, with
    // no lock held that the handler's StateLists takes.
    virtual void Hold() {}
    virtual void Flush() {}
};

// What executes requests. Handle runs on the server's reader thread for every
// verified request record and must not block: it either fills reply and
// returns true, or returns false and answers later through sink.Complete.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // The server hands its sink over when it starts (null when it stops), so
    // that work finishing outside Handle can answer and report readiness.
    virtual void SetSink(ReplySink* sink) { (void)sink; }
    virtual bool Handle(const Request& req, Reply& reply, ReplySink& sink) = 0;
    // After every negotiation, with the engine's socket-table replay. Runs on
    // the reader thread while no request is being read.
    virtual void Reconcile(const Replay& replay) { (void)replay; }
    // The three readiness lists of the next reply batch (socket numbers
    // 0..255). Runs on the writer thread.
    virtual void StateLists(std::vector<int32_t>& readable, std::vector<int32_t>& writable,
                            std::vector<int32_t>& exception) {
        readable.clear();
        writable.clear();
        exception.clear();
    }
    // The host side restarts, or a new engine process attached: forget every
    // socket and file of the session and cancel work still pending (no
    // Complete may follow for requests received before).
    virtual void DropSession() {}
    // Runs on the reader thread after each batch ran and its answers went
    // out. A call of the batch that had to wait but is likely to finish
    // within microseconds (a receive whose bytes are on their way) may be
    // finished here, through the sink, by a short bounded spin that ends as
    // soon as nextBatch() says a request batch waits. Must not block.
    virtual void AfterBatch(const std::function<bool()>& nextBatch) { (void)nextBatch; }
};

// Bound of the waits inside a message when neither waitTimeoutMs nor
// clientSilenceMs sets one: five of the engine's 3-s idle periods.
constexpr int32_t kDefaultMessageWaitMs = 15000;

struct Options {
    // One server connect attempt waits this long for the engine; attempts
    // repeat until Stop.
    int32_t connectTimeoutMs = 5000;
    // A count-0 reply batch goes out when nothing was sent for this long.
    int32_t heartbeatMs = 3000;
    // Every wait for a ring inside a message (the engine stopped half-way
    // through a batch or a negotiation) and for ring A before a reply batch
    // (the engine stopped reading) ends after this long and the connection is
    // reset. -1: the silence limit (clientSilenceMs), or kDefaultMessageWaitMs
    // when that is 0. The wait between request batches is clientSilenceMs's.
    int32_t waitTimeoutMs = -1;
    // A reply stays this long in the cache that answers a reissued request.
    int32_t replyCacheMs = 60000;
    uint32_t replyCacheMax = 4096;
    // The replies kept hold at most this many bytes in all (the oldest are
    // dropped first); a reply bigger than replyCacheEntryBytes is not kept
    // once written. A reissue of a request whose reply was dropped this way
    // is answered without payload.
    size_t replyCacheBytes = size_t(8) << 20;
    size_t replyCacheEntryBytes = size_t(1) << 20;
    uint32_t windowSize = 0x8000;
    // A request piece longer than this is consumed but not kept, and the
    // request is answered without payload.
    uint32_t maxRequestPiece = kMaxKeptPiece;
    // When > 0: a connection whose engine sent no batch for this long is
    // reset (the engine sends an idle batch every 3 s). 0: no limit.
    int32_t clientSilenceMs = 0;
    // Trace level of the host side (0: errors only).
    int32_t traceLevel = 0;
    // Doorbells in the window (qxdoorbell.h): ring the engine's waits when we
    // hand it a ring and wait for its rings, each wait still bounded by its
    // polling interval. Off: poll only (an engine with doorbells still works
    // with us, seen at the next pass).
    bool doorbell = true;
    // Stop serving once the window's name is gone (the engine ended). For
    // the external program; an in-process engine may unlink early.
    bool stopWhenWindowGone = false;
    // Make the window (0600, O_EXCL) instead of attaching it, for an engine
    // that attaches it later through QXRT_WINDOW; its name is removed at Stop.
    bool createWindow = false;
    // Executes requests; null: the core handler (session, WSAStartup,
    // WSACleanup; every other known request answered without payload) for a
    // Server, the full HostHandler (handlers.h) for the in-process Start.
    std::shared_ptr<RequestHandler> handler;
};

// Fault hooks for tests; each is armed once and fires on the next occasion.
enum class Fault {
    kDropReply,     // the next reply record is not sent (it stays in the reply cache)
    kCorruptCrc,    // the next framed piece written carries a wrong CRC
    kWrongSequence, // the next reply batch carries a sequence number one too high
    kUnknownId,     // the next reply batch carries a record for an id never requested
    kVersion3,      // the next negotiation answers version 3.2
    kRestart,       // drop the session and the reply cache, reconnect (a host-side restart)
    kLoseRequests,  // the next request batch with records is taken as corrupt: none of them runs, the connection resets
};

struct Stats {
    uint64_t connects = 0;       // successful server connects
    uint64_t negotiations = 0;   // completed negotiations (replay read)
    uint64_t resets = 0;         // connections given up (any cause)
    uint64_t requestBatches = 0; // request batches read whole
    uint64_t requests = 0;       // request records verified
    uint64_t executed = 0;       // requests handed to the handler
    uint64_t cacheHits = 0;      // reissued requests answered from the reply cache
    uint64_t replyBatches = 0;   // reply batches written
    uint64_t directBatches = 0;  // of those, written by the thread that answered (not the writer thread)
    uint64_t idleBatches = 0;    // heartbeat batches (count 0, nothing changed)
    uint64_t stateBatches = 0;   // count-0 batches pushed by a readiness change
    uint64_t statesHeld = 0;     // readiness pushes held back for the answers of a request batch
    uint64_t repliesSent = 0;    // reply records written
    uint64_t faultsFired = 0;
    uint64_t newEngines = 0; // negotiations whose batch counter went back: a new engine process
    uint32_t clientMajor = 0, clientMinor = 0;
    uint32_t clientSequence = 0; // last request batch sequence accepted
    uint32_t serverSequence = 0; // last reply batch sequence written
    int32_t replayStartupCount = 0;
    uint32_t replaySockets = 0;
    uint32_t cacheEntries = 0;     // requests executing, queued or kept for a reissue
    size_t cacheBytes = 0;         // heap bytes of the replies queued or kept
    uint64_t repliesForgotten = 0; // kept replies dropped for their size
};

class Server {
public:
    Server();
    ~Server(); // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Attaches the window by name and starts the reader and writer threads.
    // kMgErrExists when already running; the window's errors (window.h).
    MgErr Start(const std::string& windowName, const Options& options = {});
    // Stops both threads, raises our connect flag (so the engine reconnects
    // to whoever serves next) and detaches. Idempotent.
    void Stop();
    bool Running() const;

    // Arms a fault; may be called before Start (the first connection then
    // meets it).
    void InjectFault(Fault fault);
    Stats GetStats() const;
    // Waits (bounded) until negotiations reaches at least n.
    bool WaitNegotiations(uint64_t n, int32_t timeoutMs) const;
    // Waits (bounded) until the statistics satisfy pred: they are updated
    // just after a batch is read or written, so a peer that has seen the
    // batch may look a moment before they are.
    bool WaitStats(const std::function<bool(const Stats&)>& pred, int32_t timeoutMs) const;
    // Whether the reader loop ended by itself (window gone).
    bool Finished() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// The process's in-process host side.
MgErr Start(const char* windowName, const Options& options = {});
void Stop();
// The running in-process server, null when none.
Server* Running();

} // namespace hostproxy
