// The real-time client object of one user session: it owns the session's
// socket settings and its tables of process-manager and real-time
// connections, makes the point objects a client asks for by name (sharing a
// point master per name), passes every point notification on to the
// client's callback interface, lets the client bracket writes so that it can
// wait until they have been sent, and exposes the settings as named
// attributes.
//
// Locks, in this order: the state's lock, a process-manager connection's
// lock, the real-time lock. Waits that a peer or shutdown can hold up are
// bounded (SetWaitBounds): a write block's end answers 0x8ABC0009 at its
// bound, and a release whose connections do not end in time leaves the
// object in place (abandoned, see Reap) instead of freeing what they use.
// What a connection still touches after it has left its table (the state
// and the pass gate in it) is kept by the connection itself until it is
// destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sync.h"
#include "quillon/qnbase.h"
#include "quillon/quillonsocket.h"
#include "quillon/rtclient.h"
#include "quillon/rtpoints/pmconn.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtpoint.h"
#include "quillon/rtpoints/rtstate.h"

// {202CA1B1-29C8-11D3-BCDA-0000C0E58BBE}
constexpr QnGuid kQnIidRealTime = {0x202CA1B1, 0x29C8, 0x11D3, {0xBC, 0xDA, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};
// {A50E3921-4317-11D4-8B1E-006008C16337}
constexpr QnGuid kQnIidRealTime2 = {0xA50E3921, 0x4317, 0x11D4, {0x8B, 0x1E, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37}};

// Default bounds of the waits for a write block and for a release.
constexpr uint32_t kQrtWriteBlockWaitMs = 30000;
constexpr uint32_t kQrtReleaseWaitMs = 30000;

// The settings file, section and keys read at creation.
constexpr const char* kQrtSettingsFile = "quillon.ini";
constexpr const char* kQrtSettingsSection = "QuillonSockets";

// The client object's interface, in slot order.
class IQuillonRealTime {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual int32_t CreatePoint(const char16_t* name, int32_t cookie, const PointOptions& options,
                                IQuillonRealTimePoint** out) = 0;
    virtual int32_t BeginWriteBlock() = 0;
    virtual int32_t EndWriteBlock() = 0;
    virtual int32_t NotImplemented() = 0;
    virtual void CancelWriteBlock() = 0;

protected:
    ~IQuillonRealTime() = default;
};

class QuillonRealTime : public IQuillonRealTime, public IQuillonAttribute, public PointSink, public PointOwner {
public:
    // Count 1; the state and the client's reference come with Initialize.
    explicit QuillonRealTime(void* userSession);
    QuillonRealTime(const QuillonRealTime&) = delete;
    QuillonRealTime& operator=(const QuillonRealTime&) = delete;

    // Makes the state with its initial values, keeps the client and applies
    // the three settings of the settings file: 0, or E_OUTOFMEMORY.
    int32_t Initialize(IQuillonRealTimeClient* client);

    // IUnknown, both versions of the client interface and the attribute
    // interface answer.
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;

    // 0 and the point, or: 0x8ABC0031/0x8ABC0032 for bad options, the
    // name splitter's error, the process-manager connection's error.
    int32_t CreatePoint(const char16_t* name, int32_t cookie, const PointOptions& options,
                        IQuillonRealTimePoint** out) override;
    // Waits for the pass event (for a block open on another thread to end),
    // closes the pass until the block ends, resets the flushed event and
    // starts counting writes: 0, or 0x8ABC0009 at the wait's bound.
    int32_t BeginWriteBlock() override;
    // Stops counting, opens the pass, and when writes are in flight waits
    // for the send pass that writes them: 0, or 0x8ABC0009 at the bound.
    int32_t EndWriteBlock() override;
    int32_t NotImplemented() override { return kQnENotImpl; }
    void CancelWriteBlock() override;

    // The attribute interface: names compared ignoring case.
    int32_t Set(const char16_t* name, const VarData& value) override;
    int32_t Get(const char16_t* name, VarData& out) override;

    // The points' notifications, passed on to the client (real-time lock
    // held by the caller).
    void OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t status, int64_t time) override;
    void OnStatusChange(int32_t cookie, int32_t code, int32_t argument, int32_t count) override;
    void OnAttributeChange(int32_t cookie, const PointAttributesClient& attributes) override;

    // For the point masters.
    bool CountingWrites() override;
    void CountWrites(int32_t delta) override;
    int32_t OpenConnection(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                           RealTimeConn** out, bool* created) override;

    // The bounds of the write-block waits and of the release's wait for the
    // connections to end.
    void SetWaitBounds(uint32_t writeBlockMs, uint32_t releaseMs);
    QuillonRealTimeState* State() const { return mState; }
    // The pass gate, kept in the state (after Initialize).
    RealTimePassGate* Gate() { return &mState->gate; }
    int32_t WritesInFlight() const { return __atomic_load_n(&mState->gate.writesInFlight, __ATOMIC_ACQUIRE); }

    // 0 after a release that ended every connection; 0x8ABC0009 when the
    // release gave up waiting: the object then stays (abandoned) so that the
    // connections still running can use it, until Reap finishes it.
    int32_t ReleaseResult() const { return mReleaseResult; }
    // Waits up to ms more for an abandoned object's connections to end and
    // frees it when they have: true when freed.
    bool Reap(uint32_t ms);
    // Objects abandoned and not yet reaped, process-wide.
    static int32_t Abandoned();

protected:
    virtual ~QuillonRealTime();
    // The connections this object makes (tests make their own).
    virtual ProcManConn* MakeProcMan(const std::u16string& computer, const std::u16string& process);
    virtual RealTimeConn* MakeRealTime(const std::u16string& computer, const std::u16string& process,
                                       const std::u16string& service);

private:
    enum class Setting { kUnknown, kDisconnect, kPing, kMinCaching, kTransmit, kReceive, kCoalescing };
    static Setting SettingOf(const char16_t* name);
    // Ends a write block (or one left open at the release): stops counting
    // and opens the pass.
    void CloseWriteBlock();
    // Closes the state and waits for the tables to empty; true when they
    // did.
    bool WaitForConnections(uint32_t ms);
    void Finish();

    int32_t mRefs = 1;
    void* mUserSession;
    QuillonRealTimeState* mState = nullptr;
    IQuillonRealTimeClient* mClient = nullptr; // real-time lock
    bool mTracking = false;
    uint32_t mWriteBlockWaitMs = kQrtWriteBlockWaitMs;
    uint32_t mReleaseWaitMs = kQrtReleaseWaitMs;
    int32_t mReleaseResult = 0;
};

// Makes and initialises the client object of userSession for client: true
// and *out (one reference), or false with *out unchanged.
bool NewQuillonRealTime(void* userSession, IQuillonRealTimeClient* client, IQuillonRealTime** out);
