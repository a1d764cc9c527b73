// The target's own services over the host connection: the application path
// settings, the libraries loaded at start-up, the library test the host
// asks for, the clock setting and the configuration exchange.
//
//     RQXReadAppPathSettings();   // InitFPProtoServer
//     LoadStartupDLLs();          // application start-up, after the host listener
//
// Handlers run on the main thread (CommandAction); LoadStartupDLLs on the
// main thread at start-up.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

class RTEmbConnection;
struct RTProtoMsg;

// Configuration tokens whose keys the application resource file names.
constexpr int32 kRQXTokenAppPath = 242;
constexpr int32 kRQXTokenBuildApp = 243;
constexpr int32 kRQXTokenStartupFolder = 244;
constexpr int32 kRQXTokenStartupFlag = 245;

// The application path and start-up folder settings with their defaults,
// written back when missing; creates the start-up folder; reads token 245.
void RQXReadAppPathSettings();
// The value of token 245 as last read (false when unnamed or missing).
bool RQXStartupFlag();
// "RTTarget.VIPath" (null when unset): a new path the caller destroys.
MgErr RQXVIPath(Path* out);

// Loads "SerialDownLoadDLLs" and "StartupDLLs" (last entry first); a
// library that does not load leaves an error-log entry {1078, its name}.
// The pause after each load defaults to 100 ms. Answers 0.
MgErr LoadStartupDLLs();
void RQXSetStartupDLLPause(int32 ms);

// kOpTestDLLLoadable: tests each path of the body; ack 1207. The installed
// handler sets the testing flag around it.
int32 TestDLLLoadable(RTEmbConnection* conn, UHandle dataSpace);
// True while the host's library test runs (the library fetch then refuses).
bool RQXTestingLibrary();
// kOpSetSystemTime: sets the clock from a 16-byte body; no ack.
int32 FinishSetSystemTime(RTEmbConnection* conn, UHandle dataSpace);
// kOpSendCfgInfo: applies the host's configuration values; no ack.
int32 FinishSetCfgInfo(RTEmbConnection* conn, UHandle dataSpace);

// The clock fields of kOpSetSystemTime: 0 when the date is possible and the
// clock was set, 1 otherwise (nothing changes).
MgErr RQXSetClockFields(const uInt16 fields[8]);

// The running application's file path, as the file manager's FAppCStr
// answers it (the engine's own program file), in a buffer of this size.
constexpr int32 kRQXAppPathSize = 260;

extern "C" {
// Copies the application path into dest (kRQXAppPathSize bytes). The first
// use puts the root folder "C:\" into PATH when PATH is not set, prints
// "AppPath = %s" and keeps the text.
QX_EXPORT void TargetAppPath(char* dest);
// "C:\", the folder of target files named without a drive letter, into
// buf (size bytes, cut to fit); 1.
QX_EXPORT int32 RQXRamDiskRoot(char* buf, int32 size);
}

int32 RQXHandleTestDLLLoadable(RTEmbConnection* conn, UHandle dataSpace);
MgErr RQXBuildTestAck(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildCfgAck(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
// Starts the settings part (the routines and builders above). Idempotent.
void RQXSettingsInit();
