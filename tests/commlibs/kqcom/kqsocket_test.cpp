// The component core's asynchronous socket: it makes the engine's socket on
// Connect, forwards operations to it and its reports to the caller, and
// drops both on Close; the client's error conversions.

#include "commlibs/kqcom/kqcore/kqsocket.h"

#include <gtest/gtest.h>

#include <string>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "tests/commlibs/kqcom/kqassert_util.h"

namespace {

// A stand-in for the engine's socket: records what reaches it.
class HostSocket final : public IKQAsyncSocket {
public:
    // The newest socket still alive, or null once it is gone. It is how a test reaches the socket
    // that the wrapper had made for it.
    static inline HostSocket* sLast = nullptr;
    static inline int32 sAlive = 0;
    HostSocket() {
        sLast = this;
        ++sAlive;
    }
    // Offers no other interface; MakeHostSocket hands the IKQAsyncSocket pointer out directly.
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return ++mCount; }
    // Deletes the object at zero. The count is copied to a local first, because the member no
    // longer exists when the function returns.
    uInt32 Release() override {
        const int32 n = --mCount;
        if (n == 0) {
            --sAlive;
            if (sLast == this) sLast = nullptr;
            delete this;
        }
        return uInt32(n);
    }
    // Keeps the callback without taking a reference, so it does not keep the wrapper's table
    // alive. The odd result lets a test see that the wrapper returns it unchanged.
    KQResult Connect(IKQAsyncSocketCallback* callback, int32, const char* address, int32 timeoutMs) override {
        mReports = callback;
        mAddress = address;
        mTimeout = timeoutMs;
        return 0x1234;
    }
    KQResult Reserved4(IKQStr*) override { return kE_NOTIMPL; }
    KQResult Reserved5(IKQStr*) override { return kE_NOTIMPL; }
    // The length has to be set first, so that the write buffer has room for the text. The text is
    // copied without a terminator of its own.
    KQResult GetAddress(IKQStr* text) override {
        const int32 n = int32(mAddress.size());
        text->SetLength(n, 0);
        std::copy(mAddress.begin(), mAddress.end(), text->GetWriteBuffer());
        return kS_OK;
    }
    KQResult Reserved7() override { return kE_NOTIMPL; }
    KQResult Close() override {
        ++mCloses;
        return 0x55;
    }
    // Delivers at most three bytes: a size of 8 gives 3, a size of 2 gives 2.
    KQResult Read(void* buffer, int32 size, int32* count) override {
        *count = size > 3 ? 3 : size;
        std::copy_n("abc", *count, static_cast<char*>(buffer));
        return kS_OK;
    }
    // The sum shows that both numbers arrived: a size of 10 and a timeout of 5 give 15.
    KQResult Write(const void*, int32 size, int32 timeoutMs) override { return size + timeoutMs; }
    KQResult GetLastError() override { return 0x77; }

    IKQAsyncSocketCallback* mReports = nullptr;
    std::string mAddress;
    int32 mTimeout = 0;
    int32 mCloses = 0;

private:
    // Private, so that the object can end only through Release and cannot be put on the stack.
    ~HostSocket() = default;
    // Starts at one: the reference that goes to whoever asked for the socket.
    int32 mCount = 1;
};

// Cast to the interface before it becomes a void pointer, because the receiver can only cast back
// to the type that was put in.
void* MakeHostSocket(int32 classId) {
    return classId == kQXClassAsyncSocket ? static_cast<IKQAsyncSocket*>(new HostSocket) : nullptr;
}

// The caller's callback: counts reports and its own references.
class Client final : public IKQAsyncSocketCallback {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mCount); }
    // Only counts and never deletes, since the tests keep their clients on the stack. The starting
    // 1 stands for the test's own reference.
    uInt32 Release() override { return uInt32(--mCount); }
    KQResult OnConnect(KQResult hr) override { return Note("connect", hr); }
    KQResult OnReserved4(KQResult hr) override { return Note("4", hr); }
    KQResult OnReceive(KQResult hr) override { return Note("receive", hr); }
    KQResult OnWrite(KQResult hr) override { return Note("write", hr); }
    KQResult OnDisconnect(KQResult hr) override { return Note("disconnect", hr); }

    int32 mCount = 1;
    std::string mLog;

private:
    // Returns 100 more than it was given, so a test can tell the client's answer from the report
    // itself: OnReceive(5) logs "receive(5) " and returns 105.
    KQResult Note(const char* what, KQResult hr) {
        mLog += std::string(what) + "(" + std::to_string(hr) + ") ";
        return 100 + hr;
    }
};

class KQSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        // Has to be set before a test calls Connect, which is when the wrapper asks for the
        // engine's socket.
        KQSetQXClassCreator(&MakeHostSocket);
        void* made = nullptr;
        ASSERT_EQ(KQComCreateInstance(kKQClassAsyncSocket, kIIDKQAsyncSocket, &made), kS_OK);
        mSocket = static_cast<IKQAsyncSocket*>(made);
    }
    void TearDown() override {
        // Null when a test has already released the wrapper itself.
        if (mSocket) mSocket->Release();
        KQComUninit();
        // Checks after every test that no engine socket was left behind.
        EXPECT_EQ(HostSocket::sAlive, 0);
    }
    IKQAsyncSocket* mSocket = nullptr;
};

TEST_F(KQSocketTest, ForwardsToTheEngineSocketAndItsReportsToTheCaller) {
    Client client;
    EXPECT_EQ(mSocket->Connect(&client, 0, "127.0.0.1:2000", 750), 0x1234);
    HostSocket* host = HostSocket::sLast;
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->mAddress, "127.0.0.1:2000");
    EXPECT_EQ(host->mTimeout, 750);
    EXPECT_EQ(client.mCount, 2); // one reference held
    // The engine socket reports through the wrapper's own table.
    ASSERT_NE(host->mReports, nullptr);
    // The addresses differ because the wrapper passes a callback of its own and not the caller's.
    EXPECT_NE(static_cast<void*>(host->mReports), static_cast<void*>(&client));
    EXPECT_EQ(host->mReports->OnConnect(0), 100);
    EXPECT_EQ(host->mReports->OnReceive(5), 105);
    EXPECT_EQ(host->mReports->OnWrite(6), 106);
    EXPECT_EQ(host->mReports->OnDisconnect(7), 107);
    EXPECT_EQ(client.mLog, "connect(0) receive(5) write(6) disconnect(7) ");

    CKQStr address;
    EXPECT_EQ(mSocket->GetAddress(&address), kS_OK);
    EXPECT_EQ(std::string(address.GetBuffer(), address.GetLength()), "127.0.0.1:2000");
    char bytes[8] = {};
    int32 count = 0;
    EXPECT_EQ(mSocket->Read(bytes, 8, &count), kS_OK);
    EXPECT_EQ(std::string(bytes, count), "abc");
    EXPECT_EQ(mSocket->Write("x", 10, 5), 15);
    EXPECT_EQ(mSocket->GetLastError(), 0x77);
    // This is the engine socket's own answer; a wrapper without one gives kE_FAIL in the other
    // calls.
    EXPECT_EQ(mSocket->Reserved7(), kE_NOTIMPL);

    // Returns the engine socket's result and then drops both sides: the client's count falls from
    // 2 to 1 and the engine socket is deleted, so host must not be used after this.
    EXPECT_EQ(mSocket->Close(), 0x55);
    EXPECT_EQ(client.mCount, 1);
    EXPECT_EQ(HostSocket::sAlive, 0);
}

TEST_F(KQSocketTest, WithoutAnEngineSocketEverythingFails) {
    CKQStr text("left over");
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        KQResult (*call)(IKQAsyncSocket*, IKQStr*);
    };
    const Case cases[] = {
        {"4", [](IKQAsyncSocket* s, IKQStr* t) { return s->Reserved4(t); }},
        {"5", [](IKQAsyncSocket* s, IKQStr* t) { return s->Reserved5(t); }},
        {"address", [](IKQAsyncSocket* s, IKQStr* t) { return s->GetAddress(t); }},
    };
    for (const Case& c : cases) {
        // Filled again for each row, so that an empty text afterwards is the work of that row's
        // call.
        text = CKQStr("left over");
        EXPECT_EQ(c.call(mSocket, &text), kE_FAIL) << c.name;
        EXPECT_EQ(text.GetLength(), 0) << c.name;
    }
    int32 count = 9;
    char byte = 0;
    EXPECT_EQ(mSocket->Read(&byte, 1, &count), kE_FAIL);
    EXPECT_EQ(mSocket->Write(&byte, 1, 0), kE_FAIL);
    EXPECT_EQ(mSocket->GetLastError(), kE_FAIL);
    EXPECT_EQ(mSocket->Close(), kE_FAIL);
    // The engine cannot make its socket: Connect reports it.
    KQSetQXClassCreator(nullptr);
    Client client;
    EXPECT_EQ(mSocket->Connect(&client, 0, "127.0.0.1:1", -1), kE_FAIL);
    // A Connect that fails must not keep a reference to the client.
    EXPECT_EQ(client.mCount, 1);
}

TEST_F(KQSocketTest, TheCallbackTableIsNotAnsweredAndReportsWithoutAClientFail) {
    void* out = nullptr;
    EXPECT_EQ(mSocket->QueryInterface(kIIDKQAsyncSocketCallback, &out), kE_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // A null client is accepted and the connection is still made; only the reports have nowhere to
    // go.
    EXPECT_EQ(mSocket->Connect(nullptr, 0, "h:1", 0), 0x1234);
    EXPECT_EQ(HostSocket::sLast->mReports->OnReceive(0), kE_FAIL);
    // A reference taken through the table keeps the table, not the wrapper
    // (the engine socket holds the table while the wrapper holds the engine
    // socket): the wrapper ends with its users' references and lets the
    // engine socket go; reports still arriving go nowhere.
    IKQAsyncSocketCallback* reports = HostSocket::sLast->mReports;
    // Taken before the wrapper is released, since the calls below still use the table and need it
    // alive.
    reports->AddRef();
    mSocket->Release();
    // Cleared so that TearDown does not release the wrapper a second time.
    mSocket = nullptr;
    EXPECT_EQ(HostSocket::sAlive, 0);
    EXPECT_EQ(reports->OnReceive(0), kE_FAIL);
    reports->Release();
}

TEST_F(KQSocketTest, AWrapperReleasedWithoutCloseEndsAndGivesTheCallbackBack) {
    Client client;
    EXPECT_EQ(mSocket->Connect(&client, 0, "127.0.0.1:2000", 750), 0x1234);
    IKQAsyncSocketCallback* reports = HostSocket::sLast->mReports;
    reports->AddRef(); // as the engine socket holds it
    EXPECT_EQ(reports->OnReceive(0), 100);
    EXPECT_EQ(client.mCount, 2);
    // This is the last reference. Without any Close, the end of the wrapper releases both the
    // engine socket and the client, whose count goes from 2 back to 1.
    mSocket->Release();
    mSocket = nullptr;
    EXPECT_EQ(HostSocket::sAlive, 0);
    EXPECT_EQ(client.mCount, 1);
    EXPECT_EQ(reports->OnDisconnect(0), kE_FAIL);
    // The late disconnect is missing from the log, so it never reached the client.
    EXPECT_EQ(client.mLog, "receive(0) ");
    reports->Release();
}

TEST(TLErrorConversion, EngineErrorsTravelAsClientResultsAndBack) {
    struct Case {
        MgErr err;
        uInt32 hr;
    };
    // The result is 0x800A4650 plus the error: 55 is 0x37 and gives 0x800A4687. Zero is apart and
    // stays zero. 1 and 1999 are the two ends of the band.
    const Case roundTrips[] = {{0, 0},           {55, 0x800A4687u},  {66, 0x800A4692u}, {54, 0x800A4686u},
                               {1, 0x800A4651u}, {1999, 0x800A4E1Fu}};
    for (const Case& c : roundTrips) {
        EXPECT_EQ(uInt32(TLMgErrToHResult(c.err)), c.hr) << c.err;
        EXPECT_EQ(TLHResultToMgErr(KQResult(c.hr)), c.err) << c.err;
    }
    // Checked in one direction only, because the mapping cannot be reversed: 1 comes from
    // 0x80070057 here and from 0x800A4651 above.
    const Case fixed[] = {{1184, 0x80000035u}, {53, 0x80004001u},   {42, 0x80004005u},
                          {2, 0x8007000Eu},    {1, 0x80070057u},    {1142, 0x8ABD0004u},
                          {1179, 0xC0040006u}, {1178, 0x8ABF0002u}, {1185, 0xC0040007u}};
    for (const Case& c : fixed)
        EXPECT_EQ(TLHResultToMgErr(KQResult(c.hr)), c.err) << std::hex << c.hr;
    // Outside the engine's band, or not a failure: unchanged.
    const uInt32 unchanged[] = {0x800A4650u, 0x800A4E20u, 0x000A4687u, 0x800B4687u, 0x8ABC0001u};
    for (uInt32 hr : unchanged)
        EXPECT_EQ(uInt32(TLHResultToMgErr(KQResult(hr))), hr) << std::hex << hr;
}

} // namespace
