// The broadcast end. Its lock guards the receiver and the current sender;
// the receiver is called outside it with a reference of its own, so that a
// removal during a delivery does not free it underneath. Deliveries come
// one at a time from the transport's receive thread; the current sender is
// valid only during one, for replies from that thread.

#include "quillon/broadcastsocket.h"

#include <cstring>
#include <new>

#include "platform/sync.h"
#include "quillon/realsocket.h"
#include "quillon/uniqueid.h"

namespace {

// Sends and receives datagrams that open with a 4-byte header, one command byte and this tag,
// through a transport it holds a reference on. Send and Reply both end in SendPacket, which puts
// the header in front; ReceivePacket strips it and hands the rest to the receiver that SetReceiver
// registered. The sender's address is kept just for the length of that call, and an address of 0
// tells Reply that no delivery is running.
constexpr uint8_t kTag[3] = {'Q', 'V', 'Z'};

} // namespace

BroadcastSocket::BroadcastSocket(RealSocket* transport) : mTransport(transport) {
    mTransport->AddRef();
    pl::InitializeCriticalSection(&mLock);
    mDestination.sin_family = int16(kQXAfInet);
    mDestination.sin_port = transport->LocalPort();
    mDestination.sin_addr.s_addr = kQXInaddrBroadcast;
    // The address stays 0 until a delivery begins. The port is set once here and ReceivePacket
    // copies the address alone, so a reply goes to the transport's own port number on the sender's
    // machine, whatever port the datagram came from.
    mSender.sin_family = int16(kQXAfInet);
    mSender.sin_port = transport->LocalPort();
}

BroadcastSocket::~BroadcastSocket() {
    if (mReceiver != nullptr) mReceiver->Release();
    mTransport->Release();
    pl::DeleteCriticalSection(&mLock);
}

int32_t BroadcastSocket::QueryInterface(const QnGuid& iid, void** out) {
    return QnAnswerOwn<IQuillonSocket>(this, kQnIidQuillonSocket, iid, out);
}

int32_t BroadcastSocket::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t BroadcastSocket::Release() {
    int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

int32_t BroadcastSocket::Send(const Buffer& message, uint32_t timeoutMs) {
    return Send(message.Data(), message.Size(), timeoutMs);
}

int32_t BroadcastSocket::Send(const void* data, uint32_t length, uint32_t) {
    return SendPacket(mDestination, data, length);
}

int32_t BroadcastSocket::Receive(Buffer&, uint32_t) {
    return kQnErrPeerId;
}

int32_t BroadcastSocket::GetStatus(int32_t* error, int32_t* connectTime) {
    int32_t e = mTransport->ErrorState();
    if (error != nullptr) *error = e;
    if (connectTime != nullptr) *connectTime = 0;
    return e >= 0 ? IASTATUS_CE_CONNECTED : IASTATUS_CE_DISCONNECTED;
}

bool BroadcastSocket::GetInfo(const char* name, Buffer& out) {
    out.Clear();
    if (name == nullptr) return false;
    if (std::strcmp(name, "HOST_IP_ADDRESS") == 0) {
        uint32_t a = GetHostMachineAddress();
        out.Append(&a, 4);
        return true;
    }
    // Both names give the same port, because broadcasts go out to the transport's own port number.
    if (std::strcmp(name, "HOST_UDP_PORT") == 0 || std::strcmp(name, "PEER_UDP_PORT") == 0) {
        uint16_t port = mTransport->LocalPort();
        out.Append(&port, 2);
        return true;
    }
    return false;
}

IQuillonSocketReceiver* BroadcastSocket::GetReceiver() {
    QnGlobalLock hold(&mLock);
    return mReceiver;
}

int32_t BroadcastSocket::SendPacket(const QXSockAddrIn& destination, const void* data, uint32_t length) {
    // The array below holds 4 + 996 = 1000 bytes, so a longer payload must be refused before the
    // copy. A length of 0 sends the bare header and does not read data.
    if (length > kBroadcastPayloadMax) return kQnEFail;
    uint8_t d[kBroadcastHeaderSize + kBroadcastPayloadMax];
    d[0] = QUILLON_BROADCAST;
    std::memcpy(d + 1, kTag, sizeof kTag);
    if (length > 0) std::memcpy(d + kBroadcastHeaderSize, data, length);
    mTransport->SendPacketTo(destination, d, length + kBroadcastHeaderSize);
    return kQnOk;
}

int32_t BroadcastSocket::Reply(const Buffer& message) {
    QXSockAddrIn to;
    {
        // Copies the address so that the send runs without the lock.
        QnGlobalLock hold(&mLock);
        to = mSender;
    }
    if (to.sin_addr.s_addr == 0) return kQnEFail;
    return SendPacket(to, message.Data(), message.Size());
}

int32_t BroadcastSocket::SetReceiver(IQuillonSocketReceiver* receiver) {
    if (mTransport->ErrorState() < 0) return kQnEFail;
    QnGlobalLock hold(&mLock);
    // A null receiver is accepted and changes nothing; clearing goes through RemoveReceiver. A
    // second receiver is refused while one is set.
    if (receiver == nullptr) return kQnOk;
    if (mReceiver != nullptr) return kQnEFail;
    mReceiver = receiver;
    mReceiver->AddRef();
    return kQnOk;
}

int32_t BroadcastSocket::RemoveReceiver(IQuillonSocketReceiver* receiver) {
    IQuillonSocketReceiver* gone = nullptr;
    {
        QnGlobalLock hold(&mLock);
        if (receiver == nullptr || receiver != mReceiver) return kQnErrNotFound;
        gone = mReceiver;
        mReceiver = nullptr;
    }
    // Released after the lock is left, since a last release may run the receiver's destructor.
    gone->Release();
    return kQnOk;
}

void BroadcastSocket::ReceivePacket(const uint8_t* datagram, uint32_t length, const QXSockAddrIn& sender) {
    // The length is tested first, as the comparison reads bytes 1 to 3. The command byte is not
    // compared here. A datagram of 10 bytes gives a payload of 6.
    if (length < kBroadcastHeaderSize || std::memcmp(datagram + 1, kTag, sizeof kTag) != 0) return;
    IQuillonSocketReceiver* r = nullptr;
    {
        QnGlobalLock hold(&mLock);
        if (mReceiver == nullptr) return;
        r = mReceiver;
        r->AddRef();
        mSender.sin_addr.s_addr = sender.sin_addr.s_addr;
    }
    try {
        Buffer payload;
        payload.Append(datagram + kBroadcastHeaderSize, length - kBroadcastHeaderSize);
        r->Receive(payload);
    } catch (const std::bad_alloc&) {
        // No room for the copy: the broadcast is lost, as it may be on the wire.
    }
    r->Release();
    QnGlobalLock hold(&mLock);
    mSender.sin_addr.s_addr = 0;
}
