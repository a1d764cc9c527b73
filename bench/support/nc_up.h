// The engine's network-connection layer over the proxied host side (the
// RT proxy's WinSock), as the benchmarks of the layer and of its users
// start it: memory, threads, the event queue, occurrences, the seams and
// the poll loop. NCInit and what comes after it are each benchmark's own,
// and so is taking them down. Header-only.
#pragma once

#include "bench/support/proxied_echo.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxsource/app/appseams.h"

namespace qxbench {

// nullptr, or why the host side did not start (nothing else started then).
inline const char* StartProxiedNC(ProxiedHost& proxy) {
    if (const char* failed = proxy.Start()) return failed;
    MemInit();
    ThInit();
    WEventQueueInit(1);
    InitOccurrences();
    AppInstallSeams(); // the WinSock of the network-connection layer
    NCPollInit();
    return nullptr;
}

} // namespace qxbench
