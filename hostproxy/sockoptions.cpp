// Host-side sockets: socket options and ioctls, translated between the
// engine's WinSock numbers and Linux's.
#include "hostproxy/socketsint.h"

namespace hostproxy {

// ---- options ---------------------------------------------------------------

Reply SocketService::Impl::DoGetOpt(HostSocket& s, int32_t level, int32_t name, int32_t optlen) {
    // Each reply is a result word (0 or -1), a length word, that many bytes of value, then a
    // WinSock error word. Failures carry length 0 and no value, so the error word follows at once.
    Reply r;
    const OptionMap* o = FindOption(level, name);
    if (!o || o->kind == OptKind::kMreq) return r.Word(uint32_t(-1)).Word(0).Word(kWsaENoProtoOpt);
    // Checked before the kBytes case sizes its buffer from optlen, so a negative or huge length
    // never becomes an allocation.
    if (optlen < 0 || optlen > kMaxOptionLength) return r.Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
    auto answerInt = [&](int32_t v) -> Reply {
        if (optlen < 4) return Reply().Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
        return Reply().Word(0).Word(4).Word(uint32_t(v)).Word(0);
    };
    // Writes v only on success; on failure it returns the WinSock error, which the shared exit
    // below turns into the failure reply.
    auto linuxInt = [&](int32_t& v) -> int32_t {
        int x = 0;
        socklen_t len = sizeof x;
        if (getsockopt(s.fd, o->linuxLevel, o->linuxName, &x, &len) != 0) return WsaFromErrno(errno);
        v = x;
        return 0;
    };
    int32_t v = 0, err = 0;
    switch (o->kind) {
    case OptKind::kInt:
    case OptKind::kReadOnlyInt:
        err = linuxInt(v);
        break;
    case OptKind::kBool:
        err = linuxInt(v);
        // The kernel may answer a set flag with a nonzero value other than 1, so it is reduced to
        // 0 or 1.
        v = v != 0;
        break;
    case OptKind::kDontFrag:
        err = linuxInt(v);
        // Linux has several path MTU modes; only the one that always sets the bit counts as on,
        // the others read as 0.
        v = v == IP_PMTUDISC_DO;
        break;
    case OptKind::kTimeout:
        v = int32_t(o->linuxName == SO_RCVTIMEO ? s.rcvTimeoutMs : s.sndTimeoutMs);
        break;
    case OptKind::kError: {
        err = linuxInt(v);
        // The kernel's own pending error goes first; connectError fills in only when the kernel
        // has none. Both are errno values here and are translated together below.
        if (err == 0 && v == 0 && s.connectError != 0) v = s.connectError;
        if (err == 0) s.connectError = 0; // reading the error clears it, as on both systems
        v = WsaFromErrno(v);
        break;
    }
    case OptKind::kLinger:
    case OptKind::kDontLinger: {
        if (optlen < 4) return r.Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
        if (o->kind == OptKind::kDontLinger) return answerInt(s.lingerOn == 0);
        uint8_t b[4];
        // Answered from the stored fields, as two 16-bit halves: the kernel is told only of the
        // abortive form (SetOption) and could not give back a time.
        PutU16(b, s.lingerOn);
        PutU16(b + 2, s.lingerTime);
        return r.Word(0).Word(4).Bytes(b, 4).Word(0);
    }
    case OptKind::kInAddr: {
        if (optlen < 4) return r.Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
        in_addr a{};
        socklen_t len = sizeof a;
        if (getsockopt(s.fd, o->linuxLevel, o->linuxName, &a, &len) != 0)
            return r.Word(uint32_t(-1)).Word(0).Word(uint32_t(WsaFromErrno(errno)));
        return r.Word(0).Word(4).Bytes(&a, 4).Word(0);
    }
    case OptKind::kBytes: {
        // At least one byte, so that data() is a usable pointer even when optlen is 0.
        std::vector<uint8_t> b(size_t(std::max(optlen, 1)));
        socklen_t len = socklen_t(optlen);
        if (getsockopt(s.fd, o->linuxLevel, o->linuxName, b.data(), &len) != 0)
            return r.Word(uint32_t(-1)).Word(0).Word(uint32_t(WsaFromErrno(errno)));
        len = std::min(len, socklen_t(optlen));
        r.Word(0).Word(uint32_t(len));
        if (len > 0) r.Bytes(b.data(), len);
        return r.Word(0);
    }
    case OptKind::kMreq:
        break;
    }
    // Only the integer kinds get here with a value; the others have already returned their own
    // reply.
    if (err != 0) return r.Word(uint32_t(-1)).Word(0).Word(uint32_t(err));
    return answerInt(v);
}

// Returns 0 or a WinSock error. Some options change only the fields of s, which DoGetOpt reads
// back, and never reach the kernel.
int32_t SocketService::Impl::SetOption(HostSocket& s, int32_t level, int32_t name, const std::vector<uint8_t>& data) {
    const OptionMap* o = FindOption(level, name);
    if (!o || o->kind == OptKind::kReadOnlyInt || o->kind == OptKind::kError) return kWsaENoProtoOpt;
    size_t n = data.size();
    auto setInt = [&](int v) -> int32_t {
        return setsockopt(s.fd, o->linuxLevel, o->linuxName, &v, sizeof v) == 0 ? 0 : WsaFromErrno(errno);
    };
    // Integer values may come shorter than 4 bytes (a BOOL as one char).
    int32_t iv = int32_t(LE32(data));
    // Sign-extends a short integer: the single byte 0xFF gives 0xFF | 0xFFFFFF00, which is -1. The
    // n < 4 test also keeps the shift below 32 bits, where it would be undefined.
    if (n < 4 && n > 0 && (data[n - 1] & 0x80) && o->kind == OptKind::kInt) iv |= int32_t(~0u << (8 * n));
    switch (o->kind) {
    case OptKind::kInt:
        return n < 1 ? kWsaEFault : setInt(iv);
    case OptKind::kBool:
        // A datagram socket never shares its address: two machines on one
        // host each bind their own, and a second bind of one must fail, not
        // split the datagrams between the two.
        if (s.type == kWsaSockDgram && o->linuxLevel == SOL_SOCKET && o->linuxName == SO_REUSEADDR)
            return n < 1 ? kWsaEFault : 0;
        return n < 1 ? kWsaEFault : setInt(iv != 0);
    case OptKind::kDontFrag:
        return n < 1 ? kWsaEFault : setInt(iv != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
    case OptKind::kTimeout:
        // The timeout is only stored: the descriptor is always nonblocking, so a kernel timeout
        // would have no effect on it.
        if (n < 4) return kWsaEFault;
        (o->linuxName == SO_RCVTIMEO ? s.rcvTimeoutMs : s.sndTimeoutMs) = uint32_t(iv);
        return 0;
    case OptKind::kLinger:
    case OptKind::kDontLinger: {
        if (o->kind == OptKind::kLinger) {
            if (n < 4) return kWsaEFault;
            s.lingerOn = uint16_t(data[0] | data[1] << 8);
            s.lingerTime = uint16_t(data[2] | data[3] << 8);
        } else {
            if (n < 1) return kWsaEFault;
            // The option is the inverse of lingerOn: a nonzero value turns lingering off.
            // lingerTime keeps its earlier value.
            s.lingerOn = iv == 0;
        }
        // Only an abortive close (on, 0 s) reaches Linux: a lingering close
        // would make close() wait, and nothing here may wait. Otherwise the
        // kernel finishes sending in the background, as a WinSock close does
        // by default.
        linger l{};
        // On with 0 s gives l_onoff 1, and close() resets the connection; on with 5 s gives 0,
        // while DoGetOpt still answers 1 and 5.
        l.l_onoff = s.lingerOn != 0 && s.lingerTime == 0;
        l.l_linger = 0;
        return setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : WsaFromErrno(errno);
    }
    case OptKind::kInAddr:
    case OptKind::kMreq:
    case OptKind::kBytes: {
        // Zero means any length will do, even none. For the fixed sizes, bytes beyond the 4 or 8
        // needed are not passed on.
        size_t need = o->kind == OptKind::kInAddr ? 4 : o->kind == OptKind::kMreq ? 8 : 0;
        if (n < need) return kWsaEFault;
        size_t len = need ? need : n;
        return setsockopt(s.fd, o->linuxLevel, o->linuxName, len ? data.data() : nullptr, socklen_t(len)) == 0
                   ? 0
                   : WsaFromErrno(errno);
    }
    case OptKind::kReadOnlyInt:
    case OptKind::kError:
        break;
    }
    return kWsaENoProtoOpt;
}

// value is both input and output: FIONBIO reads it, the two queries overwrite it on success, and a
// failure leaves it as it came.
int32_t SocketService::Impl::ApplyIoctl(HostSocket& s, uint32_t cmd, uint32_t& value) {
    switch (cmd) {
    case kWsaFionbio:
        s.nonblocking = value != 0; // the fd itself always is
        return 0;
    case kWsaFionread: {
        int n = 0;
        if (ioctl(s.fd, FIONREAD, &n) != 0) return WsaFromErrno(errno);
        value = uint32_t(std::max(n, 0));
        return 0;
    }
    case kWsaSiocatmark: {
        // WinSock answers TRUE while no urgent data waits.
        pollfd p{s.fd, POLLPRI, 0};
        // The zero timeout makes this a look at the present state, never a wait.
        if (poll(&p, 1, 0) < 0) return WsaFromErrno(errno);
        value = (p.revents & POLLPRI) ? 0 : 1;
        return 0;
    }
    default:
        return kWsaENoProtoOpt;
    }
}

Reply SocketService::Impl::DoIoctl(HostSocket& s, uint32_t cmd, uint32_t value) {
    // Must run before the reply is built, since it may replace value. The value word is sent even
    // on failure, then holding what the caller passed.
    int32_t err = ApplyIoctl(s, cmd, value);
    return Reply().Word(err ? uint32_t(-1) : 0).Word(value).Word(uint32_t(err));
}

} // namespace hostproxy
