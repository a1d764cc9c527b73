// A fake "irda.dll" for the IrDA switch's tests: the thirteen Ir_* entry
// points over in-memory sockets that connect at once and accept what is sent,
// plus a small control API (IrFake_*) through which the test reads what the
// engine called and sets what the library reports. Never loaded by make run.

#include <cstring>

#include "qxexport.h"

#define FX QX_EXTERN_C

namespace {

struct State {
    int nextSocket = 40;
    int lastError = 0;
    int startupPort = -1;
    int startupType = -1;
    int startups = 0;
    int cleanups = 0;
    int closed[64] = {};
    int closedCount = 0;
    unsigned char connectAddr[32] = {};
    unsigned char bindAddr[32] = {};
    char sent[256] = {};
    int sentLen = 0;
    int emptySends = 0;
    int deviceCount = 0;
    void* notify = nullptr;
    int listener = -1;
    bool incoming = false; // a peer waits on the listener
    unsigned incomingId = 0;
    char incomingService[25] = {};
};

State gState;

} // namespace

// ---- The library's entry points ----

FX int QX_STDCALL Ir_Startup(int port, int type, void* notify) {
    gState.startupPort = port;
    gState.startupType = type;
    gState.notify = notify;
    ++gState.startups;
    return 0;
}

FX int QX_STDCALL Ir_Cleanup() {
    ++gState.cleanups;
    return 0;
}

FX int QX_STDCALL Ir_Socket() {
    return gState.nextSocket++;
}

FX int QX_STDCALL Ir_Bind(int, const void* addr) {
    std::memcpy(gState.bindAddr, addr, 32);
    return 0;
}

FX int QX_STDCALL Ir_Listen(int s) {
    gState.listener = s;
    return 0;
}

// An accepted peer's address: {af 26, device id, service name}, 32 bytes.
FX int QX_STDCALL Ir_Accept(int, unsigned char* addr, int* len) {
    // The select thread and the test's thread both look at the flag.
    if (!__atomic_load_n(&gState.incoming, __ATOMIC_ACQUIRE)) {
        gState.lastError = 10035;
        return -1;
    }
    __atomic_store_n(&gState.incoming, false, __ATOMIC_RELEASE);
    std::memset(addr, 0, 32);
    addr[0] = 26;
    std::memcpy(addr + 2, &gState.incomingId, 4);
    std::memcpy(addr + 6, gState.incomingService, 25);
    if (len) *len = 32;
    return gState.nextSocket++;
}

FX int QX_STDCALL Ir_Connect(int, const void* addr) {
    std::memcpy(gState.connectAddr, addr, 32);
    return 0;
}

FX int QX_STDCALL Ir_Send(int, const char* buf, int len) {
    if (!buf) {
        ++gState.emptySends;
        return 0;
    }
    int room = int(sizeof(gState.sent)) - gState.sentLen;
    if (len > room) len = room;
    std::memcpy(gState.sent + gState.sentLen, buf, size_t(len));
    gState.sentLen += len;
    return len;
}

FX int QX_STDCALL Ir_Receive(int, char*, int) {
    gState.lastError = 10035;
    return -1;
}

FX int QX_STDCALL Ir_CloseSocket(int s) {
    if (gState.closedCount < 64) gState.closed[gState.closedCount++] = s;
    return 0;
}

FX int QX_STDCALL Ir_GetLastError() {
    return gState.lastError;
}

struct FdSet {
    unsigned count;
    unsigned sockets[64];
};

// Only the listener with a waiting peer is ever ready (readable).
FX int QX_STDCALL Ir_Select(int, FdSet* rd, FdSet* wr, FdSet* ex, const void*) {
    bool ready = false;
    if (rd && __atomic_load_n(&gState.incoming, __ATOMIC_ACQUIRE))
        for (unsigned i = 0; i < rd->count && i < 64; ++i)
            if (int(rd->sockets[i]) == gState.listener) ready = true;
    if (rd) {
        rd->count = ready ? 1 : 0;
        rd->sockets[0] = unsigned(gState.listener);
    }
    if (wr) wr->count = 0;
    if (ex) ex->count = 0;
    return ready ? 1 : 0;
}

// {int32 count; records of 29 bytes: id, 22-byte name, 2 hint bytes, charset}.
FX int QX_STDCALL Ir_Enum_Device(unsigned char* buf) {
    std::memcpy(buf, &gState.deviceCount, 4);
    const int fits = gState.deviceCount < 11 ? gState.deviceCount : 11;
    for (int i = 0; i < fits; ++i) {
        unsigned char* d = buf + 4 + i * 29;
        const int id = 0x1000 + i;
        std::memcpy(d, &id, 4);
        d[4] = 'd';
        d[5] = 'e';
        d[6] = 'v';
        d[7] = char('0' + i);
    }
    return 0;
}

// ---- Control API for the tests ----

FX void IrFake_Reset() {
    gState = State{};
}
FX void IrFake_QueueIncoming(unsigned deviceId, const char* service) {
    gState.incomingId = deviceId;
    std::strncpy(gState.incomingService, service, 24);
    __atomic_store_n(&gState.incoming, true, __ATOMIC_RELEASE);
}
FX const unsigned char* IrFake_BindAddr() {
    return gState.bindAddr;
}
FX void IrFake_SetDeviceCount(int n) {
    gState.deviceCount = n;
}
FX int IrFake_Get(const char* what) {
    if (!std::strcmp(what, "startups")) return gState.startups;
    if (!std::strcmp(what, "cleanups")) return gState.cleanups;
    if (!std::strcmp(what, "port")) return gState.startupPort;
    if (!std::strcmp(what, "type")) return gState.startupType;
    if (!std::strcmp(what, "closed")) return gState.closedCount;
    if (!std::strcmp(what, "lastClosed")) return gState.closedCount ? gState.closed[gState.closedCount - 1] : -1;
    if (!std::strcmp(what, "sentLen")) return gState.sentLen;
    if (!std::strcmp(what, "emptySends")) return gState.emptySends;
    return -1;
}
FX const unsigned char* IrFake_ConnectAddr() {
    return gState.connectAddr;
}
FX const char* IrFake_Sent() {
    return gState.sent;
}
