// Preparation of the target before the manager starts: time zone, OS name,
// temporary folder and the network start-up (host side, RT proxy).
//
//     ReadTargetSettings();      // first thing MGMain does
//
// The host side of the RT proxy is not part of the engine: the program
// hands AppMain how to start it in-process (gTargetHostSeams,
// targethostseams.h); without a starter the engine attaches to a host side
// started elsewhere (QXRT_PROXY=external and the qxhostproxy program).
#pragma once

#include "qxtypes.h"

// The preference file as the target names it, and the temporary folder.
constexpr const char kTargetPrefFile[] = "C:\\kq-rt.ini";
constexpr const char kTargetPrefSection[] = "QXRT";
constexpr const char kTargetTempDir[] = "C:\\temp";
constexpr const char kTargetOSName[] = "PharLap";

// Reads "RTTarget.TimeZone" (section "QXRT") and sets TZ when present; sets
// OS; creates the temporary folder when missing and sets TMPDIR (even when it
// could not be made); runs the network start-up. Every step reports and goes
// on: none stops the engine.
void ReadTargetSettings();

// The network start-up: the host side (when a starter is installed), then
// the RT proxy (ProxyInit), then the embedded WinSock library, loaded from
// memory and started.
void RQXNetworkStart();

// Fills buf (260 bytes) with the preference file's path: 0; 7 for a null
// buffer. (The controller derives it from the application path, which there
// is the same text; here the application path names the engine's own file.)
MgErr RQXPrefFilePath(char* buf);
