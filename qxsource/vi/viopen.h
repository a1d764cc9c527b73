// Opening VIs and the smaller services of the VI objects: OpenInstrument and
// the open mode, closing and purging from the event loop (PostCloseVI,
// PostPurgeUnusedVIs), unique names and the renaming of template VIs, the
// data-space walks (GetCallerDS, GetTopLevelDS), node debug flags,
// front-panel heap use counts, the application-files trailer of the
// program file, and the memory manager's run-time globals hook.
//
// Main thread only, except FPHeapAddUse/FPHeapReleaseUse (callers hold the
// heap's VI) and the posting calls (any thread may post).
#pragma once

#include "qxapi/paths.h"
#include "qxtypes.h"

class VIRec;

// The open mode of the VI-open operation in progress: 0 normal, 1 a template
// file itself, 2 a template instance was loaded (rename at the end), 3
// templates open as new unsaved instances.
int32 VIOpenMode();
void VISetOpenMode(int32 mode);

// OpenInstrument flags.
constexpr uInt32 kOpenIgnoreRunWhenOpened = 0x2;
constexpr uInt32 kOpenShowBusy = 0x4;
constexpr uInt32 kOpenRun = 0x8;
constexpr uInt32 kOpenCloseWhenDone = 0x10;
constexpr uInt32 kOpenNeverRun = 0x20;
constexpr uInt32 kOpenNoBusy = 0x80;
constexpr uInt32 kOpenRunFlag100 = 0x100;
constexpr uInt32 kOpenProtectAndClose = 0x200;

// Opens the VI file at *pathVar (destroyed; the variable is cleared) and
// runs it when the flags or its run-when-opened bit ask: 0, or 7 when no VI
// resulted.
MgErr OpenInstrument(Path* pathVar, VIRec** out, uInt32 flags);

// Work for the event loop: posted as a procedure event, which the
// application's event loop runs on the main thread. Until the event queue
// exists (and in a program without one) posted work waits in a queue of this
// module that VIRunPostedProcs runs. The posting goes through gVIPostSeams
// (vipostseams.h), which a test may replace.
using VIPostedProc = void (*)(void* arg);
MgErr VIPostProc(VIPostedProc proc, void* arg);
int32 VIRunPostedProcs(); // the number run
void PostCloseVI(VIRec* vi);
void PostPurgeUnusedVIs();

// "base n" or "base n-i" with the VI (or control, type 6) extension, unique
// among the VIs in memory; base loses its extension and is cut to 196.
void MakeUniqueVIName(ConstPStr base, PStr out, int16 viType, int32 counter);
// Gives every unsaved template VI (viFlags2 0x20, no path) a unique name.
void RenameTemplateVIs();

// Data-space walks. A data space runs as a callee while its callerDS is set.
UHandle GetCallerDS(UHandle dsh, VIRec** vi);
UHandle GetTopLevelDS(UHandle dsh, bool stopAtRetrying);

// The node debug-flag table of a data space (4 bytes a node, the flag byte
// last) and its node list (32-bit flag words) belong to the execution
// system, which installs the accessor; without one nothing is touched.
struct VINodeTables {
    uChar* (*debugFlags)(UHandle dsh, int32* count);
    uInt32* (*nodeList)(UHandle dsh, int32* count);
    void (*recomputeDebugState)(UHandle dsh);
};
void VISetNodeTables(const VINodeTables* tables);
void SetDSNodeDbgFlags(UHandle dsh, int32 node, uInt8 bit, bool set);
void SetVINodeFlag(UHandle dsh, int32 n, uInt32 bits);

// Front-panel heaps: {signature "FPHP", int16 use count, ...}.
constexpr int32 kFPHeapUseOffset = 4;
void FPHeapAddUse(UHandle heap);
void FPHeapReleaseUse(UHandle heap);

// The trailer of the program file: "APPB", u32 format 4, u32 flags, u32.
// 0 valid, 1 unreadable or too short, 42 the setting (token 243) is off,
// 101 wrong magic or format.
MgErr ReadAppFilesTrailer(uChar buffer[16]);
// Reads the program file named by path instead of the program's own (tests).
MgErr ReadAppFilesTrailerOf(Path program, uChar buffer[16]);
bool AppFilesFlagSet();
// An unreadable trailer or a file that is not an application file is
// reported through AppFilesReportSeams (appfilesreportseams.h).
void AppFilesFlagReset(); // forget the cached answer (start-up, tests)

// The memory manager's run-time globals hook: on init the transaction buffer
// (4000 zeroed bytes in the AZ zone), on exit it is freed and the pointer to
// the compatibility routine table cleared.
MgErr RTGlobalsInit(bool init);
UPtr RTTransactionBuffer();
void RTSetCompatTablePointer(void* table);
void* RTCompatTablePointer();
