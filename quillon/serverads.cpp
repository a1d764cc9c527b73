// The client side's ads cache of one machine.
//
// Locks: the owner's ads lock guards the subscription socket field and the
// decisions of Release and DoNameLookup; it is taken before this object's
// own lock, which guards the address, the error, the last lookup and the
// running flag. The browser lock stands alone; the table has its own.

#include "quillon/serverads.h"

#include <new>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/mainsocket.h"
#include "quillon/qnbase.h"
#include "quillon/qnthread.h"
#include "quillon/uniqueid.h"
#include "quillon/valuetext.h"

namespace {

uint32_t RealSeconds() {
    pl::LARGE_INTEGER f{}, c{};
    if (!pl::QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return 0;
    if (!pl::QueryPerformanceCounter(&c)) return 0;
    const uint64_t nsPerTick = uint64_t(1000000000LL / f.QuadPart);
    return uint32_t(uint64_t(c.QuadPart) * nsPerTick / 1000000000u);
}

std::atomic<uint32_t (*)()> gSeconds{nullptr};

uint32_t Seconds() {
    // The pointer is loaded once, so that the value tested is also the one called if a test swaps
    // the clock meanwhile.
    uint32_t (*s)() = gSeconds.load();
    return s != nullptr ? s() : RealSeconds();
}

} // namespace

class ServerAds::LookupThread final : public QnThread {
public:
    // The thread takes no reference to its owner; instead the owner joins it before its own memory
    // goes.
    explicit LookupThread(ServerAds* owner) : mOwner(owner) {}
    ~LookupThread() override { Join(); }
    void Run() override {
        uint32_t address = 0;
        // The name is set at construction and not changed later, so it is read without the lock. A
        // failed lookup is reported as address 0.
        const char16_t* name = mOwner->mMachine.c_str();
        if (GetMachineAddress2(name, &address) != kQnOk) address = 0;
        mOwner->LookupDone(address);
    }

private:
    ServerAds* mOwner;
};

void ServerAds::SetClockForTests(uint32_t (*seconds)()) {
    gSeconds.store(seconds);
}

ServerAds::ServerAds(MainSocket* owner, const std::u16string& machine) : mOwner(owner), mMachine(machine) {
    // Given back at the very end of the last Release, not in the destructor.
    mOwner->AddRef();
    pl::InitializeCriticalSection(&mBrowserLock);
    pl::InitializeCriticalSection(&mLock);
    mReady = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mLookupDone = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
}

ServerAds::~ServerAds() {
    // Deleting the thread object joins it, so this must come before the lock and the event that
    // LookupDone uses are destroyed.
    delete mThread;
    pl::DeleteCriticalSection(&mLock);
    pl::DeleteCriticalSection(&mBrowserLock);
    if (mReady != nullptr) pl::CloseHandle(mReady);
    if (mLookupDone != nullptr) pl::CloseHandle(mLookupDone);
}

int32_t ServerAds::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    *out = nullptr;
    // Both bases declare the reference methods, so the unknown interface is answered with one
    // fixed base; a caller comparing identities then gets the same pointer through either
    // interface.
    if (iid == kQnIidUnknown || iid == kQnIidQuillonSocketReceiver)
        *out = static_cast<IQuillonSocketReceiver*>(this);
    else if (iid == kQnIidQuillonServerAds)
        *out = static_cast<IQuillonServerAds*>(this);
    else
        return kQnENoInterface;
    AddRef();
    return kQnOk;
}

int32_t ServerAds::AddRef() {
    return QnLockedIncrement(&mRefs);
}

// With a subscription open, the last outside reference leaves a count of 1, the socket's own. That
// call lets the socket go, and when the socket gives up its receiver, a further Release reaches 0
// and destroys the object.
int32_t ServerAds::Release() {
    IQuillonSocket* socket = nullptr;
    int32_t n = 0;
    {
        QnGlobalLock hold(mOwner->AdsLock());
        n = QnLockedDecrement(&mRefs);
        // The subscription socket's own reference to this receiver does not
        // keep the cache alive.
        if (n == 0 || (n == 1 && mSocket != nullptr)) {
            socket = mSocket;
            mSocket = nullptr;
        }
        // Unlinked under the same lock, so that no finder takes a reference
        // to an object on its way out.
        if (n == 0 && socket == nullptr) mOwner->RemoveServerAds(this);
    }
    // Done outside the ads lock. Dropping the socket may release this receiver in turn and destroy
    // the object, so only the local n is used afterwards.
    if (socket != nullptr) {
        socket->Release();
        return n;
    }
    if (n != 0) return n;
    // Kept in a local because mOwner dies with the object. The owner's reference goes last, after
    // the thread, which calls the owner's Wake, has been joined.
    MainSocket* owner = mOwner;
    if (mThread != nullptr) mThread->Join();
    delete this;
    owner->Release();
    return 0;
}

bool ServerAds::SameMachine(const std::u16string& machine) const {
    return mMachine.size() == machine.size() && QnCompareNoCaseW(mMachine.c_str(), machine.c_str()) == 0;
}

uint32_t ServerAds::GetPeerAddress() {
    QnGlobalLock hold(&mLock);
    return mAddress;
}

int32_t ServerAds::GetLookupError() {
    QnGlobalLock hold(&mLock);
    return mError;
}

void ServerAds::DoNameLookup() {
    QnGlobalLock owner(mOwner->AdsLock());
    {
        QnGlobalLock hold(&mLock);
        if (mAddress != 0) return;
        // The first call skips the minute rule, since mLastLookup is still 0 and a clock that has
        // just started would hold it back. Later, a lookup that ended at second 100 blocks calls
        // up to 159; at 160 they go on.
        if (mFirstLookup) {
            mFirstLookup = false;
        } else if (Seconds() - mLastLookup < 60) {
            // A machine that could not be found is not asked again within a
            // minute.
            return;
        }
        if (mThread != nullptr && mRunning) return;
    }
    if (mThread != nullptr) {
        // The last lookup has ended: reap it; the next call starts anew.
        mThread->Join();
        delete mThread;
        mThread = nullptr;
        return;
    }
    {
        QnGlobalLock hold(&mLock);
        mError = 0;
        mRunning = true;
    }
    // Reset before the thread starts: a quick lookup could otherwise signal first and have its
    // signal wiped, leaving ResolveWithin to wait out its timeout.
    pl::ResetEvent(mLookupDone);
    auto* t = new (std::nothrow) LookupThread(this);
    if (t != nullptr && !t->Start(4096)) {
        delete t;
        t = nullptr;
    }
    if (t == nullptr) {
        // Without a thread LookupDone does not run, so the failure is recorded here, the minute
        // starts, and waiters are let go.
        QnGlobalLock hold(&mLock);
        mRunning = false;
        mError = kQnErrNoAddress;
        mLastLookup = Seconds();
        pl::SetEvent(mLookupDone);
    }
    mThread = t;
}

void ServerAds::LookupDone(uint32_t address) {
    {
        QnGlobalLock hold(&mLock);
        mAddress = address;
        if (address == 0) mError = kQnErrNoAddress;
        mLastLookup = Seconds();
        mRunning = false;
    }
    mOwner->Wake();
    // Signalled after the fields are stored, so that a waiter let through reads the final address
    // and error.
    pl::SetEvent(mLookupDone);
}

int32_t ServerAds::ResolveWithin(uint32_t timeoutMs) {
    if (GetPeerAddress() != 0) return kQnOk;
    DoNameLookup();
    // Success means that a lookup has ended, not that an address was found; the caller has to
    // check for 0. If the minute rule kept DoNameLookup from starting one, the event is still set
    // from the last lookup and the wait ends at once.
    if (pl::WaitForSingleObject(mLookupDone, timeoutMs) != pl::WAIT_OBJECT_0) return kQnErrTimeout;
    return kQnOk;
}

int32_t ServerAds::Connect() {
    QnGlobalLock shelter(mOwner->ShelterLock());
    QnGlobalLock hold(mOwner->AdsLock());
    // Neither case is an error: without an address it is too early to connect, and an existing
    // subscription is kept.
    if (GetPeerAddress() == 0 || mSocket != nullptr) return kQnOk;
    return NewQuillonClientSocket(nullptr, mMachine.c_str(), u"QuillonClassifieds", u"CLASSADS", this, &mSocket);
}

bool ServerAds::HasSubscription() {
    QnGlobalLock hold(mOwner->AdsLock());
    return mSocket != nullptr;
}

IQuillonSocket* ServerAds::Subscription() {
    QnGlobalLock hold(mOwner->AdsLock());
    // Counted under the lock, so that a concurrent Release cannot drop the socket first. The
    // caller must release what it gets.
    if (mSocket != nullptr) mSocket->AddRef();
    return mSocket;
}

int32_t ServerAds::FindPort(const std::u16string& name, const std::u16string& service, uint16_t* port) {
    if (QnCompareNoCaseW(name.c_str(), u"QuillonClassifieds") == 0 &&
        QnCompareNoCaseW(service.c_str(), u"CLASSADS") == 0) {
        *port = uint16_t(kQnClassAdsPort >> 8 | (kQnClassAdsPort & 0xFF) << 8);
        return kQnOk;
    }
    AdEntry e;
    int32_t hr = mTable.Find(name, service, &e);
    if (hr >= 0) *port = e.port;
    return hr;
}

bool ServerAds::Ready() const {
    return pl::WaitForSingleObject(mReady, 0) == pl::WAIT_OBJECT_0;
}

void ServerAds::Receive(Buffer& message) {
    if (message.Size() == 0 || message.Data()[0] != kQnAllAdsRsp) return;
    // The leading message code is skipped. The table is replaced before the ready event is set, so
    // that a woken ListProcessesWithin finds the new ads.
    mTable.ReplaceAll(message.Data() + 1, message.Data() + message.Size());
    bool first = false;
    {
        QnGlobalLock hold(&mLock);
        first = mAwaitingFirst;
        mAwaitingFirst = false;
    }
    // The first table, also the first after a loss, only signals readiness; later ones count as
    // changes and are told to the browsers.
    if (first) {
        pl::SetEvent(mReady);
    } else {
        QnGlobalLock hold(&mBrowserLock);
        ++mChanges;
        for (QuillonBrowser* b : mBrowsers)
            b->ModCountChanged();
    }
    mOwner->Wake();
}

void ServerAds::Status(int32_t status, int32_t, int32_t) {
    if (status == CS_CONNECTED) {
        IQuillonSocket* s = Subscription();
        if (s != nullptr) {
            const uint8_t subscribe = kQnSubscribeCmd;
            s->Send(&subscribe, 1, pl::INFINITE);
            s->Release();
        }
    } else if (status == CS_FAILED) {
        {
            QnGlobalLock hold(&mBrowserLock);
            for (QuillonBrowser* b : mBrowsers)
                b->Lost(kQnErrPeerGone);
        }
        {
            QnGlobalLock hold(&mLock);
            mAwaitingFirst = true;
        }
        // The old table is not cleared: FindPort still answers from it, while ListProcessesWithin
        // waits until a new one arrives.
        pl::ResetEvent(mReady);
    }
}

int32_t ServerAds::AddBrowser(QuillonBrowser* browser) {
    QnGlobalLock hold(&mBrowserLock);
    // The set takes no reference, so a browser must be removed before it is destroyed. Adding it
    // twice fails.
    return mBrowsers.insert(browser).second ? kQnOk : kQnEFail;
}

void ServerAds::RemoveBrowser(QuillonBrowser* browser) {
    // Browsers are called with this lock held, so a removal from another thread waits for a
    // running round, and no call reaches the browser once it has returned.
    QnGlobalLock hold(&mBrowserLock);
    mBrowsers.erase(browser);
}

int32_t ServerAds::ListProcessesWithin(ProcessListRequest* request, uint32_t timeoutMs) {
    if (request == nullptr || request->out == nullptr) return kQnEPointer;
    // The ready event comes first because the lowest signalled index is reported: a table that is
    // there wins over an abort. Without an abort handle only one event is waited for.
    pl::HANDLE hs[2] = {mReady, request->abort != nullptr ? *request->abort : nullptr};
    const pl::DWORD n = hs[1] != nullptr ? 2 : 1;
    pl::DWORD r = pl::WaitForMultipleObjects(n, hs, pl::FALSE, timeoutMs);
    if (r == pl::WAIT_OBJECT_0) {
        mTable.ListProcesses(*request->out);
        return kQnOk;
    }
    if (n == 2 && r == pl::WAIT_OBJECT_0 + 1) return kQnEAbort;
    if (r == pl::WAIT_TIMEOUT) return kQnErrTimeout;
    return kQnEFail;
}
