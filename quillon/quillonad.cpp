// Advertisements.

#include "quillon/quillonad.h"

#include <algorithm>
#include <climits>
#include <new>

#include "quillon/broadcastsocket.h"
#include "quillon/qnbase.h"
#include "quillon/qnglobals.h"
#include "quillon/qnsystem.h"
#include "quillon/vardata.h"

namespace {

// How long a new advertisement may wait for its placement, for the whole process.
// AdvertiseQuillonService reads it once per call and the advertisement keeps the value, so a
// change reaches only advertisements made later.
std::atomic<uint32_t> gAdvertiseWaitMs{pl::INFINITE};

// Two texts match when neither sorts before the other under AdKeyLess. A null b matches nothing,
// not even an empty a.
bool EqualNoCase(const std::u16string& a, const char16_t* b) {
    if (b == nullptr) return false;
    const std::u16string other(b);
    AdKeyLess less;
    return !less(a, other) && !less(other, a);
}

// A null text becomes an empty string, because building a std::u16string from a null pointer is
// undefined.
std::u16string Copy(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// A number value as whole milliseconds: truncated, negatives and NaN as 0,
// and at most the largest 32-bit value.
uint32_t WholeMs(double value) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here. Both range checks must come before the cast, which is undefined for values outside the
    // target type.
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return uint32_t(value);
}

// Truncates towards zero and stops at the ends of the 32-bit range: -1.9 gives -1 and 3e9 gives
// INT32_MAX. NaN fails the first comparison and gives INT32_MIN.
int32_t WholeNumber(double value) {
    if (!(value > -2147483648.0)) return INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return int32_t(value);
}

} // namespace

void QnSetAdvertiseWait(uint32_t ms) {
    gAdvertiseWaitMs = ms;
}

uint32_t QnAdvertiseWait() {
    return gAdvertiseWaitMs.load();
}

// The manager's view

int32_t QuillonAd::Link::AddRef() {
    // The link is a member of its advertisement and has no life of its own, so its references are
    // the owner's internal ones. The result is a constant 1, not a count.
    mOwner->AddInternalRef();
    return 1;
}

int32_t QuillonAd::Link::Release() {
    // This may free the owner and this link with it; no member may be touched afterwards.
    mOwner->DropInternalRef();
    return 1;
}

std::u16string QuillonAd::Link::Key() {
    return MakeAdKey(mOwner->mName, mOwner->mService);
}

bool QuillonAd::Link::Withdrawn() {
    return mOwner->mWithdrawn.load();
}

int32_t QuillonAd::Link::Subscribe(IQuillonSocket* socket, IQuillonSocketReceiver** out) {
    *out = nullptr;
    // An advertisement made without a publisher has nobody to supply receivers, so the request
    // fails and *out stays null.
    if (mOwner->mPublisher == nullptr) return kQnEFail;
    return mOwner->mPublisher->NewReceiver(socket, out);
}

uint32_t QuillonAd::Link::DisconnectTimeoutMs() {
    return mOwner->mDisconnectMs.load();
}

uint32_t QuillonAd::Link::PingValue() {
    return mOwner->mPingMs.load();
}

bool QuillonAd::Link::AddHost(uint32_t address) {
    return mOwner->PeerConnected(address);
}

void QuillonAd::Link::RemoveHost(uint32_t address) {
    mOwner->PeerDisconnected(address);
}

// QuillonAd

QuillonAd::QuillonAd(uint32_t disconnectMs) : mDisconnectMs(disconnectMs) {}

// Reached only through DropInternalRef. Either pointer can still be null here, since Initialize
// may fail before it sets them.
QuillonAd::~QuillonAd() {
    if (mPublisher != nullptr) mPublisher->Release();
    if (mManager != nullptr) mManager->ReleaseUser();
}

// The classified-ads server cannot place its own advertisement with itself, so Initialize and
// Withdraw use this test to skip the placement and its removal.
bool QuillonAd::IsClassifieds() const {
    return EqualNoCase(mName, kQnClassAdsName) && EqualNoCase(mService, kQnClassAdsService);
}

int32_t QuillonAd::Create(const char16_t* name, const char16_t* service, const char16_t* product,
                          const char16_t* version, const uint8_t* data, uint32_t length, IQuillonPublisher* publisher,
                          uint32_t waitMs, QuillonAd** out) {
    if (out == nullptr) return kQnEPointer;
    *out = nullptr;
    if (name == nullptr || service == nullptr || product == nullptr || version == nullptr) return kQnEInvalidArg;
    const int32_t seconds = QnProfileGetInt("QuillonSockets", "DisconnectTimeoutSeconds",
                                            kQnDisconnectTimeoutSecondsDefault, "quillon.ini");
    // The profile value is in seconds and the object keeps milliseconds: the default 12 becomes
    // 12000.
    auto* ad = new (std::nothrow) QuillonAd(uint32_t(seconds) * 1000u);
    if (ad == nullptr) return kQnEOutOfMemory;
    const int32_t code = ad->Initialize(name, service, product, version, data, length, publisher, waitMs);
    if (code != 0) {
        // The new object holds one user reference. Dropping it runs Withdraw and then gives up the
        // internal reference, which undoes whatever Initialize had finished, so Initialize itself
        // returns without cleaning up.
        ad->Release();
        return code;
    }
    *out = ad;
    return 0;
}

int32_t QuillonAd::Initialize(const char16_t* name, const char16_t* service, const char16_t* product,
                              const char16_t* version, const uint8_t* data, uint32_t length,
                              IQuillonPublisher* publisher, uint32_t waitMs) {
    // Kept because Register uses the same bound for aliases placed later.
    mWaitMs = waitMs;
    try {
        mName = Copy(name);
        mService = Copy(service);
        mProduct = Copy(product);
        mVersion = Copy(version);
        if (length != 0 && data != nullptr) mData.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        return kQnEOutOfMemory;
    }
    // The names and this flag must be set before GetAdsManager receives mLink, since Key and
    // AddHost read them through it.
    mPeerTracking = EqualNoCase(mService, u"KARNHOLD") || EqualNoCase(mService, u"CONTROLENV_REALTIME");
    const bool own = IsClassifieds();
    mManager = GetAdsManager(true, &mLink, own);
    if (mManager == nullptr) return kQnEFail;
    if (!own) {
        // Sends the stored copy of the data, so a null data pointer with a nonzero length is
        // placed as zero bytes.
        const int32_t code = mManager->RegisterService(mName.c_str(), mService.c_str(), mProduct.c_str(),
                                                       mVersion.c_str(), mData.data(), uint32_t(mData.size()), mWaitMs);
        if (code != 0) return code;
    }
    if (publisher != nullptr) {
        publisher->AddRef();
        mPublisher = publisher;
    }
    return 0;
}

int32_t QuillonAd::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    // Each interface is a separate base with its own address, hence the explicit casts. For kIid
    // the result is replaced by the QuillonAd pointer itself, because QnGetAdBroadcastSocket casts
    // the void pointer straight back to QuillonAd.
    if (iid == kQnIidUnknown || iid == kQnIidQuillonAd || iid == kIid) {
        *out = static_cast<IQuillonAd*>(this);
        if (iid == kIid) *out = this;
    } else if (iid == kQnIidQuillonAttribute) {
        *out = static_cast<IQuillonAttribute*>(this);
    } else {
        *out = nullptr;
        return kQnENoInterface;
    }
    AddRef();
    return 0;
}

int32_t QuillonAd::AddRef() {
    return QnLockedIncrement(&mRefs);
}

// The last user reference withdraws the advertisement first, while its members still exist, and
// then gives up the internal reference that all users share. The object lives on while the manager
// or a server end still holds an internal one.
int32_t QuillonAd::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) {
        Withdraw();
        DropInternalRef();
    }
    return n;
}

void QuillonAd::Withdraw() {
    if (mManager != nullptr) {
        mManager->RemoveAd(&mLink);
        // mOwnPulled means that the user already took this name back through Unregister, so it is
        // not removed a second time.
        if (!IsClassifieds() && !mOwnPulled.load())
            mManager->UnregisterService(mName.c_str(), mService.c_str(), mProduct.c_str(), mVersion.c_str(),
                                        mData.data(), uint32_t(mData.size()));
    }
    CloseEnds();
    // Set last: until then NotifyHosts still calls the publisher, so peers that leave while
    // CloseEnds runs can still be reported.
    mWithdrawn = true;
}

void QuillonAd::CloseEnds() {
    if (mManager == nullptr) return;
    // Every end of a private manager's transport is this advertisement's,
    // whatever key its client asked for.
    const std::u16string key = MakeAdKey(mName, mService);
    mManager->CloseService(mManager->IsPrivate() ? nullptr : key.c_str());
}

void QuillonAd::AddInternalRef() {
    QnLockedIncrement(&mInternal);
}

// The count starts at 1 for all user references together; Release gives that one back when the
// user count reaches 0.
void QuillonAd::DropInternalRef() {
    if (QnLockedDecrement(&mInternal) == 0) delete this;
}

int32_t QuillonAd::GetSockets(IQuillonSockets** out) {
    if (out == nullptr) return kQnEPointer;
    auto* list = new (std::nothrow) QuillonSockets(nullptr);
    if (list == nullptr) {
        *out = nullptr;
        return kQnEOutOfMemory;
    }
    if (mManager != nullptr) {
        const std::u16string key = MakeAdKey(mName, mService);
        // As in CloseEnds, a null key asks a private manager for every end, whatever key the
        // client used.
        mManager->CollectSockets(mManager->IsPrivate() ? nullptr : key.c_str(), list);
    }
    *out = list;
    return 0;
}

int32_t QuillonAd::Reserved() {
    return kQnENotImpl;
}

int32_t QuillonAd::RefreshHosts() {
    QnSyncHosts();
    return 0;
}

int32_t QuillonAd::Register(const char16_t* name, const char16_t* service, const char16_t* product,
                            const char16_t* version, const uint8_t* data, uint32_t length) {
    if (mManager == nullptr) return kQnEFail;
    // Waits with the bound fixed when this advertisement was made, not with the current
    // QnAdvertiseWait.
    return mManager->RegisterService(name, service, product, version, data, length, mWaitMs);
}

int32_t QuillonAd::Unregister(const char16_t* name, const char16_t* service, const char16_t* product,
                              const char16_t* version, const uint8_t* data, uint32_t length) {
    if (mManager == nullptr) return kQnEFail;
    // Only name and service decide whether this is the advertisement's own entry, and the flag is
    // set whatever UnregisterService then returns. Pulling an alias leaves the flag alone.
    if (name != nullptr && service != nullptr && EqualNoCase(mName, name) && EqualNoCase(mService, service))
        mOwnPulled = true;
    return mManager->UnregisterService(name, service, product, version, data, length);
}

// The result tells the caller whether a use was counted and must later be given back. Services
// without peer tracking never touch the host table.
bool QuillonAd::PeerConnected(uint32_t address) {
    if (!mPeerTracking) return false;
    QnAddHostAddress(address, QnGetHosts());
    NotifyHosts();
    // Every counted use is given back by PeerDisconnected, also when the
    // address was in the table already.
    return true;
}

void QuillonAd::PeerDisconnected(uint32_t address) {
    if (!mPeerTracking) return;
    QnRemoveHostAddress(address, QnGetHosts());
    NotifyHosts();
}

void QuillonAd::NotifyHosts() {
    // The table has already been changed by the callers; only the report is dropped after
    // withdrawal or without a publisher.
    if (mWithdrawn.load() || mPublisher == nullptr) return;
    mPublisher->HostsChanged(QnGetHosts());
}

// Holds a reference to the transport across Apply and gives it back here, so that Apply can return
// from any branch without releasing it.
int32_t QuillonAd::Set(const char16_t* name, const VarData& value) {
    RealSocket* transport = mManager != nullptr ? mManager->HeldTransport() : nullptr;
    const int32_t code = Apply(name, value, transport);
    if (transport != nullptr) transport->Release();
    return code;
}

// Each setting is stored in the advertisement or its manager and also passed to the transport when
// there is one. A value of the wrong kind returns before anything is changed.
int32_t QuillonAd::Apply(const char16_t* name, const VarData& value, RealSocket* transport) {
    const std::u16string n = Copy(name);
    double number = 0;
    bool flag = false;
    if (EqualNoCase(n, u"QUILLON_PING_TIMEOUT")) {
        if (!value.GetDouble(&number)) return kQnErrValueKind;
        // The number is taken as milliseconds here, so 2500.7 becomes 2500, whereas
        // QuillonSocket::Set multiplies the same attribute by 1000.
        mPingMs = WholeMs(number);
        if (transport != nullptr) transport->SetPingTimeout(mPingMs.load());
        return 0;
    }
    if (EqualNoCase(n, u"QUILLON_DISCONNECT_TIMEOUT")) {
        if (!value.GetDouble(&number)) return kQnErrValueKind;
        uint32_t ms = WholeMs(number);
        // Zero is kept as zero and everything else is brought into the bounds: 5 becomes 10 and
        // 2000000 becomes 1800000. Truncation comes first, so 0.4 counts as zero and is not raised
        // to 10.
        if (ms != 0) ms = std::clamp(ms, kQnDisconnectTimeoutMinMs, kQnDisconnectTimeoutMaxMs);
        mDisconnectMs = ms;
        if (transport != nullptr) transport->SetDisconnectTimeout(ms);
        return 0;
    }
    if (EqualNoCase(n, u"QUILLONSOCK_COALESCING")) {
        if (!value.GetBool(&flag)) return kQnErrValueKind;
        if (mManager != nullptr) mManager->SetCoalescing(flag);
        if (transport != nullptr) transport->SetCoalescing(flag);
        return 0;
    }
    const bool transmit = EqualNoCase(n, u"TRANSMIT_WINSIZE");
    if (transmit || EqualNoCase(n, u"RECEIVE_WINSIZE")) {
        if (!value.GetDouble(&number)) return kQnErrValueKind;
        const int32_t size = WholeNumber(number);
        // The manager keeps the size that Get reads back; the transport below receives it for
        // immediate use.
        if (mManager != nullptr) {
            if (transmit)
                mManager->SetTransmitWindow(size);
            else
                mManager->SetReceiveWindow(size);
        }
        if (transport != nullptr) {
            if (transmit)
                transport->SetTransmitWindow(uint32_t(size));
            else
                transport->SetReceiveWindow(uint32_t(size));
        }
        return 0;
    }
    return kQnErrUnknownName;
}

// Answers from the stored settings, not from the transport, so a disconnect time-out set as 5
// reads back as 10. An unknown name leaves out untouched.
int32_t QuillonAd::Get(const char16_t* name, VarData& out) {
    const std::u16string n = Copy(name);
    if (EqualNoCase(n, u"QUILLON_PING_TIMEOUT")) {
        out.SetDouble(double(mPingMs.load()));
    } else if (EqualNoCase(n, u"QUILLON_DISCONNECT_TIMEOUT")) {
        out.SetDouble(double(mDisconnectMs.load()));
    } else if (EqualNoCase(n, u"QUILLONSOCK_COALESCING")) {
        out.SetBool(mManager != nullptr && mManager->Coalescing());
    } else if (EqualNoCase(n, u"TRANSMIT_WINSIZE")) {
        out.SetDouble(mManager != nullptr ? double(mManager->TransmitWindow()) : 0.0);
    } else if (EqualNoCase(n, u"RECEIVE_WINSIZE")) {
        out.SetDouble(mManager != nullptr ? double(mManager->ReceiveWindow()) : 0.0);
    } else {
        return kQnErrUnknownName;
    }
    return 0;
}

// The exports

int32_t AdvertiseQuillonService(const char16_t* name, const char16_t* service, const char16_t* product,
                                const char16_t* version, const uint8_t* data, uint32_t length,
                                IQuillonPublisher* publisher, IQuillonAd** out) {
    if (out == nullptr) return kQnEPointer;
    QuillonAd* ad = nullptr;
    // Create leaves ad null on failure, so the assignment below also clears *out in that case.
    const int32_t code =
        QuillonAd::Create(name, service, product, version, data, length, publisher, QnAdvertiseWait(), &ad);
    *out = ad;
    return code;
}

int32_t AdvertiseQuillonAlias(IQuillonAd* ad, const char16_t* name, const char16_t* service, const char16_t* product,
                              const char16_t* version, const uint8_t* data, uint32_t length) {
    if (ad == nullptr) return kQnEPointer;
    return ad->Register(name, service, product, version, data, length);
}

int32_t QnGetAdBroadcastSocket(BroadcastSocket** out, IQuillonAd* ad, IQuillonSocketReceiver* receiver) {
    if (out == nullptr) return kQnEPointer;
    *out = nullptr;
    void* object = nullptr;
    // Only a QuillonAd answers kIid, which makes the cast below valid; another implementation of
    // IQuillonAd ends here. Success adds a reference that is released at the end.
    if (ad == nullptr || ad->QueryInterface(QuillonAd::kIid, &object) != 0 || object == nullptr)
        return kQnErrWrongClass;
    auto* own = static_cast<QuillonAd*>(object);
    int32_t code = kQnEFail;
    // Without a manager or a transport, code keeps its initial kQnEFail.
    if (RealSocket* transport = own->Manager() != nullptr ? own->Manager()->HeldTransport() : nullptr) {
        code = transport->GetBroadcastSocket(out, receiver);
        transport->Release();
    }
    own->Release();
    return code;
}

int32_t QnDropBroadcastReceiver(BroadcastSocket* socket, IQuillonSocketReceiver* receiver) {
    if (socket == nullptr) return 0;
    // The receiver goes first, while the caller's reference still keeps the socket alive.
    socket->RemoveReceiver(receiver);
    socket->Release();
    return 0;
}
