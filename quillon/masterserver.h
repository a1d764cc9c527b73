// The machine directory: the tables of machines and the master servers that
// fill them. Every classified-ads server keeps one LocalMasterServer, which
// announces this machine by broadcast, answers the announcements of others,
// keeps the machines announced to it (each with a time-out) and checks the
// machines clients could not reach; and one RemoteMasterServer per remote
// master-server machine of the settings, which announces this machine there
// and keeps the list of machines the remote side returns.
//
// Messages (byte 0 the command; numbers little-endian; names packed texts):
//    6 QUERY_CMD               none
//    7 ANNOUNCE_CMD            this machine's record
//    9 SHENANIGANS_CMD         a machine name
//   10 BROADCAST_ANNOUNCE_CMD  own name (broadcast)
//   16 REMOVEME_CMD            own name (broadcast, or to a remote side)
// 0x8A BROADCAST_ANNOUNCE_RSP  own name (to the announcer alone)
// 0x86 QUERY_RSP               re-query seconds (-1 none), a machine list
// 0x88 SHENANIGANS_RSP, 0x89 REMOVEME_RSP  not read
// 0xFF ERROR_RSP               a code (not read)
// A machine record: the packed name (an empty name is four zero bytes) and
// the 4-byte services; a machine list: records each preceded by its uint32
// byte count, back to back to the end of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/adsmap.h"
#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/qnsocket.h"

class BroadcastSocket;

constexpr uint8_t BROADCAST_ANNOUNCE_CMD = 10;
constexpr uint8_t BROADCAST_ANNOUNCE_RSP = 0x8A;

// A machine heard by broadcast: nothing known of its services.
constexpr uint32_t kQnServicesUnknown = 0xFFFFFFFF;
// A time-out that never expires.
constexpr int32_t kQnNeverExpires = -1;
// A machine name not in the table.
constexpr int32_t kQnErrNoMachine = int32_t(0x8ABC0017);

// The directory's parameters. The defaults are the system's; tests shorten
// the pause and the withdrawal's wait, and the caps bound what other
// machines can make this one hold.
struct QnMasterServerParams {
    // Query's pause after its broadcast, for answers to come in.
    uint32_t queryPauseMs = 200;
    // Seconds a remote master server's connection stays open after a send.
    int32_t idleSeconds = 120;
    // Seconds to the next query after a failed connection or ERROR_RSP.
    int32_t failedRequerySeconds = 3600;
    // How long shutdown waits for the withdrawal to be acknowledged, and
    // how long a message waits to be sent.
    uint32_t withdrawWaitMs = 5000;
    uint32_t sendWaitMs = 10000;
    // Machines heard by broadcast, and machines announced (or listed) here:
    // new names beyond these are ignored.
    size_t maxBroadcastMachines = 1024;
    size_t maxKnownMachines = 1024;
};
// The parameters new master servers take (each keeps its own copy).
void QnSetMasterServerParams(const QnMasterServerParams& params);
QnMasterServerParams QnGetMasterServerParams();

// One machine of the directory.
struct MachineEntry {
    std::u16string name;
    int32_t timeout = kQnNeverExpires;
    uint32_t services = 0;
};

// Machines by name, A to Z folded, a shorter name before a longer one with
// the same beginning; at most one entry per name. The table owns its
// entries.
class MachineTable {
public:
    using Map = std::map<std::u16string, std::unique_ptr<MachineEntry>, AdKeyLess>;

    MachineEntry* Find(const std::u16string& name);
    bool Contains(const std::u16string& name) const { return mEntries.count(name) != 0; }
    // Puts the entry in place of one of the same name (deleted).
    void Replace(std::unique_ptr<MachineEntry> entry);
    // Inserts the entry unless the name is there: false (entry dropped).
    bool Insert(std::unique_ptr<MachineEntry> entry);
    // Takes the entry of that name (null when absent).
    std::unique_ptr<MachineEntry> Take(const std::u16string& name);
    std::unique_ptr<MachineEntry> TakeFirst();
    bool Erase(const std::u16string& name);
    void Clear() { mEntries.clear(); }
    size_t Size() const { return mEntries.size(); }
    bool Empty() const { return mEntries.empty(); }
    // The entry with the smallest name (null when empty).
    MachineEntry* First();
    Map& Entries() { return mEntries; }
    const Map& Entries() const { return mEntries; }
    // Appends every entry as a counted machine record, in table order.
    void List(Buffer& out) const;

private:
    Map mEntries;
};

// Appends a machine record, and the same preceded by its byte count.
void QnAppendMachineRecord(Buffer& out, const std::u16string& name, uint32_t services);
void QnAppendCountedMachineRecord(Buffer& out, const std::u16string& name, uint32_t services);

// Reads the machine list at from..to into table (emptied first): each record
// a known entry with time-out -1, but not a name equal to own (case
// ignored), not a name already there, and no new name once the table holds
// cap entries. False for a malformed list (a count past the end, a name or
// the services past their record, an empty name); the entries read before
// it stay.
bool QnReadMachineList(const uint8_t* from, const uint8_t* to, const std::u16string& own, size_t cap,
                       MachineTable& table);

class MasterServer : public IQuillonSocketReceiver, public IQnMasterServer {
public:
    // IQuillonSocketReceiver and IQnMasterServer (their counts are one).
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void Receive(Buffer&) override {}
    void Status(int32_t, int32_t, int32_t) override {}
    // The known table as counted records; false (nothing appended) while
    // this master server lists no machines.
    bool ListMachines(Buffer& out) override;
    const char16_t* MachineName() override { return nullptr; }
    bool AddMachine(const char16_t*, uint32_t, uint32_t) override { return false; }
    int32_t RemoveMachine(const char16_t*) override { return kQnErrNoMachine; }

    // Tests: copies of the tables and fields under the lock.
    std::vector<MachineEntry> Known();
    std::vector<MachineEntry> Pending();
    bool ShuttingDown();
    bool HasClientSocket();
    const std::u16string& Name() const { return mName; }

protected:
    class Link;
    class Hold;

    MasterServer(const char16_t* name, QuillonClassifieds* server);
    virtual ~MasterServer();

    // A message and a status 4 or 5 (not E_ABORT) of the client end whose
    // receiver is link; it may be an end already let go (see IsCurrent).
    virtual void LinkMessage(Link*, Buffer&) {}
    virtual void LinkStatus(Link* link, int32_t status, int32_t code) = 0;
    // Lock held: whether link is the current client end's receiver (a null
    // link, a direct call, always is).
    bool IsCurrent(Link* link) const { return link == nullptr || link == mLink; }
    // Opens a client end to the classified-ads service of machine (once the
    // lock is left); its status and messages come to Status and Receive.
    void OpenSocket(const std::u16string& machine);
    // Lets the client end go (once the lock is left), after waiting at most
    // flushMs for what was sent to be acknowledged (0: no wait).
    void CloseSocket(uint32_t flushMs = 0);
    // Sends a message through the client end (once the lock is left, in the
    // order of the calls).
    void SendToSocket(const Buffer& message);
    bool HasLink() const { return mLink != nullptr; }
    std::u16string ServerMachineName();
    static Buffer NameMessage(uint8_t command, const std::u16string& name);

    const std::u16string mName;
    QuillonClassifieds* mServer;
    const QnMasterServerParams mParams;
    bool mShuttingDown = false;
    std::u16string mOwnName;
    bool mListsMachines = true;
    bool mMode = true;
    MachineTable mKnown;
    MachineTable mPending;
    pl::CRITICAL_SECTION mLock;

    // The client end's receiver (null: no client end) and whether it
    // reported status 4.
    Link* mLink = nullptr;
    bool mConnected = false;

private:
    struct Action;
    void Drain();
    void Run(Action& action);

    int32_t mRefs = 0;
    // What the lock's holders left for after it: done in order by one
    // thread at a time.
    int32_t mDepth = 0;
    bool mDraining = false;
    std::vector<Action> mActions;
};

class LocalMasterServer final : public MasterServer {
public:
    LocalMasterServer(const char16_t* name, QuillonClassifieds* server);

    void Receive(Buffer& message) override;
    void Status(int32_t status, int32_t code, int32_t ms) override;
    bool ListMachines(Buffer& out) override;
    void SetBroadcastMode(bool on) override;
    void TransportRenewed() override;
    void Query() override;
    int32_t DecrementTimeout(uint32_t seconds) override;
    int32_t CheckMachine(const char16_t* name) override;
    void SignalShutdown() override;
    // False (nothing added) while shutting down or when the table is full.
    bool AddMachine(const char16_t* name, uint32_t services, uint32_t timeout) override;
    int32_t RemoveMachine(const char16_t* name) override;

    std::vector<MachineEntry> Broadcast();
    bool HasBroadcastSocket();

private:
    ~LocalMasterServer() override;
    void LinkStatus(Link* link, int32_t status, int32_t code) override;
    void AddBroadcastMachine(const std::u16string& name);
    void ContactMachine();
    void SendBroadcast(uint8_t command, const std::u16string& name);

    BroadcastSocket* mBroadcast = nullptr;
    MachineTable mBroadcastTable;
};

class RemoteMasterServer final : public MasterServer {
public:
    static constexpr uint8_t kQueryBit = 1;
    static constexpr uint8_t kComplaintBit = 2;
    static constexpr uint8_t kWithdrawalBit = 4;

    RemoteMasterServer(const char16_t* name, QuillonClassifieds* server);

    void Receive(Buffer& message) override;
    void Status(int32_t status, int32_t code, int32_t ms) override;
    void SetBroadcastMode(bool on) override;
    void Query() override;
    int32_t DecrementTimeout(uint32_t seconds) override;
    int32_t CheckMachine(const char16_t* name) override;
    void SignalShutdown() override;
    const char16_t* MachineName() override { return mName.c_str(); }

    // Tests: the fields under the lock.
    uint8_t PendingCommands();
    int32_t RequeryCountdown();
    int32_t IdleCountdown();
    bool Announced();
    bool ListsMachines();

private:
    ~RemoteMasterServer() override = default;
    void LinkMessage(Link* link, Buffer& message) override;
    void LinkStatus(Link* link, int32_t status, int32_t code) override;
    void ReceiveFrom(Link* link, Buffer& message);
    void StatusFrom(Link* link, int32_t status, int32_t code);
    // Lock held: resets and answers whether a query was outstanding (its
    // end is then the caller's to report, after the lock).
    bool ResetLocked();
    void Send(uint8_t bits);
    void FlushMessages();
    bool ReadMachineList(const uint8_t* from, const uint8_t* to);
    void ResetConnection();

    uint8_t mPendingCommands = 0;
    int32_t mIdleCountdown = 0;
    bool mAnnounced = false;
    int32_t mRequeryCountdown = -1;
};

// The master-server settings: which remote master servers there are and
// whether this machine broadcasts.
struct QnMasterSettings {
    int32_t (*open)(int32_t* handle);
    int32_t (*getBroadcastFlag)(int32_t handle, bool* on);
    int32_t (*setBroadcastFlag)(int32_t handle, bool on);
    // The name at *index (narrow text into name, size bytes with its
    // terminator), *index advanced: false when there is none.
    bool (*nextServer)(int32_t handle, int32_t* index, char* name, uint32_t size);
    void (*close)(int32_t handle);
};
// This system's settings: broadcast on, no remote master server.
int32_t MasterSettingsOpen(int32_t* handle);
int32_t MasterSettingsGetBroadcastFlag(int32_t handle, bool* on);
int32_t MasterSettingsSetBroadcastFlag(int32_t handle, bool on);
bool MasterSettingsNextServer(int32_t handle, int32_t* index, char* name, uint32_t size);
void MasterSettingsClose(int32_t handle);
// Replaces the settings source (null: this system's); returns the previous
// one (null when it was this system's). The copy is the caller's to keep.
const QnMasterSettings* QnSetMasterSettings(const QnMasterSettings* settings);
// Reads the broadcast flag and the remote master servers' names through
// the current settings source.
void QnReadMasterSettings(bool* broadcast, std::vector<std::u16string>* names);

// The most remote master servers read from the settings.
constexpr int32_t kQnMaxMasterServerNames = 64;

// Master servers with one reference for the caller (each holds an internal
// reference on the server until its last release).
LocalMasterServer* QnNewLocalMasterServer(QuillonClassifieds* server, const char16_t* machine);
RemoteMasterServer* QnNewRemoteMasterServer(QuillonClassifieds* server, const char16_t* machine);

// Gives classified-ads servers made from now on their master servers and
// settings (install), or none (uninstall). Idempotent.
void QnInstallMasterServers();
void QnUninstallMasterServers();
