// The transport's least channel table: no reliable channel exists yet, so
// none is ever made and the operations on one are never reached.

#include "quillon/channelseams.h"

namespace {

Distributor* NoMake(uint32_t, uint16_t, RealSocket*, int32_t, int32_t) {
    return nullptr;
}
void NoChannel(Distributor*) {}
uint32_t NoId(Distributor*) {
    return 0;
}
void NoSetId(Distributor*, uint32_t) {}
void NoReceive(Distributor*, const uint8_t*, uint32_t) {}
bool NoMore(Distributor*) {
    return false;
}
bool NoRetry(Distributor*, uint32_t*) {
    return false;
}
void NoDisconnect(Distributor*, int32_t) {}
QuillonSocket* NoEnd(Distributor*, uint32_t) {
    return nullptr;
}
void NoSetting(Distributor*, uint32_t) {}
void NoFlag(Distributor*, bool) {}
uint32_t NoPeerId(QuillonSocket*) {
    return 0;
}
void NoUse(QuillonSocket*) {}
void NoReset(QuillonSocket*, int32_t) {}

constexpr QnChannelSeams kLeast{NoMake,    NoChannel, NoChannel,    NoId,  NoSetId,   NoReceive, NoMore,
                                NoMore,    NoRetry,   NoDisconnect, NoEnd, NoSetting, NoSetting, NoSetting,
                                NoSetting, NoFlag,    NoPeerId,     NoUse, NoUse,     NoUse,     NoReset};

} // namespace

QXSeam<QnChannelSeams> gQnChannelSeams{&kLeast};
