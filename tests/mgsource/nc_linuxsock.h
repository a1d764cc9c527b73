// A socket set for the NC layer over the machine's own sockets: the same
// WinSock 1.1 calls, numbers and semantics the engine's proxied entry points
// give (non-blocking errors as WSAEWOULDBLOCK, a failed connect in the
// exception set, select over count-and-array sets), carried out directly on
// Linux sockets. Tests and benchmarks hand it to NCSetIPSocketSet to run the
// layer on real loopback sockets without the RT proxy. Its wakeable select
// (WaitSelect, SelectWake) watches an eventfd beside the sockets.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "mgsource/network/connect.h"

namespace qxtest::nclinux {

// Kept per thread, so a failing call on one thread cannot replace the code another thread is about
// to read through LastError.
inline int32& LastErr() {
    static thread_local int32 err = 0;
    return err;
}

// Both EAGAIN and EINPROGRESS become 10035, because WinSock reports a connect still under way on a
// non-blocking socket as WSAEWOULDBLOCK. EPIPE joins ECONNRESET as 10054. An errno without a case
// here comes out as 10022, and so would 0, so callers must not pass a success.
inline int32 Wsa(int e) {
    switch (e) {
    case EINTR:
        return 10004;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10035;
    case EALREADY:
        return 10037;
    case EBADF:
    case ENOTSOCK:
        return 10038;
    case EMSGSIZE:
        return 10040;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ECONNABORTED:
        return 10053;
    case EPIPE:
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EMFILE:
        return 10024;
    case EACCES:
        return 10013;
    default:
        return 10022;
    }
}

// Reads errno, so it has to run straight after the failed call, before another library call can
// overwrite it. The -1 doubles as the failed socket value that Accept and Socket return.
inline int32 Fail() {
    LastErr() = Wsa(errno);
    return -1;
}

// A success clears the thread's error, so LastError reads 0 after it and not the code of some
// earlier failure.
inline int32 Ok(int32 rc) {
    if (rc < 0) return Fail();
    LastErr() = 0;
    return rc;
}

// On a non-blocking socket this returns -1 with 10035 while the handshake runs. The outcome then
// shows in Select: the write set for a connection, the exception set for a failure.
inline int32 NC_SOCKAPI Connect(QXSocket s, const QXSockAddr* a, int32 n) {
    return Ok(::connect(int(s), reinterpret_cast<const sockaddr*>(a), socklen_t(n)));
}
inline int32 NC_SOCKAPI Listen(QXSocket s, int32 b) {
    return Ok(::listen(int(s), b));
}
inline QXSocket NC_SOCKAPI Accept(QXSocket s, QXSockAddr* a, int32* n) {
    // The caller's length is an int32, so it travels through a socklen_t copy and is written back
    // after success. A null n passes no length at all.
    socklen_t len = n ? socklen_t(*n) : 0;
    const int fd = ::accept(int(s), reinterpret_cast<sockaddr*>(a), n ? &len : nullptr);
    if (fd < 0) return QXSocket(Fail());
    if (n) *n = int32(len);
    LastErr() = 0;
    return QXSocket(fd);
}
inline int32 NC_SOCKAPI Recv(QXSocket s, char* b, int32 n, int32 f) {
    return Ok(int32(::recv(int(s), b, size_t(n), f)));
}
inline int32 NC_SOCKAPI RecvFrom(QXSocket s, char* b, int32 n, int32 f, QXSockAddr* a, int32* an) {
    socklen_t len = an ? socklen_t(*an) : 0;
    const int32 rc = int32(::recvfrom(int(s), b, size_t(n), f, reinterpret_cast<sockaddr*>(a), an ? &len : nullptr));
    // When recvfrom fails, len still holds the caller's own value, so this write changes nothing.
    // It makes no library call either, so errno is intact for Ok.
    if (an) *an = int32(len);
    return Ok(rc);
}
inline int32 NC_SOCKAPI Send(QXSocket s, const char* b, int32 n, int32 f) {
    // Without MSG_NOSIGNAL, a send on a connection whose peer has gone would raise SIGPIPE and by
    // default end the process. With it the call fails with EPIPE, which reads as 10054.
    return Ok(int32(::send(int(s), b, size_t(n), f | MSG_NOSIGNAL)));
}
inline int32 NC_SOCKAPI SendTo(QXSocket s, const char* b, int32 n, int32 f, const QXSockAddr* a, int32 an) {
    return Ok(
        int32(::sendto(int(s), b, size_t(n), f | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(a), socklen_t(an))));
}
inline int32 NC_SOCKAPI Close(QXSocket s) {
    return Ok(::close(int(s)));
}
inline int32 NC_SOCKAPI Bind(QXSocket s, const QXSockAddr* a, int32 n) {
    return Ok(::bind(int(s), reinterpret_cast<const sockaddr*>(a), socklen_t(n)));
}
inline QXSocket NC_SOCKAPI Socket(int32 af, int32 type, int32 proto) {
    // Family 2 is IPv4 in both numberings; another family is refused with 10047 before a
    // descriptor is made. Below, type 2 gives a datagram socket and any other type a stream.
    if (af != 2) {
        LastErr() = 10047;
        return kQXInvalidSocket;
    }
    const int fd = ::socket(AF_INET, type == 2 ? SOCK_DGRAM : SOCK_STREAM, proto);
    if (fd < 0) return QXSocket(Fail());
    LastErr() = 0;
    return QXSocket(fd);
}
// Translates a WinSock level and option pair to the Linux constants. Level 0xFFFF is WinSock's
// SOL_SOCKET, which Linux numbers differently. On false, l and o are left unset and must not be
// read.
inline bool MapOpt(int32 level, int32 opt, int* l, int* o) {
    if (level == 0xFFFF && opt == 4) {
        *l = SOL_SOCKET;
        *o = SO_REUSEADDR;
        return true;
    }
    if (level == 0xFFFF && opt == 0x1007) {
        *l = SOL_SOCKET;
        *o = SO_ERROR;
        return true;
    }
    if (level == 6 && opt == 1) {
        *l = IPPROTO_TCP;
        *o = TCP_NODELAY;
        return true;
    }
    return false;
}
inline int32 NC_SOCKAPI SetSockOpt(QXSocket s, int32 level, int32 opt, const char* v, int32 n) {
    // SO_LINGER: WinSock's two 16-bit words (on, seconds) as Linux's record.
    if (level == 0xFFFF && opt == 0x0080 && v && n >= 4) {
        // Each word is put together low byte first: the bytes 1, 0, 5, 0 give l_onoff 1 and
        // l_linger 5. The uChar casts keep a byte of 0x80 or more from spreading its sign into the
        // upper bits.
        linger lg{};
        lg.l_onoff = uChar(v[0]) | uChar(v[1]) << 8;
        lg.l_linger = uChar(v[2]) | uChar(v[3]) << 8;
        return Ok(::setsockopt(int(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
    }
    // The send buffer size is handled here and not in MapOpt, so it can be set but GetSockOpt
    // answers 10042 for it.
    if (level == 0xFFFF && opt == 0x1001) return Ok(::setsockopt(int(s), SOL_SOCKET, SO_SNDBUF, v, socklen_t(n)));
    int l, o;
    if (!MapOpt(level, opt, &l, &o)) {
        LastErr() = 10042;
        return -1;
    }
    return Ok(::setsockopt(int(s), l, o, v, socklen_t(n)));
}
inline int32 NC_SOCKAPI GetSockOpt(QXSocket s, int32 level, int32 opt, char* v, int32* n) {
    int l, o;
    if (!MapOpt(level, opt, &l, &o) || !n || *n < 4) {
        LastErr() = 10042;
        return -1;
    }
    int value = 0;
    socklen_t len = sizeof(value);
    if (::getsockopt(int(s), l, o, &value, &len) < 0) return Fail();
    // The pending error is an errno and needs the same translation: ECONNREFUSED reads as 10061.
    // Zero is skipped because Wsa would turn "no error" into 10022.
    if (o == SO_ERROR && value) value = Wsa(value);
    std::memcpy(v, &value, 4);
    *n = 4;
    LastErr() = 0;
    return 0;
}
inline int32 NC_SOCKAPI IoctlSocket(QXSocket s, int32 cmd, uInt32* arg) {
    if (cmd != kQXFionbio || !arg) {
        LastErr() = 10022;
        return -1;
    }
    // The present flags are read first so that F_SETFL changes O_NONBLOCK alone. A nonzero *arg
    // turns non-blocking on, zero turns it off.
    const int fl = ::fcntl(int(s), F_GETFL);
    if (fl < 0) return Fail();
    return Ok(::fcntl(int(s), F_SETFL, *arg ? fl | O_NONBLOCK : fl & ~O_NONBLOCK));
}
// The wake descriptor of WaitSelect: an eventfd, made once for the process.
inline int WakeFd() {
    // The static initialiser runs once even when threads race to the first call. EFD_NONBLOCK
    // keeps a read of an already drained counter from blocking. If creation fails, fd stays
    // negative, which both users test for.
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// select over poll; with wake (WaitSelect), also ends once the wake
// descriptor was written since it was last drained, answering 0 with the
// sets emptied.
inline int32 SelectOver(QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, const QXTimeVal* t, bool wake) {
    // Room for three full sets and the wake descriptor; entries from n on are never filled or
    // read.
    pollfd fds[3 * kQXFdSetSize + 1];
    int n = 0;
    QXFdSet* sets[3] = {rd, wr, ex};
    // The exception set asks for nothing, since poll reports POLLERR, POLLHUP and POLLNVAL
    // unasked.
    const short want[3] = {POLLIN, POLLOUT, 0};
    // Entries go in set by set, and a socket that is in two sets gets two entries. The result loop
    // below walks the same order with the same bounds.
    for (int k = 0; k < 3; ++k)
        for (uInt32 i = 0; sets[k] && i < sets[k]->fd_count && i < kQXFdSetSize; ++i)
            fds[n++] = pollfd{int(sets[k]->fd_array[i]), want[k], 0};
    const int wakeAt = n;
    if (wake && WakeFd() >= 0) fds[n++] = pollfd{WakeFd(), POLLIN, 0};
    // No time limit waits forever. Microseconds are cut to whole milliseconds: 2 s and 500000 us
    // give 2500, and 999 us alone gives 0, a poll without waiting.
    const int ms = t ? int(t->tv_sec * 1000 + t->tv_usec / 1000) : -1;
    if (::poll(fds, nfds_t(n), ms) < 0) return Fail();
    if (n > wakeAt && (fds[wakeAt].revents & POLLIN)) {
        // One read brings the counter back to zero, so several wakes before it end one wait.
        // Sockets that were ready as well are not lost: poll reports state, so the next call finds
        // them again.
        eventfd_t value = 0;
        ::eventfd_read(WakeFd(), &value);
        for (QXFdSet* set : sets)
            if (set) set->fd_count = 0;
        LastErr() = 0;
        return 0;
    }
    // All entries are checked before a set is rewritten, so a bad descriptor leaves the caller's
    // sets as they were.
    for (int i = 0; i < wakeAt; ++i)
        if (fds[i].revents & POLLNVAL) {
            LastErr() = 10038;
            return -1;
        }
    int32 count = 0;
    // Steps once for each entry, ready or not, which keeps it in line with fds across the three
    // sets.
    int idx = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        QXFdSet out{};
        for (uInt32 i = 0; i < sets[k]->fd_count && i < kQXFdSetSize; ++i, ++idx) {
            const short r = fds[idx].revents;
            bool ready;
            // A hang-up counts as readable, so the reader gets to see the end of the stream. A
            // refused connect raises POLLOUT together with POLLERR: the write set drops it and the
            // exception set reports it.
            if (k == 0)
                ready = (r & (POLLIN | POLLHUP)) != 0;
            else if (k == 1)
                ready = (r & POLLOUT) && !(r & POLLERR);
            else
                ready = (r & POLLERR) != 0;
            if (ready) out.fd_array[out.fd_count++] = sets[k]->fd_array[i];
        }
        // A socket ready in two sets counts twice, as WinSock's select counts.
        count += int32(out.fd_count);
        *sets[k] = out;
    }
    LastErr() = 0;
    return count;
}
// The first argument is ignored, as in WinSock, where the sets carry their own counts.
inline int32 NC_SOCKAPI Select(int32, QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, const QXTimeVal* t) {
    return SelectOver(rd, wr, ex, t, false);
}
inline int32 NC_SOCKAPI WaitSelect(int32, QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, const QXTimeVal* t) {
    return SelectOver(rd, wr, ex, t, true);
}
// The counter stays above zero until a WaitSelect drains it, so a wake sent before the wait begins
// still ends that wait at once.
inline void NC_SOCKAPI SelectWake() {
    if (WakeFd() >= 0) ::eventfd_write(WakeFd(), 1);
}
inline int32 NC_SOCKAPI LastError() {
    return LastErr();
}
inline int32 NC_SOCKAPI GetSockName(QXSocket s, QXSockAddr* a, int32* n) {
    socklen_t len = n ? socklen_t(*n) : 0;
    if (::getsockname(int(s), reinterpret_cast<sockaddr*>(a), &len) < 0) return Fail();
    *n = int32(len);
    LastErr() = 0;
    return 0;
}
inline int32 NC_SOCKAPI GetPeerName(QXSocket s, QXSockAddr* a, int32* n) {
    socklen_t len = n ? socklen_t(*n) : 0;
    if (::getpeername(int(s), reinterpret_cast<sockaddr*>(a), &len) < 0) return Fail();
    *n = int32(len);
    LastErr() = 0;
    return 0;
}
inline int32 NC_SOCKAPI Shutdown(QXSocket s, int32 how) {
    // WinSock's 0, 1 and 2 close receiving, sending and both; any other value also closes both.
    return Ok(::shutdown(int(s), how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR));
}

// The table is filled by position, so its order must follow the fields of NCIPSocketSet; the nulls
// hold the places of entries this set does not provide. It is static, so the pointer stays good
// after NCSetIPSocketSet has taken it.
inline const NCIPSocketSet* Set() {
    static const NCIPSocketSet set = {
        {Connect, Listen, Accept, Recv, RecvFrom, Send, SendTo, Close, Bind, Socket, SetSockOpt, IoctlSocket, Select,
         LastError, nullptr, nullptr, nullptr, nullptr, GetSockName},
        Shutdown,
        GetSockOpt,
        GetPeerName,
        WaitSelect,
        SelectWake,
    };
    return &set;
}

} // namespace qxtest::nclinux
