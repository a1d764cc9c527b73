// The shared accept loop (connaccept.h).
#include "qxsource/conn/connaccept.h"

#include <cstdint>
#include <limits>

#include "mgsource/connect.h"
#include "mgsource/dbgtools.h"
#include "qxapi/occur.h"

namespace {

void AcceptCallback(NCEvt* evt, uInt32) {
    auto* a = reinterpret_cast<ConnAcceptor*>(intptr_t(evt->userData));
    if (!a) return;
    if (evt->what != kNCAcceptDone) {
        DPrintf("%s: unexpected event %ld", a->name, long(evt->what));
        return;
    }
    if (evt->err) {
        a->failed(a->owner, evt->err, true);
        return;
    }
    if (evt->u.accept.newConn) a->accepted(a->owner, evt->u.accept.newConn, evt->u.accept.peer);
    ConnAcceptLoop(a);
}

} // namespace

MgErr ConnAcceptLoop(ConnAcceptor* a) {
    const int32 bound = a->perPass ? (*a->perPass > 1 ? *a->perPass : 1) : std::numeric_limits<int32>::max();
    for (int32 i = 0; i < bound; i++) {
        if (!*a->listener || (a->stopping && a->stopping(a->owner))) return kMgErrNone;
        uInt32 nc = 0;
        NCAddr peer{};
        const MgErr err = NCWaitOnListen(*a->listener, -1, AcceptCallback, int32(intptr_t(a)), &nc, &peer);
        if (err == kNCErrPending || err == kNCErrInUse) return err;
        if (err) {
            a->failed(a->owner, err, false);
            return err;
        }
        a->accepted(a->owner, nc, peer);
    }
    if (a->moreHdlr && *a->moreHdlr) {
        OnOccurrence(*a->moreHdlr, 1);
        Occur(*a->moreOcc);
    }
    return kMgErrNone;
}

void ConnAcceptMore(void* acceptor) {
    if (acceptor) ConnAcceptLoop(static_cast<ConnAcceptor*>(acceptor));
}
