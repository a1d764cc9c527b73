// A fake "irda.dll" for the IrDA switch's tests: the thirteen Ir_* entry
// points over in-memory sockets that connect at once and accept what is sent,
// plus a small control API (IrFake_*) through which the test reads what the
// engine called and sets what the library reports. Never loaded by make run.
//
// A service name the test maps to a TCP port (IrFake_MapService) is served
// by a real listener on 127.0.0.1: connecting to that service connects a
// real socket there, and sends and receives go through it. Data arriving on
// such a socket is indicated, as the library does, through the callback
// given to Ir_Startup, from the library's own thread.
// Enumerated devices are named "dev<i>", except the third, whose name fills
// all 22 bytes of its field with no terminator.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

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

// Services mapped to loopback ports, and the fake sockets connected to them
// (touched by the select thread and the test's threads).
struct Service {
    char name[25];
    int port;
};
struct Link {
    int socket;
    int fd;
    bool indicated; // told the engine; cleared by the next receive
};
std::mutex gLinkLock;
Service gServices[8];
int gServiceCount = 0;
Link gLinks[32];
int gLinkCount = 0;

int LinkedFd(int s) {
    std::lock_guard<std::mutex> hold(gLinkLock);
    for (int i = 0; i < gLinkCount; ++i)
        if (gLinks[i].socket == s) return gLinks[i].fd;
    return -1;
}

// Connects s to the loopback listener of a mapped service: 1 connected, 0 not
// a mapped service, -1 refused.
int ConnectMapped(int s, const char* service) {
    std::lock_guard<std::mutex> hold(gLinkLock);
    int port = -1;
    for (int i = 0; i < gServiceCount && i < int(std::size(gServices)); ++i)
        if (!std::strncmp(gServices[i].name, service, 24)) port = gServices[i].port;
    if (port < 0) return 0;
    if (gLinkCount == 32) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    gLinks[gLinkCount++] = Link{s, fd, false};
    return 1;
}

using NotifyFn = void(QX_STDCALL*)(int socket, unsigned code);

// The library's own thread: indicates readable linked sockets (code 1) once
// each until they are read.
struct Watcher {
    std::thread thread;
    std::atomic<bool> stop{false};

    void Start() {
        if (thread.joinable()) return;
        stop = false;
        thread = std::thread([this] { Run(); });
    }
    void Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void Run() {
        while (!stop.load()) {
            pollfd fds[32];
            int socks[32];
            int n = 0;
            {
                std::lock_guard<std::mutex> hold(gLinkLock);
                for (int i = 0; i < gLinkCount; ++i) {
                    if (gLinks[i].indicated) continue;
                    fds[n] = pollfd{gLinks[i].fd, POLLIN, 0};
                    socks[n++] = gLinks[i].socket;
                }
            }
            if (::poll(fds, nfds_t(n), 10) <= 0) continue;
            for (int i = 0; i < n; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                {
                    std::lock_guard<std::mutex> hold(gLinkLock);
                    for (int j = 0; j < gLinkCount; ++j)
                        if (gLinks[j].socket == socks[i]) gLinks[j].indicated = true;
                }
                if (auto notify = reinterpret_cast<NotifyFn>(gState.notify)) notify(socks[i], 1);
            }
        }
    }
    ~Watcher() { Stop(); }
};
Watcher gWatcher;

void CloseLinks() {
    gWatcher.Stop();
    std::lock_guard<std::mutex> hold(gLinkLock);
    for (int i = 0; i < gLinkCount; ++i)
        ::close(gLinks[i].fd);
    gLinkCount = 0;
    gServiceCount = 0;
}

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
    gWatcher.Stop();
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

FX int QX_STDCALL Ir_Connect(int s, const void* addr) {
    std::memcpy(gState.connectAddr, addr, 32);
    char service[25] = {};
    std::memcpy(service, gState.connectAddr + 6, 24);
    const int mapped = ConnectMapped(s, service);
    if (mapped < 0) {
        gState.lastError = 10061; // refused
        return -1;
    }
    if (mapped) gWatcher.Start();
    return 0;
}

FX int QX_STDCALL Ir_Send(int s, const char* buf, int len) {
    if (!buf) {
        ++gState.emptySends;
        return 0;
    }
    if (const int fd = LinkedFd(s); fd >= 0) {
        const ssize_t n = ::send(fd, buf, size_t(len < 0 ? 0 : len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return int(n);
        gState.lastError = errno == EAGAIN ? 10035 : 10054;
        return -1;
    }
    int room = int(sizeof(gState.sent)) - gState.sentLen;
    if (len > room) len = room;
    std::memcpy(gState.sent + gState.sentLen, buf, size_t(len));
    gState.sentLen += len;
    return len;
}

FX int QX_STDCALL Ir_Receive(int s, char* buf, int len) {
    if (const int fd = LinkedFd(s); fd >= 0 && buf && len > 0) {
        {
            std::lock_guard<std::mutex> hold(gLinkLock);
            for (int i = 0; i < gLinkCount; ++i)
                if (gLinks[i].socket == s) gLinks[i].indicated = false;
        }
        const ssize_t n = ::recv(fd, buf, size_t(len), MSG_DONTWAIT);
        if (n >= 0) return int(n);
        gState.lastError = errno == EAGAIN ? 10035 : 10054;
        return -1;
    }
    gState.lastError = 10035;
    return -1;
}

FX int QX_STDCALL Ir_CloseSocket(int s) {
    if (gState.closedCount < 64) gState.closed[gState.closedCount++] = s;
    std::lock_guard<std::mutex> hold(gLinkLock);
    for (int i = 0; i < gLinkCount; ++i) {
        if (gLinks[i].socket == s) {
            ::close(gLinks[i].fd);
            gLinks[i] = gLinks[--gLinkCount];
            break;
        }
    }
    return 0;
}

FX int QX_STDCALL Ir_GetLastError() {
    return gState.lastError;
}

struct FdSet {
    unsigned count;
    unsigned sockets[64];
};

// Readable: the listener with a waiting peer, and sockets connected to a
// mapped service whose loopback socket has data (or was closed).
FX int QX_STDCALL Ir_Select(int, FdSet* rd, FdSet* wr, FdSet* ex, const void*) {
    unsigned ready[64];
    unsigned n = 0;
    if (rd) {
        const bool incoming = __atomic_load_n(&gState.incoming, __ATOMIC_ACQUIRE);
        for (unsigned i = 0; i < rd->count && i < 64; ++i) {
            const int s = int(rd->sockets[i]);
            bool readable = incoming && s == gState.listener;
            if (const int fd = LinkedFd(s); fd >= 0) {
                pollfd p{fd, POLLIN, 0};
                readable = ::poll(&p, 1, 0) > 0;
            }
            if (readable) ready[n++] = unsigned(s);
        }
        rd->count = n;
        std::memcpy(rd->sockets, ready, n * sizeof(unsigned));
    }
    if (wr) wr->count = 0;
    if (ex) ex->count = 0;
    return int(n);
}

// {int32 count; records of 29 bytes: id, 22-byte name, 2 hint bytes, charset}.
FX int QX_STDCALL Ir_Enum_Device(unsigned char* buf) {
    std::memcpy(buf, &gState.deviceCount, 4);
    const int fits = gState.deviceCount < 11 ? gState.deviceCount : 11;
    for (int i = 0; i < fits; ++i) {
        unsigned char* d = buf + 4 + i * 29;
        const int id = 0x1000 + i;
        std::memcpy(d, &id, 4);
        if (i == 2) {
            std::memcpy(d + 4, "QX-IRDA-FULL-NAME-22CH", 22); // no terminator
            continue;
        }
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
    CloseLinks();
}
// Serves the IrDA service name by the TCP listener on 127.0.0.1:port.
FX int IrFake_MapService(const char* service, int port) {
    std::lock_guard<std::mutex> hold(gLinkLock);
    if (!service || gServiceCount == 8) return -1;
    Service& m = gServices[gServiceCount++];
    std::memset(m.name, 0, sizeof m.name);
    std::strncpy(m.name, service, 24);
    m.port = port;
    return 0;
}
FX void IrFake_QueueIncoming(unsigned deviceId, const char* service) {
    gState.incomingId = deviceId;
    std::strncpy(gState.incomingService, service, 24);
    __atomic_store_n(&gState.incoming, true, __ATOMIC_RELEASE);
}
FX const unsigned char* IrFake_BindAddr() {
    return gState.bindAddr;
}
// The number the next socket gets.
FX void IrFake_SetNextSocket(int s) {
    gState.nextSocket = s;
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
