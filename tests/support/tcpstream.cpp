// Plain Linux TCP helpers of the test clients (see tcpstream.h).
#include "tests/support/tcpstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qxtest::tcp {

using Clock = std::chrono::steady_clock;

// The socket is non-blocking from birth, so connect returns at once and the waiting is left to
// poll, bounded by ms. Each failure after socket() goes through fail, which closes the descriptor;
// on success the caller owns it and closes it.
int Connect(uint32_t addr, uint16_t port, int ms, uint32_t fromAddr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    auto fail = [fd] {
        close(fd);
        return -1;
    };
    // Zero means no preference, and the kernel then picks the local address. The local port stays
    // 0, so bind assigns a free one.
    if (fromAddr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(fromAddr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail();
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return fail();
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, ms) != 1) return fail();
        // Writable only means the attempt has ended. A refused connection also wakes poll, and
        // SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail();
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One deadline covers the whole buffer, however many partial sends it takes. MSG_NOSIGNAL turns a
// closed peer into an error return, where SIGPIPE would end the test process.
bool SendAll(int fd, const void* bytes, size_t n, int ms) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= size_t(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, RemainingMs(deadline)) != 1) return false;
    }
    return true;
}

// The socket is read first and polled only when it has nothing, so bytes already queued are taken
// even with ms 0. On false, out may hold the part that did arrive.
bool ReadExact(int fd, void* out, size_t n, int ms) {
    auto* p = static_cast<uint8_t*>(out);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        const ssize_t k = recv(fd, p, n, 0);
        if (k > 0) {
            p += k;
            n -= size_t(k);
            continue;
        }
        if (k == 0) return false;
        if (errno != EAGAIN && errno != EINTR) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, RemainingMs(deadline)) != 1) return false;
    }
    return true;
}

bool WaitClosed(int fd, int ms, size_t* extra) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[4096];
    for (;;) {
        const ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k == 0) return true;
        if (k < 0 && errno != EAGAIN && errno != EINTR) return true; // reset
        if (k > 0) {
            // Added to what the caller's counter holds, so it must be initialised before the call.
            if (extra) *extra += size_t(k);
            continue;
        }
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, RemainingMs(deadline)) != 1) return false;
    }
}

} // namespace qxtest::tcp
