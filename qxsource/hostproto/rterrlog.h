// The target error log: up to 100 entries about problems the host should
// learn of even when nobody watched the console (libraries that did not
// load, unloads, start-up events), its flattened form for the host, the
// exports for external code, and the exchange by which the target asks the
// host for error texts ("RTDownloadErrors", kOpRequestErrorList /
// kOpDownloadErrorList).
//
// Every operation, the getters included, takes "RQXErrorListMutex".
#pragma once

#include "mgsource/extcode/extcodelogseams.h"
#include "qxexport.h"
#include "qxsource/vi/appfilesreportseams.h"
#include "qxtypes.h"

class RTEmbConnection;
class VIRec;
struct RTProtoMsg;

constexpr int32 kRQXLogMaxEntries = 100;

// Text kinds of an entry.
enum : int32 {
    kRQXLogNoText = 0,
    kRQXLogCText = 1,
    kRQXLogPText = 2,
};

// Kinds of the entries the engine makes.
enum : int32 {
    kRQXLogKindGeneral = 0,
    kRQXLogKindLoadFailed = 1,
    kRQXLogKindLibrary = 2,
};

// Codes the engine logs.
enum : int32 {
    kRQXLogLoad = 2,       // a library load and its handle
    kRQXLogUnload = 3,     // a library unloaded
    kRQXLogLoadFailed = 4, // a library did not load
    kRQXLogLibraryMissing = 1078,
    kRQXLogStartupEvent1 = 1079,
    kRQXLogStartupEvent101 = 1080,
};

// Appends an entry: 0, or 2 when the log is full or cannot grow. text is a
// C string (textKind 1) or a PStr (textKind 2).
MgErr RQXAddLogEntry(int32 kind, int32 node, int32 code, int32 textKind, const void* text);
MgErr RQXLogError(int32 node, int32 code, int32 textKind, const void* text);
void RQXLogDLLUnload(const void* handle);
// The report of the application-files check (which 1: unreadable, 101:
// not an application file): adds {code 1079} or {code 1080} when the
// built-application setting (configuration token 243) is on.
void RQXLogStartupEvent(int32 which);

// Libraries a VI in memory lacks: for each external library or function it
// links to whose library is not loaded, and each other unresolved reference
// of its data space, one entry {code 1078, node, the library's name or the
// file name of the reference's path}; a name once per call. 0 (also for a
// VI not in memory), or the log's error when it is full.
MgErr RQXLogUnresolvedLibs(ConstPStr viName, int32 node);
// The same for a VI, its data space's channel id as node.
MgErr RQXLogUnresolvedLibsOfVI(VIRec* vi);
// With the built-application setting on: for every top-level member of the
// application's resource file; stops at the first error and answers it.
MgErr RQXLogUnresolvedLibsOfApp();

// The flattened log (big-endian): its size, and the bytes into buf (which
// holds size bytes); both under the log's lock, so a size and an image taken
// apart may differ: RQXFlattenLog answers the bytes written, -1 when they
// would not fit.
int32 RQXFlatLogSize();
int32 RQXFlattenLog(uChar* buf, int32 size);

// The error log's builder and routines (rtmsgtable.cpp).
MgErr RQXBuildErrorsAck(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
int32 RQXHandleClearErrors(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXHandleErrorList(RTEmbConnection* conn, UHandle dataSpace);

// Starts the error log's part (the builder of kOpGetEQXErrorsAck, the
// routines of kOpClearEQXErrors and kOpDownloadErrorList) and the external-code
// loader's record of loads and unloads. Idempotent. The shutdown (the host
// protocol's) takes the loader's record out again and clears the log.
void RQXErrLogInit();
void RQXErrLogShutdown();
// Asks the host for the engine's error texts (kOpRequestErrorList) when
// "RTDownloadErrors" allows and the engine has none.
MgErr RQXSendRequestErrorList();
// The loader's record and the application-files check's report, for the
// composition root to install; they log only from RQXErrLogInit to
// RQXErrLogShutdown.
extern const ExtCodeLogSeams kRQXExtCodeLogSeams;
extern const AppFilesReportSeams kRQXAppFilesReportSeams;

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
