// Target preparation: owns nothing but the host-side starter's seam.
// Reads the preference file directly through the profile functions (the
// memory manager is not started yet), sets the private environment of Win32
// callers (platform/environ.h), makes the temporary folder through the
// kernel's file calls and starts the RT proxy's transport.
//
// Runs once on the main thread before the manager's pre-initialisation; no
// locks.
//
// What the controller does here and this target does not need: the kernel
// timer period (our millisecond tick is the monotonic clock, always 1 ms),
// selecting the console and the local file system (there is only one), and
// printing the kernel's memory pool figures (the stand-in has no pools).
#include "qxsource/app/rttarget.h"

#include "qxsource/app/targethostseams.h"

#include <cstdio>
#include <cstring>

#include "atadriver/atadrv.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/profile.h"
#include "pharlap/phsource/prefetch/prefetch.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/physmem.h"
#include "rtproxy/rtproxysock.h"
#include "wsockshim/wsockshimload.h"

namespace {

// Never called: without a table the start-up leaves the host side alone.
MgErr HostSideElsewhere(const char*) {
    return kMgErrNone;
}
constexpr TargetHostSeams kNoHostSideHere = {&HostSideElsewhere};

constexpr uInt32 kTimeZoneMax = 261; // at most 260 bytes of text

} // namespace

constinit QXSeam<TargetHostSeams> gTargetHostSeams{&kNoHostSideHere};

MgErr RQXPrefFilePath(char* buf) {
    if (!buf) return kMgErrNotFound;
    std::snprintf(buf, 260, "%s", kTargetPrefFile);
    return kMgErrNone;
}

void ReadTargetSettings() {
    char zone[kTimeZoneMax] = "";
    GetPrivateProfileStringA(kTargetPrefSection, "RTTarget.TimeZone", "", zone, kTimeZoneMax, kTargetPrefFile);
    // The environment table passes TZ on to the C run time and re-reads it.
    if (zone[0]) pl::SetEnvironmentVariableA("TZ", zone);
    pl::SetEnvironmentVariableA("OS", kTargetOSName);

    DPrintf("TempDir = %s", kTargetTempDir);
    pl::DWORD attrs = pl::GetFileAttributesA(kTargetTempDir);
    if (attrs == pl::INVALID_FILE_ATTRIBUTES || !(attrs & pl::FILE_ATTRIBUTE_DIRECTORY)) {
        if (!pl::CreateDirectoryA(kTargetTempDir, nullptr)) DPrintf("Failed to Create tmp Directory on RamDisk");
    }
    pl::SetEnvironmentVariableA("TMPDIR", kTargetTempDir);

    RQXNetworkStart();
}

void RQXNetworkStart() {
    // The host side serves the window before the transport connects to it.
    if (gTargetHostSeams.Installed()) {
        const char* window = pl::PhysWindowName();
        MgErr err = window ? gTargetHostSeams.Now().start(window) : kMgErrGeneric;
        if (err != kMgErrNone) DPrintf("host side of the RT proxy did not start (error %ld)", long(err));
    }
    // The RT proxy first: every WinSock call, the shim's included, travels
    // through it. Calls made before a host side answers wait for it or fail
    // with their initial values; none of this stops the engine, and a quit
    // request ends those waits (RTProxyQuit).
    ProxyInit();
    // The embedded WinSock library, loaded from memory before any other
    // library, then started (WSAStartup 1.1).
    LoadWinSockShim();
    // The drive set-up: the ATA driver's routines for the letters configured
    // as ATA drives (none unless the board stand-in is given disks).
    AtaInstall();
    // The host's prefetch lists fill the RAM disk, memory libraries and
    // memory files before any other thread uses them.
    PrefetchLoad();
}
