// The target error log: up to 100 entries about problems the host should
// learn of even when nobody watched the console (libraries that did not
// load, unloads, start-up events), its flattened form for the host, the
// exports for external code, and the exchange by which the target asks the
// host for error texts ("RTDownloadErrors", kOpRequestErrorList /
// kOpDownloadErrorList).
//
// Every operation, the getters included, takes "RQXErrorListMutex".
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kRQXLogMaxEntries = 100;

// Text kinds of an entry.
enum : int32 {
    kRQXLogNoText = 0,
    kRQXLogCText = 1,
    kRQXLogPText = 2,
};

// Codes the engine logs.
enum : int32 {
    kRQXLogUnload = 3,
    kRQXLogLibraryMissing = 1078,
    kRQXLogStartupEvent1 = 1079,
    kRQXLogStartupEvent101 = 1080,
};

// Appends an entry: 0, or 2 when the log is full or cannot grow. text is a
// C string (textKind 1) or a PStr (textKind 2).
MgErr RQXAddLogEntry(int32 kind, int32 node, int32 code, int32 textKind, const void* text);
MgErr RQXLogError(int32 node, int32 code, int32 textKind, const void* text);
void RQXLogDLLUnload(const void* handle);
// Adds {code 1079} (which 1) or {code 1080} (which 101) when on.
void RQXLogStartupEvent(int32 which, bool on);

// The flattened log (big-endian): its size, and the bytes into buf (which
// holds size bytes); both under the log's lock, so a size and an image taken
// apart may differ: RQXFlattenLog answers the bytes written, -1 when they
// would not fit.
int32 RQXFlatLogSize();
int32 RQXFlattenLog(uChar* buf, int32 size);

// Installs the builder of kOpGetEQXErrorsAck and the handlers of
// kOpClearEQXErrors and kOpDownloadErrorList. Idempotent.
void RQXErrLogInit();

extern "C" {
QX_EXPORT MgErr RQXMakeLogEntry(int32 kind, int32 node, int32 code, const char* text);
QX_EXPORT int32 RQXGetNumLogEntries(void);
// 1 when index is out of range; else the fields and, for entries with text,
// a copy of it in *textHandle (a DS handle made or resized); 0.
QX_EXPORT int32 RQXGetLogEntry(int32 index, int32* kind, int32* node, int32* code, uInt32* time,
                               LStrHandle* textHandle);
// 0 (1 when clearing failed).
QX_EXPORT int32 RQXClearLogEntries(void);
}
