// The networking library's least socket table: a machine without a network.

#include "quillon/qnsockseams.h"

namespace {

// Supplies socket functions that fail at once without reaching a network, and makes them the
// seam's starting table. Calls through QnSock() therefore always find a function to call, and see
// ordinary failures whose reason the last-error entry gives.
int32 QN_SOCKAPI NoLastError() {
    return kQXWSAENETDOWN;
}
QXSocket QN_SOCKAPI NoSocket(int32, int32, int32) {
    return kQXInvalidSocket;
}
int32 QN_SOCKAPI NoBind(QXSocket, const QXSockAddr*, int32) {
    return kQXSocketError;
}
int32 QN_SOCKAPI NoSetOpt(QXSocket, int32, int32, const char*, int32) {
    return kQXSocketError;
}
// The name and length stay unwritten, so a caller must check the result before reading them.
int32 QN_SOCKAPI NoName(QXSocket, QXSockAddr*, int32*) {
    return kQXSocketError;
}
int32 QN_SOCKAPI NoRecvFrom(QXSocket, char*, int32, int32, QXSockAddr*, int32*) {
    return kQXSocketError;
}
int32 QN_SOCKAPI NoSendTo(QXSocket, const char*, int32, int32, const QXSockAddr*, int32) {
    return kQXSocketError;
}
int32 QN_SOCKAPI NoClose(QXSocket) {
    return kQXSocketError;
}
int32 QN_SOCKAPI NoHostName(char*, int32) {
    return kQXSocketError;
}
QXHostEnt* QN_SOCKAPI NoHostByName(const char*) {
    return nullptr;
}
uInt32 QN_SOCKAPI NoInetAddr(const char*) {
    return kQXInaddrNone;
}
char* QN_SOCKAPI NoInetNtoa(QXInAddr) {
    return nullptr;
}
int32 QN_SOCKAPI NoDevice(const char*) {
    return 0;
}
void* QN_SOCKAPI NoDeviceCfg(int32) {
    return nullptr;
}
uInt32 QN_SOCKAPI NoRun() {
    return 0;
}
// QnSocketRunScope saves this 0 and later passes it back, meaning any run.
uInt32 QN_SOCKAPI NoExpectRun(uInt32) {
    return 0;
}

// The initializers are positional and must follow the member order of QnSocketSeams.
constexpr QnSocketSeams kLeast{NoSocket, NoBind,      NoSetOpt,   NoName,       NoRecvFrom, NoSendTo,
                               NoClose,  NoLastError, NoHostName, NoHostByName, NoInetAddr, NoInetNtoa,
                               NoDevice, NoDeviceCfg, NoRun,      NoExpectRun};

} // namespace

QXSeam<QnSocketSeams> gQnSocketSeams{&kLeast};
