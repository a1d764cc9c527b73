// The shared accept loop (connaccept.h).
#include "qxsource/conn/connaccept.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "qxapi/occur.h"

namespace {

// Takes connections off a listener in passes. ConnAcceptLoop hands over connections until a wait
// stays pending, an error comes back, the owner stops or the pass reaches its bound;
// AcceptCallback (a wait that completed later) and ConnAcceptMore (the owner's occurrence) both
// re-enter it with the same ConnAcceptor, which must therefore outlive any armed wait. The rest
// serves the start of a listener: reading its address from the settings and explaining a failure
// to the user.
constexpr int32 kRetryAfterMemFullMs = 100;

void AcceptCallback(NCEvt* evt, uInt32) {
    auto* a = reinterpret_cast<ConnAcceptor*>(intptr_t(evt->userData));
    if (!a) return;
    if (evt->what != kNCAcceptDone) {
        DPrintf("%s: unexpected event %ld", a->name, long(evt->what));
        return;
    }
    // The pass is not run again after a failed wait, so no new wait is armed here; what follows is
    // up to the owner's failed function.
    if (evt->err) {
        a->failed(a->owner, evt->err, true);
        return;
    }
    if (evt->u.accept.newConn) a->accepted(a->owner, evt->u.accept.newConn, evt->u.accept.peer);
    ConnAcceptLoop(a);
}

} // namespace

MgErr ConnAcceptLoop(ConnAcceptor* a) {
    // A perPass of 0 or below counts as 1, so a pass makes at least one attempt. The setting is
    // read once per pass, so a change takes effect on the next one.
    const int32 bound = a->perPass ? (*a->perPass > 1 ? *a->perPass : 1) : std::numeric_limits<int32>::max();
    for (int32 i = 0; i < bound; i++) {
        // Checked before each wait because the accepted call of the previous turn may have closed
        // the listener or begun a stop.
        if (!*a->listener || (a->stopping && a->stopping(a->owner))) return kMgErrNone;
        uInt32 nc = 0;
        NCAddr peer{};
        const MgErr err = NCWaitOnListen(*a->listener, -1, AcceptCallback, int32(intptr_t(a)), &nc, &peer);
        // Neither result is reported through failed: the caller of the loop sees it only as the
        // return value.
        if (err == kNCErrPending || err == kNCErrInUse) return err;
        // No memory for the wait's completion block just now: a heap that
        // is full for a moment must not leave the listener deaf for good.
        // The next pass tries again after a while (connections that come
        // meanwhile wait in the listener's queue).
        if (err == kMgErrMemFull && a->moreHdlr && *a->moreHdlr &&
            OnOccurrenceWithTimeout(*a->moreHdlr, 1, kRetryAfterMemFullMs) == kMgErrNone) {
            DPrintf("%s: no memory to wait for a connection; trying again in %ld ms", a->name,
                    long(kRetryAfterMemFullMs));
            // Reported as pending although no wait is armed, so that the caller treats the
            // listener as still running.
            return kNCErrPending;
        }
        if (err) {
            a->failed(a->owner, err, false);
            return err;
        }
        a->accepted(a->owner, nc, peer);
    }
    // The bound was reached with no wait armed, so the handler is set before the occurrence fires,
    // and the next pass continues from there.
    if (a->moreHdlr && *a->moreHdlr) {
        OnOccurrence(*a->moreHdlr, 1);
        Occur(*a->moreOcc);
    }
    return kMgErrNone;
}

void ConnAcceptMore(void* acceptor) {
    if (acceptor) ConnAcceptLoop(static_cast<ConnAcceptor*>(acceptor));
}

// A listener that cannot start, in words a user can act on.
void ConnListenFailed(const char* server, uInt32 address, uInt16 port, MgErr err, const char* portSetting,
                      const char* addressSetting) {
    char where[64];
    std::snprintf(where, sizeof where, "%u.%u.%u.%u port %u", unsigned(address >> 24), unsigned(address >> 16 & 0xFF),
                  unsigned(address >> 8 & 0xFF), unsigned(address & 0xFF), unsigned(port));
    if (err == kNCErrInUse) {
        DNotice("%s cannot listen on %s: the port is already in use there (by another program, or another "
                "qxengine); stop that program, or set %s or %s in %s",
                server, where, portSetting, addressSetting, kCfgPrefFilePath);
    } else if (err == kNCErrAddr && port != 0 && port < 1024) {
        // Must precede the plain kNCErrAddr case, which would otherwise also catch ports 1 to 1023
        // and give advice about the address only.
        DNotice("%s cannot listen on %s: not permitted (a port below 1024 needs privileges this program does not "
                "have, or the address is not one of this machine's); set %s to 1024 or above in %s",
                server, where, portSetting, kCfgPrefFilePath);
    } else if (err == kNCErrAddr) {
        DNotice("%s cannot listen on %s: the address is not one of this machine's, or listening there is not "
                "permitted; set %s in %s to an address of this machine (127.0.0.1 by default)",
                server, where, addressSetting, kCfgPrefFilePath);
    } else {
        DNotice("%s cannot listen on %s: the network layer's error %ld; check %s and %s in %s", server, where,
                long(err), portSetting, addressSetting, kCfgPrefFilePath);
    }
}

namespace {

// Four "."-separated decimal parts of at most three digits, each 0-255, and
// nothing else; the address in host order.
bool ParseDottedQuad(const std::string& s, uInt32* address) {
    uInt32 a = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (i >= s.size() || s[i++] != '.')) return false;
        uInt32 v = 0;
        size_t digits = 0;
        // Stopping at three digits keeps v at 999 or less, so it cannot overflow; in "1234" the 4
        // is left over and fails the next check.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 3) {
            v = v * 10 + uInt32(s[i++] - '0');
            ++digits;
        }
        if (!digits || v > 255) return false;
        a = a << 8 | v;
    }
    if (i != s.size()) return false;
    *address = a;
    return true;
}

} // namespace

uInt32 ConnListenAddressSetting(const char* server, const char* setting) {
    constexpr uInt32 kLoopback = 0x7F000001;
    uChar text[256] = {};
    if (CfgRead(kCfgPStrBuf, setting, text) != kMgErrNone || text[0] == 0) return kLoopback;
    // The first byte holds the length, at most 255, so the text fits the 256-byte buffer.
    const std::string value(reinterpret_cast<const char*>(text + 1), text[0]);
    uInt32 address = 0;
    if (ParseDottedQuad(value, &address)) return address;
    std::string shown;
    // Control and non-ASCII bytes become question marks so that a garbled setting cannot upset the
    // console or log.
    for (const char c : value)
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    DNotice("%s: %s=%s in %s is not an IPv4 address (four numbers 0-255 with dots between); listening on "
            "127.0.0.1 instead",
            server, setting, shown.c_str(), kCfgPrefFilePath);
    return kLoopback;
}
