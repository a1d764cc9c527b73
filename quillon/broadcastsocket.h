// The broadcast end of a server transport socket: unreliable,
// connectionless datagrams to the broadcast address on the transport's
// port, each received one handed to a single registered receiver.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "quillon/qnsocket.h"
#include "qxwinsock.h"

class RealSocket;

// The broadcast header: QUILLON_BROADCAST and the letters "QVZ".
constexpr uint32_t kBroadcastHeaderSize = 4;
constexpr uint32_t kBroadcastPayloadMax = 996;

class BroadcastSocket final : public IQuillonSocket {
public:
    // Made by the transport while it initialises; holds a reference on it.
    explicit BroadcastSocket(RealSocket* transport);

    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t Send(const Buffer& message, uint32_t timeoutMs) override;
    int32_t Send(const void* data, uint32_t length, uint32_t timeoutMs) override;
    int32_t Receive(Buffer& out, uint32_t timeoutMs) override; // always 0x8ABC0003
    int32_t GetStatus(int32_t* error, int32_t* connectTime) override;
    bool GetInfo(const char* name, Buffer& out) override;
    void Disconnect() override {}
    IQuillonSocketReceiver* GetReceiver() override; // no reference added
    void Flush() override {}

    // One datagram to the destination: 0, or E_FAIL above 996 bytes.
    int32_t SendPacket(const QXSockAddrIn& destination, const void* data, uint32_t length);
    // Sends to the sender whose datagram is being delivered (call from the
    // receiver's Receive); E_FAIL outside a delivery.
    int32_t Reply(const Buffer& message);
    int32_t SetReceiver(IQuillonSocketReceiver* receiver);
    int32_t RemoveReceiver(IQuillonSocketReceiver* receiver);
    // A received QUILLON_BROADCAST (the transport's receive thread).
    void ReceivePacket(const uint8_t* datagram, uint32_t length, const QXSockAddrIn& sender);

private:
    ~BroadcastSocket();

    RealSocket* mTransport;
    QXSockAddrIn mDestination{};
    QXSockAddrIn mSender{};
    IQuillonSocketReceiver* mReceiver = nullptr;
    int32_t mRefs = 1;
    pl::CRITICAL_SECTION mLock;
};
