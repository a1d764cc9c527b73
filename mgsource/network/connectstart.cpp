// The NC layer's start-up and exit: its locks and the poll occurrence
// (NCPollInit), the start on first use with its settings and WinSock
// (NCInit), the exit that closes every connection, lets queued bytes go out
// and frees what the layer holds (NCExit), and the socket set under it.

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectcore.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/settings/config.h"
#include "platform/files.h"

using namespace nc;

MgErr NCPollInit() {
    if (!gConnLock && ThMutexCreate(&gConnLock, "NCConnections") != kMgErrNone) return kMgErrMemFull;
    if (!gPoolLock && ThMutexCreate(&gPoolLock, "NCParamPool") != kMgErrNone) return kMgErrMemFull;
    if (!gQueueLock && ThMutexCreate(&gQueueLock, "NCCallbackQueue") != kMgErrNone) return kMgErrMemFull;
    if (!gResolveLock && ThMutexCreate(&gResolveLock, "NCResolve") != kMgErrNone) return kMgErrMemFull;
    if (!gPoll) {
        gPoll = AllocOccur();
        if (!gPoll) {
            DPrintf("NCInit: Couldn't alloc gPoll occurrence");
            return kMgErrMemFull;
        }
    }
    if (!gPollHdlr) {
        gPollHdlr = AllocOccurHdlr(gPoll, NCPollHandler, nullptr, nullptr);
        if (!gPollHdlr) {
            DPrintf("NCInit: Couldn't alloc gPoll oHdlr");
            return kMgErrMemFull;
        }
        OnOccurrence(gPollHdlr, 1);
    }
    return kMgErrNone;
}

MgErr NCInit() {
    ThMutexLock lock(gConnLock);
    if (gStartState == 1) return kMgErrNone;
    if (gStartState == -1) return gStartErr;
    // Without the poll occurrence (before NCPollInit, or after NCExit: a
    // late caller such as a name look-up still on its way) the layer is not
    // started, and no failure is kept: the next NCPollInit and NCInit start
    // it.
    if (!gPoll || !gPollHdlr) return kMgErrMemFull;
    MgErr err = kMgErrNone;
    {
        int32 v = 1;
        if (CfgRead(kCfgBool, "DNSLookupEnabled", &v) == kMgErrNone) gDNSLookupEnabled = v;
        v = 0;
        if (CfgRead(kCfgBool, "SocketSetReuseAddr", &v) == kMgErrNone) gSocketSetReuseAddr = v;
        gConnJar = MCNewJar();
        if (!gConnJar) {
            DPrintf("NCInit: Couldn't alloc new cookie jar");
            err = kMgErrMemFull;
        }
    }
    if (!err) {
        gParamJar = MCNewJar();
        if (!gParamJar) {
            DPrintf("NCInit: Couldn't alloc new param cookie jar");
            err = kMgErrMemFull;
        }
    }
    if (!err) {
        int32 netconn = 1;
        if (CfgRead(kCfgBool, "netconn", &netconn) == kMgErrNone && !netconn) err = kMgErrNotSupported;
    }
    if (!err) {
        // WinSock start-up only when the IP table is the engine's WinSock:
        // a substituted set brings its own stack.
        if (!gIPSet) {
            const pl::UINT oldMode = pl::SetErrorMode(0x8000);
            QXWSAData data{};
            const int32 rc = gNCWinSockSeams.Now().startup(kQXWinSockVersion, &data);
            pl::SetErrorMode(oldMode);
            if (rc == 0 && data.wVersion == kQXWinSockVersion) {
                gWinSockStarted = true;
                DPrintf("vers=0x%x, highVers=0x%x", unsigned(data.wVersion), unsigned(data.wHighVersion));
                data.szDescription[kQXWSADescriptionLen] = 0;
                data.szSystemStatus[kQXWSASysStatusLen] = 0;
                DPrintf("desc=%s\nstat=%s", data.szDescription, data.szSystemStatus);
                DPrintf("maxSock=%d, maxUdp=%d", int(data.iMaxSockets), int(data.iMaxUdpDg));
            } else {
                if (rc == 0) gNCWinSockSeams.Now().cleanup(); // a version we cannot use
                DPrintf("WSAStartup failed. err=%d, vers=%d", int(rc), int(data.wVersion));
                err = kMgErrNotSupported;
            }
        }
        if (EQXStartup() != kMgErrNone) DPrintf("EQXStartup Failed");
        // Without it writes are sent by their callers (SendQueued).
        if (SendThreadStart() != kMgErrNone) DPrintf("NC send thread failed to start");
        if (IrdaStart() != kMgErrNone) DPrintf("Failed to Start IrdaOnPharLap Support");
    }
    gStartErr = err;
    gStartState = err ? -1 : 1;
    return err;
}

void NCExit() {
    if (!gConnLock) {
        // Start-up failed before the locks existed (no NCPollInit).
        gStartState = 0;
        gStartErr = kMgErrNone;
        return;
    }
    {
        EntryLock lock;
        if (gLive) {
            // Close newest first: a listener's accepted connections close with it.
            for (int32 guard = 0; !gLive->empty() && guard < 100000; ++guard)
                CloseConnLocked(gLive->back());
        }
    }
    // The bytes of closed connections reach their peers before WinSock ends.
    SendThreadStop(kNCExitDrainMs);
    ThMutexAcquire(gConnLock);
    const bool wasStarted = gStartState != 0;
    if (gStartState == 1 || gStartState == -1) {
        if (gWinSockStarted) gNCWinSockSeams.Now().cleanup();
        gWinSockStarted = false;
    }
    ThMutexRelease(gConnLock);
    if (wasStarted) {
        EQXCleanup();
        IrdaStop();
    }
    ThMutexAcquire(gConnLock);
    MCDisposeJar(gConnJar);
    gConnJar = nullptr;
    MCDisposeJar(gParamJar);
    gParamJar = nullptr;
    while (gFreeRecs) {
        NCRec* r = gFreeRecs;
        gFreeRecs = r->next;
        AZDisposePtr(reinterpret_cast<UPtr>(r));
    }
    DisposeKeptPark();
    delete gLive;
    gLive = nullptr;
    delete gLiveOrder;
    gLiveOrder = nullptr;
    delete gToLook;
    gToLook = nullptr;
    delete gToLookSet;
    gToLookSet = nullptr;
    gLookAtAll = false;
    delete gOnTheirWay;
    gOnTheirWay = nullptr;
    delete gHolds;
    gHolds = nullptr;
    ForgetAllAhead();
    {
        ThMutexLock pool(gPoolLock);
        while (gPool) {
            NCParamBlock* pb = gPool;
            gPool = pb->next;
            if (pb->occurHdlr) DeallocOccurHdlr(pb->occurHdlr);
            if (pb->occurrence) DeallocOccur(pb->occurrence);
            AZDisposePtr(reinterpret_cast<UPtr>(pb));
        }
    }
    if (gPollHdlr) DeallocOccurHdlr(gPollHdlr);
    gPollHdlr = 0;
    if (gPoll) DeallocOccur(gPoll);
    gPoll = 0;
    gStartState = 0;
    gStartErr = kMgErrNone;
    ThMutexRelease(gConnLock);
    // The locks stay for the process (NCPollInit makes them once): a name
    // look-up may still wait for its name server on another thread, holding
    // or about to take the look-up lock, and any late entry takes the
    // connections lock first; destroying either here would pull it from
    // under them. Each finds the layer ended instead.
}

int32 NCStartState() {
    return gStartState;
}

void NCSetIPSocketSet(const NCIPSocketSet* set) {
    gIPSet = set;
}

const NCIPSocketSet* NCGetIPSocketSet() {
    return IPSet();
}

int32 NCConnectionCount() {
    ThMutexLock lock(gConnLock);
    return gLive ? int32(gLive->size()) : 0;
}
