// The NC layer's side of the select thread's reports: each report (a
// readiness, an error, an IrDA indication) marks its record's events; a
// direct connection's steps run on the reporting thread, and the others'
// wake the poll handler once per poll.

#include "mgsource/main/eventq.h"
#include "mgsource/network/connectcore.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

extern "C" {

QX_EXPORT void NCNotify(int32 socket, uInt32 code) {
    NCNotifyListed(socket, code, 0);
}

} // extern "C"

namespace {

// Takes one report in (connections lock held): marks the record's events
// and, for a direct connection, runs CheckNC on this thread. Returns whether
// the report reached a record that has something for CheckNC to do; *direct
// tells that the record is a direct connection (its completions are to be
// delivered on this thread).
bool NotifyLocked(int32 socket, uInt32 code, uInt32 serial, int32 family, bool* direct) {
    *direct = false;
    // A report of the select thread is about the listing its poll saw:
    // when the socket has been closed since and its number taken by a
    // new socket, the report is not the new one's (a stale "not
    // connected" would fail its connect, a stale readability wake a read
    // with nothing to take), and the listing also tells an IP socket
    // from an IrDA one of the same number. Every removal from the list
    // holds the connections lock, so the listing stays current until the
    // report has been taken in. A report without a serial is taken as
    // current. IP and IrDA sockets are numbered apart: a report that
    // names its family (an IrDA indication) goes to a record of that
    // family only; one that does not, to an IP record first.
    NCRec* found = nullptr;
    if (gLive)
        for (NCRec* r : *gLive)
            if (r->socket == socket && !r->closing &&
                (serial == 0 || SelectListSerial(r->socket, r->family) == serial) &&
                (family < 0 || r->family == family)) {
                if (!found || (found->family != kNCFamilyIP && r->family == kNCFamilyIP)) found = r;
                if (found->family == kNCFamilyIP || family >= 0) break;
            }
    if (!found) return false;
    NCRec* r = found;
    const int32 err = int32(code >> 16);
    if (err) {
        // The select thread marks a socket of its exception set "not
        // connected" without asking why; a report that read the
        // socket's pending error (which reading clears) names the
        // cause, and only this one still knows it.
        if (!r->sockErr || (r->sockErr == kQXWSAENOTCONN && err != kQXWSAENOTCONN)) r->sockErr = err;
        r->events = int16(r->events | kNCEvError);
    }
    int32 ev = r->events;
    if (code & 0x1) ev |= kNCEvReadable;
    if (code & 0x2) {
        ev |= kNCEvWritable;
        if (r->family == kNCFamilyIrda && r->pbWrite)
            r->pbWrite->flags = int16(r->pbWrite->flags | kNCPbIrdaWriteReady);
    }
    if (code & 0x8) ev |= kNCEvAcceptable;
    if (code & 0x10) ev |= kNCEvConnected;
    if ((code & 0x20) && (r->state & kNCStReadPending)) ev |= kNCEvReadable;
    r->events = int16(ev);
    if (r->direct) {
        *direct = true;
        const uInt32 cookie = r->cookie;
        CheckNC(r);
        LookAgainIfBusy(cookie);
        return true;
    }
    // News that gives CheckNC nothing to do need not wake gPoll: an idle
    // record's steady writability, and that of a record whose only step is
    // a read waiting for its bytes (a connection between its requests). The
    // select thread reports such a condition once per interval for as long
    // as it lasts, and each wake cost the main thread a pass for nothing.
    // The events stay marked for the step that may come to need them.
    if (!HasWork(r)) return false;
    LookAtNext(r);
    return true;
}

} // namespace

void NCNotifyListed(int32 socket, uInt32 code, uInt32 serial, int32 family) {
    const SelectReport report{socket, code, serial};
    NCNotifyReports(&report, 1, family);
}

void NCNotifyReports(const SelectReport* reports, int32 count, int32 family) {
    if (!gConnLock) return;
    // The reports of one poll are taken in under one hold of the lock and
    // wake the poll handler once: a hold per report met the main thread at
    // the lock again and again, each meeting a hand-over and a wake-up. A
    // direct connection's completions are delivered here, after its report
    // and before the next, as when each report came alone.
    int32 i = 0;
    while (i < count) {
        bool fire = false;
        bool direct = false;
        ThMutexAcquire(gConnLock);
        for (; i < count && !direct; ++i) {
            if (reports[i].socket == -1) continue;
            bool isDirect = false;
            const bool reached = NotifyLocked(reports[i].socket, reports[i].code, reports[i].serial, family, &isDirect);
            if (isDirect)
                direct = true;
            else if (reached)
                fire = true;
        }
        ThMutexRelease(gConnLock);
        CloseLeftSockets();
        if (fire && gPoll) Occur(gPoll);
        if (direct) Deliver(true);
    }
}

void NC_SOCKAPI NCIrdaNotify(int32 socket, uInt32 code) {
    // Indications arrive on the library's own thread: hand them to the main
    // thread, which runs NCNotify like a readiness report.
    uInt32 err = code >> 16;
    err = err == 0xFFFF ? uInt32(IrdaLastError()) & 0xFFFF : 0;
    const uInt32 full = (code & 0xFFFF) | (err << 16);
    WPostedProc proc = [](int32 a, int32 b, int32, int32) { NCNotifyListed(a, uInt32(b), 0, kNCFamilyIrda); };
    WPostProcEvent(proc, 0, 0, socket, int32(full), 0, 0);
}
