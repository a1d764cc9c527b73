// The transport's channel table: the reliable channel and the connection
// ends of the library itself. Tests may install channels of their own.

#include "quillon/channelseams.h"

#include <new>

#include "quillon/distributor.h"
#include "quillon/quillonsocket.h"

namespace {

Distributor* Make(uint32_t address, uint16_t port, RealSocket* owner, int32_t maxTransmit, int32_t maxReceive) {
    return new (std::nothrow) Distributor(address, port, owner, uint32_t(maxTransmit), uint32_t(maxReceive));
}

constexpr QnChannelSeams kChannels{
    Make,
    [](Distributor* ch) { ch->AddRef(); },
    [](Distributor* ch) { ch->Release(); },
    [](Distributor* ch) { return ch->Id(); },
    [](Distributor* ch, uint32_t id) { ch->SetPeerId(id); },
    [](Distributor* ch, const uint8_t* bytes, uint32_t length) { ch->ReceivePacket(bytes, length); },
    [](Distributor* ch) { return ch->ProcessNextPacket(); },
    [](Distributor* ch) { return ch->TransmitPacket(); },
    [](Distributor* ch, uint32_t* elapsed) { return ch->RetryFunc(elapsed); },
    // The ends learn the code from the owner's handler of the lost channel.
    [](Distributor* ch, int32_t) { ch->Disconnect(); },
    [](Distributor* ch, uint32_t socketId) { return ch->FindSocket(socketId); },
    [](Distributor* ch, uint32_t ms) { ch->SetDisconnectTimeout(ms); },
    [](Distributor* ch, uint32_t us) { ch->SetPingTimeout(us); },
    [](Distributor* ch, uint32_t n) { ch->SetTransmitWindow(n); },
    [](Distributor* ch, uint32_t n) { ch->SetReceiveWindow(n); },
    [](Distributor* ch, bool on) { ch->SetCoalescing(on); },
    [](QuillonSocket* end) { return end->PeerSocketId(); },
    [](QuillonSocket* end) { end->AddUse(); },
    [](QuillonSocket* end) { end->DropUse(); },
    [](QuillonSocket* end) { end->MarkDisconnected(); },
    [](QuillonSocket* end, int32_t code) { end->Reset(code); },
};

} // namespace

QXSeam<QnChannelSeams> gQnChannelSeams{&kChannels};
