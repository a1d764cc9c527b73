// Opening VIs and the smaller services of the VI objects. Owns the open
// mode, the queue of posted work (until the event queue exists; then work
// goes to the event loop as procedure events), the template-rename counter, the cached answer of
// the application-files trailer, the transaction buffer and the pointer to
// the compatibility routine table. Calls the loader (FindOrLoadVI), the VI
// objects, the linker (ChangeVIName, RefreshVILinkRecords), the file
// manager and the event queue. Main thread only, except as the header says; the posted-work
// queue is guarded by its own mutex because any thread may post.
#include "qxsource/vi/viopen.h"

#include "qxsource/vi/vipostseams.h"

#include "qxsource/vi/appfilesreportseams.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/dataspace.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/viopenseams.h"
#include "qxsource/vi/visearch.h"

namespace {

int32 gOpenMode = 0;
int32 gRenameCounter = 0;
int32 gAppFiles = 0; // 0 not computed, 1 no, 2 yes
UPtr gTransactBuffer = nullptr;
void* gCompatTable = nullptr;
constexpr int32 kTransactBufferSize = 4000;

struct Posted {
    VIPostedProc proc;
    void* arg;
};
std::mutex gPostLock;
// Holds memory only while work waits: a run takes the whole vector and
// leaves an empty one behind, which owns nothing.
std::vector<Posted> gPosted;

MgErr DefaultRun(VIRec*, uInt32) {
    return kMgErrNotSupported;
}
MgErr DefaultCleanup(VIRec*, VIPostedProc, int32) {
    return kMgErrNotSupported;
}
constexpr VIOpenExecSeams kVIOpenExecLeast{&DefaultRun, &DefaultCleanup};

uChar* NoDebugFlags(UHandle, int32* count) {
    *count = 0;
    return nullptr;
}
uInt32* NoNodeList(UHandle, int32* count) {
    *count = 0;
    return nullptr;
}
void NoRecompute(UHandle) {}
constexpr VINodeTables kNoNodeTables = {NoDebugFlags, NoNodeList, NoRecompute};
VINodeTables gNodeTables = kNoNodeTables;

// The VI in memory that carries the serial, or null: the one the work was
// posted for, which a disposal may have taken meanwhile (and another VI
// taken its address since).
VIRec* VIOfSerial(uInt32 serial) {
    QXVIListHold hold;
    int32 guard = 0;
    for (VIRec* v = VIListHead(); v && guard < (1 << 20); v = v->nextVI, ++guard)
        if (v->serial == serial) return v;
    return nullptr;
}

// A posted close carries its VI's serial: a VI disposed before the close
// runs takes its protection along, and the close then finds nothing to do.
void CloseVIProc(void* arg) {
    VIRec* vi = VIOfSerial(uInt32(uintptr_t(arg)));
    if (!vi) return;
    SetPurgeability(vi, true);
    TryDisposeVI(vi, 0, false);
}

void PurgeProc(void*) {
    PurgeUnusedVIs(false);
}

// Cleanups registered by OpenInstrument.
void OpenInstrumentDone(void* arg) {
    auto* vi = static_cast<VIRec*>(arg);
    if (!IsVIInMemory(vi)) return;
    const bool held = !IsPurgeable(vi);
    if (held) SetPurgeability(vi, true);
    PostCloseVI(vi);
    // The purge runs after the close: the subVIs the closed VI called are
    // unused only once it is gone (posted work runs in order).
    if (held) PostPurgeUnusedVIs();
}

// Posted with the VI's serial, as a close is.
void DeferredDisposeVI(void* arg) {
    if (VIRec* vi = VIOfSerial(uInt32(uintptr_t(arg)))) TryDisposeVI(vi, 0, false);
    PurgeUnusedVIs(true);
}

void OpenInstrumentCloseWhenDone(void* arg) {
    // A VI gone already leaves the purge to do (0 names no VI).
    auto* vi = static_cast<VIRec*>(arg);
    const uInt32 serial = IsVIInMemory(vi) ? vi->serial : 0;
    VIPostProc(DeferredDisposeVI, reinterpret_cast<void*>(uintptr_t(serial)));
}

QXDataSpaceHeader* Hdr(UHandle dsh) {
    return dsh && *dsh ? reinterpret_cast<QXDataSpaceHeader*>(*dsh) : nullptr;
}

void Append(PStr out, const char* text, size_t n) {
    n = std::min<size_t>(n, size_t(255 - out[0]));
    std::memcpy(out + 1 + out[0], text, n);
    out[0] = uChar(out[0] + n);
}

} // namespace

QXSeam<VIOpenExecSeams> gVIOpenExecSeams{&kVIOpenExecLeast};

int32 VIOpenMode() {
    return gOpenMode;
}
void VISetOpenMode(int32 mode) {
    gOpenMode = mode;
}

// ---- Posted work ----

namespace {

// One piece of posted work, as the event loop serves a procedure event.
void RunPostedWork(int32 proc, int32 arg, int32, int32) {
    reinterpret_cast<VIPostedProc>(uintptr_t(uInt32(proc)))(reinterpret_cast<void*>(uintptr_t(uInt32(arg))));
}

MgErr PostToLoop(VIPostedProc proc, void* arg) {
    // The application's event loop runs it once its queue exists; until then
    // (and where none runs) the module's queue keeps it.
    static_assert(sizeof(void*) == sizeof(int32));
    if (WPostProcEvent(&RunPostedWork, 0, 0, int32(uintptr_t(proc)), int32(uintptr_t(arg)), 0, 0) == kMgErrNone)
        return kMgErrNone;
    // Without memory for the event nor for the module's queue the work is
    // refused (2), never thrown at the caller: a release finishing on a
    // thread whose heap ran dry posts its VI's close through here.
    std::lock_guard<std::mutex> lock(gPostLock);
    try {
        gPosted.push_back({proc, arg});
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

} // namespace

const VIPostSeams kVIPostSeamsLeast = {&PostToLoop};
constinit QXSeam<VIPostSeams> gVIPostSeams{&kVIPostSeamsLeast};

MgErr VIPostProc(VIPostedProc proc, void* arg) {
    if (!proc) return kMgErrArg;
    return gVIPostSeams.Now().post(proc, arg);
}

int32 VIRunPostedProcs() {
    // Work posted while running waits for the next call, so one call ends.
    std::vector<Posted> batch;
    {
        std::lock_guard<std::mutex> lock(gPostLock);
        batch.swap(gPosted);
    }
    for (const Posted& p : batch)
        p.proc(p.arg);
    return int32(batch.size());
}

void PostCloseVI(VIRec* vi) {
    if (!vi) return;
    SetPurgeability(vi, false);
    if (VIPostProc(CloseVIProc, reinterpret_cast<void*>(uintptr_t(vi->serial))) != kMgErrNone)
        SetPurgeability(vi, true);
}

void PostPurgeUnusedVIs() {
    VIPostProc(PurgeProc, nullptr);
}

// ---- Opening ----

MgErr OpenInstrument(Path* pathVar, VIRec** out, uInt32 flags) {
    if (out) *out = nullptr;
    Path path = pathVar ? *pathVar : nullptr;
    int32 answer = 0;
    int32 err = 0;
    if (path && FIsAPath(path) && PathIsVIFileOfType(path, kLinkVI, &err)) {
        answer = 1;
    } else {
        if (path) FNotAPath(path);
        answer = LocateVIFileDialog(path, kLinkVI, nullptr);
    }
    VIRec* vi = nullptr;
    const int32 savedMode = gOpenMode;
    bool templateFile = false;
    if (answer == 1) {
        if (gOpenMode != 3) {
            uInt32 type = 0;
            FileInfoRecord info{};
            Path parent = FEmptyPath(nullptr);
            uChar name[256] = {0};
            MgErr e = parent ? FDirName(path, parent) : kMgErrMemFull;
            if (!e && FExists(parent) == 2) {
                e = FGetInfo(path, &info);
                type = info.type;
            } else if (!e) {
                e = FNamePtr(path, name);
                if (!e) e = FileInArchive(parent, name, &type);
            }
            FDestroyPath(&parent);
            if (e) DWarnInternal("Could not get file type in OpenInstrument");
            if (type == kArchiveTemplateVIType) {
                gOpenMode = 1;
                templateFile = true;
            }
        }
        uChar name[256] = {0};
        FNamePtr(path, name);
        FindOrLoadVI(name, path, &vi, flags, nullptr);
    }
    if (vi && !(flags & kOpenNeverRun) &&
        ((flags & kOpenRun) || (!(flags & kOpenIgnoreRunWhenOpened) && (vi->viFlags & kVIFlagRunWhenOpened)))) {
        if (flags & kOpenProtectAndClose) SetPurgeability(vi, false);
        const VIOpenExecSeams& exec = gVIOpenExecSeams.Now();
        VIPostedProc cleanup = nullptr;
        if (flags & kOpenProtectAndClose)
            cleanup = OpenInstrumentDone;
        else if (flags & kOpenCloseWhenDone)
            cleanup = OpenInstrumentCloseWhenDone;
        // Registered before the run starts: a run that ends at once, on an
        // execution thread, still finds it. A run that does not start takes
        // it back.
        const bool registered = cleanup && exec.setCleanupByName(vi, cleanup, kOpenCleanupAtRunEnd) == kMgErrNone;
        if (exec.run(vi, flags & kOpenRunFlag100) != kMgErrNone) {
            if (registered) exec.setCleanupByName(vi, cleanup, kOpenCleanupTakeBack);
            if (flags & kOpenProtectAndClose) SetPurgeability(vi, true);
        } else if (cleanup && !registered && (flags & kOpenProtectAndClose)) {
            // Nothing will give the protection back at the run's end; a
            // running VI is never purged anyway.
            SetPurgeability(vi, true);
        }
    }
    if (templateFile) gOpenMode = savedMode == 1 ? 0 : savedMode;
    if (pathVar) FDestroyPath(pathVar);
    if (out) *out = vi;
    return vi ? kMgErrNone : kMgErrNotFound;
}

// ---- Names ----

void MakeUniqueVIName(ConstPStr base, PStr out, int16 viType, int32 counter) {
    uChar b[256] = {0};
    std::memcpy(b, base, size_t(base[0]) + 1);
    const uInt32 cls = viType == kVITypeCustomControl ? kLinkControl : kLinkVI;
    PStrStripRezExt(b, PStrHasRezExt(b));
    if (b[0] > 196) b[0] = 196;
    // Bounded: each step either finds a free name or passes one taken by a
    // VI in memory.
    for (int32 i = 0; i < 0x7FFFFFFF; ++i) {
        char num[32];
        const int n = i == 0 ? std::snprintf(num, sizeof num, " %ld", long(counter))
                             : std::snprintf(num, sizeof num, " %ld-%ld", long(counter), long(i));
        out[0] = 0;
        Append(out, reinterpret_cast<const char*>(b + 1), b[0]);
        Append(out, num, size_t(n));
        PStrAppendRezExt(out, cls);
        if (!FindVIOnList(out) && !FindVIInMemory(out)) return;
    }
}

void RenameTemplateVIs() {
    ++gRenameCounter;
    // Found under the list's hold, renamed after it (a rename takes the
    // linker's and the clone lock).
    std::vector<VIRec*> templates;
    {
        QXVIListHold hold;
        for (VIRec* v = VIListHead(); v; v = v->nextVI)
            if ((QXFlagsB(v) & kVIFlag2Template) && !(v->path && FIsAPath(v->path)) && v->linkerName)
                templates.push_back(v);
    }
    for (VIRec* v : templates) {
        QXFlagsBClear(v, kVIFlag2Template);
        uChar fresh[256];
        MakeUniqueVIName(v->linkerName->text, fresh, v->viType, gRenameCounter);
        ChangeVIName(v, fresh, nullptr, true);
        DPrintf("document modified (0x10000200): template renamed %p", fresh);
        RefreshVILinkRecords(v);
    }
}

// ---- Data-space walks ----

UHandle GetCallerDS(UHandle dsh, VIRec** vi) {
    if (vi) *vi = nullptr;
    // A running callee links to its caller's header, one the linker placed to
    // its caller's handle: the header's own handle word answers both.
    QXDataSpaceHeader* up = CallerHeaderOf(Hdr(dsh));
    auto caller = up ? reinterpret_cast<UHandle>(uintptr_t(up->dsHandle)) : nullptr;
    if (!caller || caller == dsh) return nullptr;
    if (vi) *vi = reinterpret_cast<VIRec*>(uintptr_t(up->vi));
    return caller;
}

UHandle GetTopLevelDS(UHandle dsh, bool stopAtRetrying) {
    if (!Hdr(dsh) || !Hdr(dsh)->callerDS) return nullptr;
    UHandle top = dsh;
    // Bounded by the number of data spaces: a chain that returns to a data
    // space already passed is cut there.
    for (int32 guard = 0; guard < (1 << 20); ++guard) {
        VIRec* cvi = nullptr;
        UHandle caller = GetCallerDS(top, &cvi);
        if (!caller || caller == dsh) break;
        top = caller;
        if (stopAtRetrying && cvi && QXEState(cvi) == kVIStateRetrying) break;
    }
    return top;
}

void VISetNodeTables(const VINodeTables* tables) {
    gNodeTables = tables ? *tables : kNoNodeTables;
}

void SetDSNodeDbgFlags(UHandle dsh, int32 node, uInt8 bit, bool set) {
    int32 count = 0;
    uChar* table = gNodeTables.debugFlags(dsh, &count);
    if (!table) return;
    int32 lo, hi;
    if (node == -1) {
        lo = 1;
        hi = count;
    } else if (node >= 1 && node < count) {
        lo = node;
        hi = node + 1;
    } else {
        return;
    }
    for (int32 i = lo; i < hi; ++i) {
        uChar& flags = table[4 * i + 3];
        flags = set ? uChar(flags | bit) : uChar(flags & ~bit);
    }
    if (lo == 1) gNodeTables.recomputeDebugState(dsh);
}

void SetVINodeFlag(UHandle dsh, int32 n, uInt32 bits) {
    int32 count = 0;
    uInt32* list = gNodeTables.nodeList(dsh, &count);
    if (list && n >= 0 && n < count) list[n] |= bits;
}

// ---- Front-panel heaps ----

void FPHeapAddUse(UHandle heap) {
    if (!heap || !*heap || AZGetHandleSize(heap) < kFPHeapUseOffset + 2 || std::memcmp(*heap, "FPHP", 4) != 0) return;
    int16 uses;
    std::memcpy(&uses, *heap + kFPHeapUseOffset, 2);
    uses = int16(uses + 1);
    if (uses == 0) {
        uses = -1;
        DWarn("%s", "");
    }
    std::memcpy(*heap + kFPHeapUseOffset, &uses, 2);
}

void FPHeapReleaseUse(UHandle heap) {
    if (!heap || !*heap || AZGetHandleSize(heap) < kFPHeapUseOffset + 2 || std::memcmp(*heap, "FPHP", 4) != 0) return;
    int16 uses;
    std::memcpy(&uses, *heap + kFPHeapUseOffset, 2);
    if (uses == 0) {
        DWarn("%s", "");
        return;
    }
    uses = int16(uses - 1);
    std::memcpy(*heap + kFPHeapUseOffset, &uses, 2);
}

// ---- The application-files trailer ----

MgErr ReadAppFilesTrailerOf(Path program, uChar buffer[16]) {
    std::memset(buffer, 0, 16);
    File f = nullptr;
    if (!program || FMOpen(&f, program, kFMOpenRead, kFMDenyNone) != kMgErrNone) return 1;
    int32 size = 0, got = 0;
    MgErr err = FGetEOF(f, &size);
    if (!err && size < 16) err = 1;
    if (!err) err = FMSeek(f, size - 16, kFMFromStart);
    if (!err) err = FMRead(f, 16, &got, buffer);
    FMClose(f);
    if (err || got != 16) return 1;
    auto be = [&](int at) {
        return uInt32(buffer[at]) << 24 | uInt32(buffer[at + 1]) << 16 | uInt32(buffer[at + 2]) << 8 | buffer[at + 3];
    };
    for (int w = 1; w < 4; ++w) {
        uInt32 v = be(4 * w);
        std::memcpy(buffer + 4 * w, &v, 4);
    }
    uInt32 format;
    std::memcpy(&format, buffer + 4, 4);
    return std::memcmp(buffer, "APPB", 4) == 0 && format == 4 ? kMgErrNone : 101;
}

MgErr ReadAppFilesTrailer(uChar buffer[16]) {
    if (!gVIObjSeams.Now().configBool(243)) return kMgErrGeneric;
    Path self = FEmptyPath(nullptr);
    if (!self || FAppPath(self) != kMgErrNone) {
        FDestroyPath(&self);
        return 1;
    }
    uChar name[256] = {0};
    FNamePtr(self, name);
    DPrintf("%p is my appfiles name", name);
    const MgErr err = ReadAppFilesTrailerOf(self, buffer);
    FDestroyPath(&self);
    return err;
}

bool AppFilesFlagSet() {
    if (gAppFiles == 0) {
        uChar t[16];
        const MgErr err = ReadAppFilesTrailer(t);
        uInt32 flags = 0;
        std::memcpy(&flags, t + 8, 4);
        gAppFiles = !err && (flags & 1) ? 2 : 1;
        // An unreadable trailer (1) or a file that is not an application
        // file (101) is reported to whoever listens (the host's error log).
        if (err == 1 || err == 101) gAppFilesReportSeams.Now().report(int32(err));
    }
    return gAppFiles == 2;
}

void AppFilesFlagReset() {
    gAppFiles = 0;
}

// ---- Run-time globals ----

MgErr RTGlobalsInit(bool init) {
    if (init) {
        if (!gTransactBuffer && !(gTransactBuffer = AZNewPClr(kTransactBufferSize))) {
            DAbort("could not allocate the transaction buffer");
            return kMgErrMemFull;
        }
        return kMgErrNone;
    }
    if (gTransactBuffer) AZDisposePtr(gTransactBuffer);
    gTransactBuffer = nullptr;
    gCompatTable = nullptr;
    return kMgErrNone;
}

UPtr RTTransactionBuffer() {
    return gTransactBuffer;
}
void RTSetCompatTablePointer(void* table) {
    gCompatTable = table;
}
void* RTCompatTablePointer() {
    return gCompatTable;
}

namespace {
void ReportNothing(int32) {}
constexpr AppFilesReportSeams kAppFilesReportSeamsLeast{&ReportNothing};
} // namespace

QXSeam<AppFilesReportSeams> gAppFilesReportSeams{&kAppFilesReportSeamsLeast};
