// A scripted TLTP server for tests, written from the wire description alone
// (no engine code): it listens on a loopback address at port 3015, accepts
// one client connection at a time, decodes every message the client sends
// (a cluster flexpacket whose element 0 is the command code) and records
// it, answers the logon, item connections and acknowledged writes as
// configured on the connection that asked, and sends whatever a test asks
// for on the newest client connection. Several client connections may be
// open at once.
//
//     qxtest::FreeAddress host({tltptest::kTLTPPort});  // free_address.h
//     tltptest::TLTPServer server(host.Dotted());
//     server.AnswerLogon(3);                 // CmdIntro2 -> CmdLoggedOn(3)
//     server.ConfirmConnects(true);          // CmdConnectToItem -> confirmed
//     ... open "tltp://" + host.Dotted() + "/Item" in the engine ...
//     server.WaitFor([](auto& m) { return tltptest::Count(m, 4) >= 1; });
//     server.PushValue("Item", flexenc::Code(0x0300), flexenc::I32Data(5));
//
// All waits are bounded; every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flexenc.h"

namespace tltptest {

using flexenc::Bytes;

constexpr uint16_t kTLTPPort = 3015;

// Command codes.
enum : int32_t {
    kIntro1 = 1,
    kIntro2 = 2,
    kDisconnect = 3,
    kConnectToItem = 4,
    kRemoveItem = 5,
    kSetVal = 6,
    kReadItem = 7,
    kLoggedOn = 9,
    kConnectToItemSuccessful = 12,
    kSetValWithReply = 13,
    kSetValReply = 14,
};

// One received message, decoded.
struct Message {
    Bytes raw;            // the whole block
    int32_t command = -1; // element 0
    int elements = 0;     // element count
    std::string name;     // element 1 when it is a narrow string
    int32_t number = 0;   // element 1 or 2 when it is a 32-bit integer (intro, access flags)
    uint32_t writeId = 0; // the last element of CmdSetValWithReply
    Bytes valueDesc;      // the value element's description (writes)
    Bytes valueData;      // and its data, as sent (padding included)
    int connection = 0;   // 1 for the first accepted client connection, 2 ...
};

size_t Count(const std::vector<Message>& messages, int32_t command);

class TLTPServer {
public:
    // Listens on address:3015 (address a loopback address, one picked by
    // qxtest::FreeAddress); Ok() tells whether that worked.
    explicit TLTPServer(const std::string& address);
    ~TLTPServer();
    TLTPServer(const TLTPServer&) = delete;
    TLTPServer& operator=(const TLTPServer&) = delete;
    bool Ok() const { return mListener >= 0; }

    // ---- Scripted answers (off until set) ----

    // CmdIntro2 is answered with CmdLoggedOn(level); a negative level
    // answers nothing.
    void AnswerLogon(int32_t level) { mLogonLevel.store(level); }
    // The answers most cases want at once: the logon at level, and item
    // connections confirmed (all access) and writes acknowledged as success
    // when asked.
    void Answer(int32_t level, bool confirmConnects, bool replyToWrites = false) {
        AnswerLogon(level);
        if (confirmConnects) ConfirmConnects(true);
        if (replyToWrites) ReplyToWrites(true);
    }
    // CmdConnectToItem is answered with CmdConnectToItemSuccessful(name,
    // flags & grantMask).
    void ConfirmConnects(bool on, int32_t grantMask = 0x0F) {
        mGrantMask.store(grantMask);
        mConfirm.store(on);
    }
    // CmdSetValWithReply is answered with CmdSetValReply(id, success).
    void ReplyToWrites(bool on, bool success = true) {
        mReplySuccess.store(success);
        mReply.store(on);
    }
    // Every value written (CmdSetVal, CmdSetValWithReply) is pushed back to
    // the connection that wrote it as CmdSetVal(name, value), before the
    // write's reply: an item the server keeps and hands to its subscribers.
    void EchoWrites(bool on) { mEcho.store(on); }
    // After each write and its reply, the item's value is pushed to the
    // connection that wrote it as the given value: CmdSetVal(name, value),
    // the last message of the exchange. An empty description turns it off.
    void PushAfterWrites(const Bytes& valueDesc, const Bytes& valueData);

    // ---- Sending (to the client connection now open; false when none) ----

    bool SendRaw(const Bytes& block);
    bool LoggedOn(int32_t level);
    bool ConfirmItem(const std::string& name, int32_t granted);
    // Pushes a value of the item: CmdSetVal(name, value).
    bool PushValue(const std::string& name, const Bytes& valueDesc, const Bytes& valueData);
    // Pushes the server's item list: CmdSetVal("_tlinfo/ServerItemNames",
    // a one-dimensional array of the names).
    bool PushItemList(const std::vector<std::string>& names);
    bool SetValReply(uint32_t id, bool success);
    bool Error(int32_t code, const std::string& name);
    // Shuts the newest client connection down (the server keeps listening).
    void CloseClient();

    // A message {code, the elements given as (description, data) pairs}.
    static Bytes Build(int32_t command, const std::vector<std::pair<Bytes, Bytes>>& elements);

    // ---- What was received ----

    std::vector<Message> Received();
    // Waits (bounded by ms) until pred holds for the messages received.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, int ms = 20000);
    // Client connections accepted so far.
    int Accepted() const { return mAccepted.load(); }
    bool WaitForConnection(int count, int ms = 20000);
    // Waits (bounded by ms) until every client connection has been closed
    // by the client.
    bool WaitClientsClosed(int ms = 20000);
    // Whether a client connection is open now (the client may close it).
    bool ClientOpen();
    // Blocks that were not well-formed cluster messages.
    int Malformed() const { return mMalformed.load(); }

private:
    struct Conn {
        int fd;
        int number;
    };
    void Serve();
    void Handle(const Bytes& block, int connection, int fd);
    bool SendLocked(const Bytes& block);
    static bool SendTo(int fd, const Bytes& block);

    int mListener = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mLock; // guards what follows and the writes to the clients
    std::condition_variable mChanged;
    std::vector<Conn> mConns; // open client connections, oldest first
    std::vector<Message> mMessages;
    std::atomic<int> mAccepted{0};
    std::atomic<int> mMalformed{0};
    std::atomic<int32_t> mLogonLevel{-1};
    std::atomic<bool> mConfirm{false};
    std::atomic<int32_t> mGrantMask{0x0F};
    std::atomic<bool> mReply{false};
    std::atomic<bool> mReplySuccess{true};
    std::atomic<bool> mEcho{false};
    Bytes mAfterWriteDesc; // under mLock
    Bytes mAfterWriteData;
};

} // namespace tltptest
