// VIs brought to the target by the host: download, attach, close, libraries,
// built-application files, and what the rest of the host protocol asks
// about VIs (channels, valid data spaces, closing connections).
//
// Owns the readers of the download, library and build-file records and the
// handlers of kOpDownLoad, kOpAttach, kOpCloseInstrument, kOpCloseApp,
// kOpSetVIEdit, kOpDownLoadQXSB and kOpBuildAppFileImage. Calls the VI loader
// (LoadInstrument on an in-memory resource file), VI objects (lookup,
// purgeability, disposal), the channels (rtchannel), the front-panel
// observers and the execution part of the host protocol (rtexec).
//
// Runs on the main thread (CommandAction and VI disposal), except
// RQXDataSpaceGoing: a data space goes on the thread that disposes of it, and
// proxy callers' data spaces go on the threads that call through them, VI
// Server clones on its threads. The lists that function reads (the VI
// registrations, the holds taken for the host, the applications' protection
// records) are therefore guarded by a lock of their own, a leaf: under it
// only the lists change; handles are freed and protections given back after
// it is let go. The channel table it reads is rtchannel's, under that
// module's lock. The answers about VIs may be asked from any thread: until
// RQXVIHostInit runs they answer as for a target without VIs (an atomic
// switch says which).
//
// Invariants:
//   1. No byte of a host record is read before its length is checked against
//      the body: the fixed part, every block length (>= 0, inside the body),
//      the name's length byte and flattened paths.
//   2. A host path never leaves the application folder (RQXCheckBuildFilePath).
//   3. A VI that goes away closes its channel first, so no channel names a
//      disposed data space.
#include "qxsource/hostproto/rtdownload.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/archive.h"
#include "qxapi/files.h"
#include "qxapi/resource.h"
#include "qxsource/base/pref.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/rttools.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"

namespace {

constexpr MgErr kErrIdentity = 1017;
constexpr MgErr kErrBadVI = 1003;
constexpr MgErr kErrLibrary = 25;
constexpr MgErr kErrNotSupported = 53;
constexpr int32 kMaxVIs = 1 << 20; // bound of every walk of the VI list

// Read by RQXDataSpaceGoing on any thread.
std::atomic<bool> gInstalled{false};
// Guards gRegistrations, gHeldForHost and gAppProtections (see the top).
// It may be taken with the proxy callers' lock, the clone lock or the VI
// list's hold held (data spaces go under them); while it is held only the
// memory manager's leaf locks are taken.
std::mutex gListsLock;
// The answers about VIs are the VI side's from RQXVIHostInit to
// RQXVIHostShutdown, those of a target without VIs outside.
std::atomic<bool> gAnswers{false};

int32 Rd32(const uChar* p) {
    int32 v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string NameText(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

void Ack(RTEmbConnection* c, UHandle ds, int32 ackOp, MgErr err) {
    RQXSendReply(RQXReplyTo(c, ackOp, err, ds));
}

// A path flattened in the n bytes at p: its size and the path (null for a
// null path); -1 when the bytes do not hold one.
int32 UnflattenBounded(const uChar* p, int32 n, Path* out) {
    *out = nullptr;
    if (!p || n <= 0) return -1;
    MgErr err = kMgErrNone;
    const int32 used = FUnFlattenPathBounded(p, out, n, &err);
    if (used > n || err) {
        if (*out) FDestroyPath(out);
        return -1;
    }
    return used;
}

// A path of exactly n bytes (null when they are not one).
Path UnflattenChecked(const uChar* p, int32 n) {
    Path out = nullptr;
    if (UnflattenBounded(p, n, &out) != n && out) FDestroyPath(&out);
    return out;
}

// The default folder of downloaded VIs: "RTTarget.VIPath", else the folder of
// the application path, else C:\kq-rt\startup.
Path DownloadFolder() {
    Path p = nullptr;
    if (CfgRead(kCfgPath, "RTTarget.VIPath", &p) == kMgErrNone && p && FIsAPath(p) && !FIsEmptyPath(p)) return p;
    if (p) FDestroyPath(&p);
    std::string key = PrefTokenName(242);
    if (key.empty() || key == "token242") key = "RTTarget.ApplicationPath";
    if (CfgRead(kCfgPath, key.c_str(), &p) == kMgErrNone && p && FIsAPath(p) && FDepth(p) > 1) {
        if (FDirName(p, p) == kMgErrNone) return p;
    }
    if (p) FDestroyPath(&p);
    static const char kDefault[] = "C:\\kq-rt\\startup";
    FTextToPath(reinterpret_cast<const uChar*>(kDefault), int32(sizeof kDefault - 1), &p);
    return p;
}

// The folder of the application path (the base of built-application files).
Path AppFolder() {
    Path p = nullptr;
    std::string key = PrefTokenName(242);
    if (key.empty() || key == "token242") key = "RTTarget.ApplicationPath";
    if (CfgRead(kCfgPath, key.c_str(), &p) != kMgErrNone || !p || !FIsAPath(p) || FDepth(p) < 1) {
        if (p) FDestroyPath(&p);
        static const char kDefault[] = "C:\\kq-rt\\startup\\startup.exe";
        if (FTextToPath(reinterpret_cast<const uChar*>(kDefault), int32(sizeof kDefault - 1), &p) != kMgErrNone)
            return nullptr;
    }
    if (FDirName(p, p) != kMgErrNone) FDestroyPath(&p);
    return p;
}

bool HasCallers(VIRec* vi) {
    return vi && VIListCount(vi->callers) > 0;
}

void CollectVI(VIRec* vi, void* arg) {
    static_cast<std::vector<VIRec*>*>(arg)->push_back(vi);
}

void ClearMarks() {
    int32 guard = 0;
    QXVIListHold hold;
    for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
        QXFlagWordClear(&v->execFlags, kExecFlagVisited | kExecFlagMember);
}

// The VI and its whole hierarchy, marked.
std::vector<VIRec*> Hierarchy(VIRec* vi) {
    std::vector<VIRec*> out;
    ClearMarks();
    MarkTreeMembers(vi, CollectVI, &out);
    ClearMarks();
    return out;
}

// A VI that runs as a top-level VI (execution flag): closing an application
// takes its hierarchy along.
constexpr uInt32 kRQXExecFlagTopLevel = 0x80000;

// The VI references still open on a VI the host closes are released (its
// own this-VI reference goes with the VI); bounded by the references there
// were at entry.
void ReleaseVIRefsOf(VIRec* vi) {
    constexpr int32 kMax = 256;
    int32 refs[kMax];
    const int32 thisRef = VIThisVIRef(vi);
    for (int32 round = 0; round < 64; ++round) {
        const int32 n = VIRefListSnapshot(vi, refs, kMax);
        int32 released = 0;
        for (int32 i = n - 1; i >= 0; --i)
            if (refs[i] != thisRef && ReleaseVIRef(refs[i]) == kMgErrNone) ++released;
        if (released == 0 || n < kMax) return;
    }
}

// The VIs an application close takes: the VI (its hierarchy when something
// calls it) and the hierarchy of every top-level VI.
std::vector<VIRec*> MarkedForEdit(VIRec* vi) {
    std::vector<VIRec*> out;
    ClearMarks();
    if (HasCallers(vi))
        MarkTreeMembers(vi, CollectVI, &out);
    else {
        QXFlagWordSet(&vi->execFlags, kExecFlagVisited);
        out.push_back(vi);
    }
    int32 guard = 0;
    {
        QXVIListHold hold;
        for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
            if (v->execFlags & kRQXExecFlagTopLevel) MarkTreeMembers(v, CollectVI, &out);
    }
    ClearMarks();
    return out;
}

// Closes the VI's channel, forgets its observer and disposes it when nothing
// calls it; true when it is gone.
bool CloseOneVI(RTEmbConnection* c, VIRec* vi) {
    if (!vi || !IsVIInMemory(vi)) return true;
    if (vi->mainDS) {
        const uInt32 id = RQXChannelIdOf(vi->mainDS);
        if (id) CloseChannel(c, id);
    }
    if (HasCallers(vi)) return false;
    RQXVIRegistrationForget(vi);
    RemovePrimaryFPObserver(vi);
    TryDisposeVI(vi, 0, true);
    if (IsVIInMemory(vi)) return false;
    PurgeUnusedVIs(false);
    return true;
}

// Applies the settings bytes of the record to the data space.
void ApplySettings(VIRec* vi, const RQXDownloadRecord& r, bool allFlags) {
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    if (!ds) return;
    DSExecB* b = DSB(ds);
    b->debugBits = r.debug1;
    b->nodeDebug = r.debug2;
    b->stopAtEntry = r.stepping;
    if (FPDSState* st = FPStateOf(ds)) st->hostUpdate = r.hostUpdate;
    // Only the host's debugging bits are taken over: the other bits of the
    // execution flags are the loader's (no usable code, compile needed) and
    // decide whether the VI may run at all.
    const uInt32 mask = allFlags ? (kRQXDlDebugging | kRQXDlLogging | kRQXDlLogging2)
                                 : (kRQXDlDebugging | kRQXDlLogging | kRQXDlLogging2);
    QXFlagWordChange(&vi->execFlags, mask, r.flags & mask);
    ds->debug = uInt8((ds->debug & ~6u) | ((r.flags & kRQXDlLogging) ? 2 : 0) | ((r.flags & kRQXDlLogging2) ? 4 : 0));
}

// A new embedded observer of the host replaces the VI's primary observer.
void AttachHostObserver(RTEmbConnection* c, VIRec* vi, int32 status) {
    auto* obs = new (std::nothrow) RQXEmbeddedFPObserver(c, vi);
    if (!obs) {
        DWarnInternal("RQXEmbeddedFPObserver creation failed");
        return;
    }
    ReplacePrimaryFPObserver(vi, obs);
    obs->SetStatus(status);
}

// Loads the VI stored in image under name; the VI or null with *err.
VIRec* LoadFromImage(const RQXDownloadRecord& r, MgErr* err) {
    const RQXDownloadRecord::Block& img = r.blocks[0];
    if (img.size <= 0) {
        *err = kRQXErrNoChannel;
        return nullptr;
    }
    UHandle h = AZNewHandle(img.size);
    if (!h) {
        *err = kRQXErrNoChannel;
        return nullptr;
    }
    std::memcpy(*h, img.bytes, size_t(img.size));
    MCCookie rf = 0;
    MgErr e = ROpenFileFDOrMem(nullptr, kFMOpenRead, &rf, nullptr, nullptr, h, ZoneHandle::kAZ);
    if (e) {
        DPrintf("ROpenFileRefnum: err = %ld", long(e));
        AZDisposeHandle(h);
        *err = kRQXErrNoChannel;
        return nullptr;
    }
    // The VI's path: the host's own (block 4) when it is a valid absolute
    // path, else the download folder with the VI's name appended.
    Path path = nullptr;
    if (r.blocks[3].size > 0) {
        path = UnflattenChecked(r.blocks[3].bytes, r.blocks[3].size);
        int32 type = kPathRelative;
        if (path && (FGetPathType(path, &type) != kMgErrNone || type != kPathAbsolute || FDepth(path) < 1))
            FDestroyPath(&path);
    }
    if (!path) {
        path = DownloadFolder();
        if (path && FAppendName(path, r.name) != kMgErrNone) FDestroyPath(&path);
    }
    VIRec* vi = nullptr;
    MgErr loadErr = kMgErrNone;
    // While the VI loads, a library it needs and the target lacks is fetched
    // from the host (the loader's fetch pumps this connection).
    RQXSetDownloadInProgress(1);
    const int32 status = LoadInstrument(path, kLoadKeepFile, r.name, rf, &vi, 0, &loadErr);
    RQXSetDownloadInProgress(0);
    if ((status != 1 && status != 2) || !vi) {
        DPrintf("LoadInstrument: err = %ld", long(loadErr ? loadErr : status));
        *err = kRQXErrNoChannel;
        return nullptr;
    }
    DPrintf("Successfully loaded \"%p\"", r.name);
    *err = kMgErrNone;
    return vi;
}

// Block 6: one 32-bit flag word per diagram node, into the node flags.
MgErr CopyDebugData(VIRec* vi, const RQXDownloadRecord& r) {
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    int32 nodes = 0;
    while (nodes < (1 << 16) && NodeDebugEntry(ds, nodes))
        ++nodes;
    if (r.blocks[5].size != 4 * nodes) {
        DWarn("FinishDownLoad: incorrect debugDataHandleSize");
        return kRQXErrNoChannel;
    }
    for (int32 i = 0; i < nodes; ++i)
        std::memcpy(NodeDebugEntry(ds, i), r.blocks[5].bytes + 4 * i, 4);
    return kMgErrNone;
}

// ---- Answers about VIs ---------------------------------------------------------------------------

bool MainDSInMemory(UHandle ds) {
    return RQXVIOfMainDataSpace(ds) != nullptr;
}

bool KnownDS(UHandle ds) {
    if (!ds) return false;
    int32 guard = 0;
    QXCloneLock clones; // the clone chains, then the list (lock order)
    QXVIListHold hold;
    for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard) {
        UHandle d = v->mainDS;
        for (int32 g = 0; d && g < kMaxVIs; ++g) {
            if (d == ds) return true;
            QXDataSpaceHeader* h = DSHeader(d);
            d = h ? reinterpret_cast<UHandle>(uintptr_t(h->nextClone)) : nullptr;
        }
    }
    return false;
}

UHandle ResolveChannel(uInt32 id) {
    UHandle ds = RQXChannelDataSpace(id, nullptr);
    return KnownDS(ds) ? ds : nullptr;
}

int32 CountVIs() {
    int32 n = 0;
    QXVIListHold hold;
    for (VIRec* v = VIListHead(); v && n < kMaxVIs; v = v->nextVI)
        ++n;
    return n;
}

// The host went away: every VI it watched gets a local observer again; the
// channels themselves are closed by the connection.
MgErr ConnectionClosing(RTEmbConnection* c) {
    // Taken under the list's hold in batches of a fixed size (a close must
    // not need memory), their observers served after it. Proxy VIs come and
    // go on other threads and have no panel; the others change only on this
    // thread, so the last one of a batch is still listed for the next.
    constexpr int32 kBatch = 32;
    VIRec* batch[kBatch];
    VIRec* after = nullptr;
    for (int32 rounds = 0; rounds < kMaxVIs / kBatch + 1; ++rounds) {
        int32 n = 0;
        bool more = false;
        {
            QXVIListHold hold;
            int32 guard = 0;
            VIRec* v = VIListHead();
            if (after) {
                for (; v && v != after && guard < kMaxVIs; v = v->nextVI, ++guard) {
                }
                if (v) v = v->nextVI;
            }
            for (; v && guard < kMaxVIs; v = v->nextVI, ++guard) {
                if (v->viType == kVITypeProxyCaller || v->viType == kVITypeProxyCallee) continue;
                if (n == kBatch) {
                    more = true;
                    break;
                }
                batch[n++] = v;
            }
        }
        for (int32 i = 0; i < n; ++i) {
            FPObserver* p = FindPrimaryFPObserver(batch[i]);
            if (p && p->IsRemote() == 0 && p->GetConnection() == c) FPObserverHostClosed(batch[i]);
        }
        if (!more) break;
        after = batch[n - 1];
    }
    RQXExecConnectionClosing(c);
    RQXAttrsConnectionClosing(c);
    return kMgErrNone;
}

void ForgetRegistrationOfDS(UHandle ds); // below
void ForgetHoldOf(UHandle ds);           // below
void GiveBackAppOfDataSpace(UHandle ds); // below

// A main data space that goes away tells the host and closes its channel
// (invariant 3).
} // namespace

void RQXDataSpaceGoing(UHandle ds) {
    GiveBackAppOfDataSpace(ds);
    if (!gInstalled.load()) return;
    ForgetRegistrationOfDS(ds);
    ForgetHoldOf(ds);
    RQXExecForgetDataSpace(ds);
    const uInt32 id = RQXChannelIdOf(ds);
    if (id) {
        RQXSendInstrumentClosed(ds);
        CloseChannel(RQXCurrentConnection(), id);
    }
}

// ---- Records ---------------------------------------------------------------------------------

MgErr RQXParseDownloadRecord(const uChar* body, int32 size, RQXDownloadRecord* out) {
    if (!out) return kMgErrArg;
    *out = RQXDownloadRecord{};
    if (!body || size < kRQXDownloadFixedSize) return kRQXErrBadLength;
    out->flags = uInt32(Rd32(body + 8));
    out->name = body + 16;
    out->idA = uInt32(Rd32(body + 272));
    out->idB = uInt32(Rd32(body + 276));
    out->loadAnyway = Rd32(body + 280);
    out->debug1 = body[284];
    out->debug2 = body[286];
    out->stepping = body[288];
    out->hostUpdate = body[292];
    out->panelTarget = Rd32(body + 296);
    out->probeIndex = Rd32(body + 316);
    out->probeData = Rd32(body + 320);
    out->signalHostChannel = Rd32(body + 324);
    int32 at = kRQXDownloadFixedSize;
    for (auto& b : out->blocks) {
        if (size - at < 4) return kRQXErrBadLength;
        const int32 n = Rd32(body + at);
        at += 4;
        if (n < 0 || n > size - at) return kRQXErrBadLength;
        b.bytes = body + at;
        b.size = n;
        at += n;
    }
    return kMgErrNone;
}

MgErr RQXParseLibraryRecord(const uChar* body, int32 size, RQXLibraryRecord* out) {
    if (!out) return kMgErrArg;
    *out = RQXLibraryRecord{};
    if (!body || size < kRQXLibraryFixedSize) return kRQXErrBadLength;
    out->marker = Rd32(body);
    out->kind = Rd32(body + 4);
    out->name = body + 8;
    const int32 n = Rd32(body + 264);
    int32 at = kRQXLibraryFixedSize;
    if (n < 0 || n > size - at) return kRQXErrBadLength;
    out->image = body + at;
    out->imageSize = n;
    at += n;
    if (out->kind == 0) {
        if (size - at < 4) return kRQXErrBadLength;
        const int32 m = Rd32(body + at);
        at += 4;
        if (m < 0 || m > size - at) return kRQXErrBadLength;
        out->links = body + at;
        out->linksSize = m;
    }
    return kMgErrNone;
}

MgErr RQXCheckBuildFilePath(Path rel) {
    if (!rel || !*rel) return kRQXErrGeneric;
    const int32 have = DSGetHandleSize(reinterpret_cast<UHandle>(rel));
    if (have < 4) return kRQXErrGeneric;
    const uChar* p = reinterpret_cast<const uChar*>(*rel);
    int16 type, count;
    std::memcpy(&type, p, 2);
    std::memcpy(&count, p + 2, 2);
    if (type != kPathRelative || count < 1) return kRQXErrGeneric;
    int32 at = 4;
    for (int32 i = 0; i < count; ++i) {
        if (at >= have) return kRQXErrGeneric;
        const int32 n = p[at];
        if (n == 0 || at + 1 + n > have) return kRQXErrGeneric; // "up one level" or truncated
        const char* s = reinterpret_cast<const char*>(p + at + 1);
        if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return kRQXErrGeneric;
        for (int32 k = 0; k < n; ++k)
            if (s[k] == ':' || s[k] == '/' || s[k] == '\\' || s[k] == 0) return kRQXErrGeneric;
        at += 1 + n;
    }
    return kMgErrNone;
}

// ---- VI registration object ----------------------------------------------------------------------

namespace {
struct VIRegistration {
    VIRec* vi;
    UHandle dataSpace; // the VI's main data space when it was added
    UHandle record;    // AZ handle
};
std::vector<VIRegistration> gRegistrations; // gListsLock

// Takes out the registrations that match (gListsLock held); their records
// are freed by the caller, after the lock. A record is gathered before its
// entry goes, so running out of memory leaves that entry listed.
template <typename Match> void TakeRegistrations(Match match, std::vector<UHandle>* records) {
    for (size_t i = gRegistrations.size(); i-- > 0;) {
        if (!match(gRegistrations[i])) continue;
        records->push_back(gRegistrations[i].record);
        gRegistrations.erase(gRegistrations.begin() + long(i));
    }
}

// Drops the registrations that match.
template <typename Match> void DropRegistrations(Match match) {
    std::vector<UHandle> records;
    try {
        // Nothing is gathered when nothing matches (most data spaces).
        std::lock_guard<std::mutex> hold(gListsLock);
        TakeRegistrations(match, &records);
    } catch (const std::bad_alloc&) {
        // No room to gather them: freed one at a time under the lock (a
        // leaf of the memory manager's).
        std::lock_guard<std::mutex> hold(gListsLock);
        for (size_t i = gRegistrations.size(); i-- > 0;) {
            if (!match(gRegistrations[i])) continue;
            AZDisposeHandle(gRegistrations[i].record);
            gRegistrations.erase(gRegistrations.begin() + long(i));
        }
        return;
    }
    for (UHandle h : records)
        AZDisposeHandle(h);
}

// A disposed data space takes its VI's registration along.
void ForgetRegistrationOfDS(UHandle ds) {
    DropRegistrations([ds](const VIRegistration& r) { return r.dataSpace == ds; });
}

void ForgetAllRegistrations() {
    DropRegistrations([](const VIRegistration&) { return true; });
}

// The main data spaces of the VIs whose application a download keeps
// resident: a VI downloaded again is not held a second time, so that one
// close gives the hold back (gListsLock).
std::vector<UHandle> gHeldForHost;

// Notes the hold of ds; false when it was noted already (or no memory).
bool NoteHeldForHost(UHandle ds) {
    std::lock_guard<std::mutex> hold(gListsLock);
    for (UHandle h : gHeldForHost)
        if (h == ds) return false;
    try {
        gHeldForHost.push_back(ds);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ForgetHoldOf(UHandle ds) {
    std::lock_guard<std::mutex> hold(gListsLock);
    std::erase(gHeldForHost, ds);
}

// A close gives back what the host held of the VI's application.
void ReleaseForClose(VIRec* vi) {
    SetPurgeabilityOfApp(vi, true);
    ForgetHoldOf(vi->mainDS);
}
} // namespace

MgErr RQXVIRegistrationAdd(VIRec* vi, const uChar* record, int32 size) {
    if (!vi || size < 0 || (size > 0 && !record)) return kMgErrArg;
    UHandle h = AZNewHandle(size);
    if (!h) return kMgErrMemFull;
    if (size > 0) std::memcpy(*h, record, size_t(size));
    std::vector<UHandle> earlier;
    MgErr err = kMgErrNone;
    {
        std::lock_guard<std::mutex> hold(gListsLock);
        try {
            TakeRegistrations([vi](const VIRegistration& r) { return r.vi == vi; }, &earlier);
            gRegistrations.push_back({vi, vi->mainDS, h});
        } catch (const std::bad_alloc&) {
            err = kMgErrMemFull;
        }
    }
    for (UHandle e : earlier)
        AZDisposeHandle(e);
    if (err) AZDisposeHandle(h);
    return err;
}

void RQXVIRegistrationForget(VIRec* vi) {
    DropRegistrations([vi](const VIRegistration& r) { return r.vi == vi; });
}

int32 RQXVIRegistrationSize(const VIRec* vi) {
    std::lock_guard<std::mutex> hold(gListsLock);
    for (const VIRegistration& r : gRegistrations)
        if (r.vi == vi) return AZGetHandleSize(r.record);
    return -1;
}

// ---- Helpers ----------------------------------------------------------------------------------

namespace {

// A VI as an application's protection names it: its record and that
// record's serial, so that a VI made later at the same address is not taken
// for it.
struct AppMember {
    VIRec* vi;
    uInt32 serial;
};
// Whether m names vi, a VI in memory (only its record is read).
bool Names(const AppMember& m, const VIRec* vi) {
    return m.vi == vi && vi->serial == m.serial;
}

// The protections SetPurgeabilityOfApp took, one record for each
// application made resident: the VIs of its hierarchy it protected then.
// Making it purgeable again gives back exactly these, whatever joined or
// left the hierarchy in between (gListsLock; the records are made and given
// back on the main thread, and taken out by any thread whose disposal
// takes an application's data space).
struct AppProtection {
    AppMember app;
    UHandle appDS; // the application VI's main data space (compared only)
    std::vector<AppMember> members;
};
std::vector<AppProtection> gAppProtections;

bool InMemory(const AppMember& m) {
    QXVIListHold hold;
    int32 guard = 0;
    for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
        if (Names(m, v)) return true;
    return false;
}

// The protections of an application whose VI goes (or went) without making
// it purgeable again: nobody is left to give them back, so they go back to
// the members still in memory other than the application's VI itself.
void GiveBackOfGoneApp(const AppProtection& p) {
    for (const AppMember& m : p.members)
        if (!(m.vi == p.app.vi && m.serial == p.app.serial) && InMemory(m)) SetPurgeability(m.vi, true);
}

// Takes out the latest record that matches, if any (gListsLock held).
template <typename Match> bool TakeAppProtection(Match match, AppProtection* out) {
    for (size_t i = gAppProtections.size(); i-- > 0;) {
        if (!match(gAppProtections[i])) continue;
        *out = std::move(gAppProtections[i]);
        gAppProtections.erase(gAppProtections.begin() + long(i));
        return true;
    }
    return false;
}

void GiveBackAppOfDataSpace(UHandle ds) {
    if (!ds) return;
    // One record per application made resident; bounded by their number.
    for (int32 guard = 0; guard < kMaxVIs; ++guard) {
        AppProtection p;
        {
            std::lock_guard<std::mutex> hold(gListsLock);
            if (!TakeAppProtection([ds](const AppProtection& a) { return a.appDS == ds; }, &p)) return;
        }
        GiveBackOfGoneApp(p);
    }
}
} // namespace

void SetPurgeabilityOfApp(VIRec* vi, bool purgeable) {
    if (!vi) return;
    if (purgeable) {
        // The latest protection of this VI's application; none, nothing was
        // taken here to give back.
        AppProtection p;
        {
            std::lock_guard<std::mutex> hold(gListsLock);
            if (!TakeAppProtection([vi](const AppProtection& a) { return Names(a.app, vi); }, &p)) return;
        }
        for (const AppMember& m : p.members)
            if (InMemory(m)) SetPurgeability(m.vi, true);
        return;
    }
    try {
        // Records of applications whose VI went without giving its
        // protection back (and unseen as it went) give it back now. The
        // list is walked outside the lock: the applications are noted, then
        // each gone one's record taken out (it may have gone meanwhile).
        std::vector<AppMember> apps;
        {
            std::lock_guard<std::mutex> hold(gListsLock);
            for (const AppProtection& a : gAppProtections)
                apps.push_back(a.app);
        }
        for (const AppMember& app : apps) {
            if (InMemory(app)) continue;
            AppProtection gone;
            bool taken;
            {
                std::lock_guard<std::mutex> hold(gListsLock);
                taken = TakeAppProtection(
                    [&app](const AppProtection& a) { return a.app.vi == app.vi && a.app.serial == app.serial; }, &gone);
            }
            if (taken) GiveBackOfGoneApp(gone);
        }
        AppProtection p{{vi, vi->serial}, vi->mainDS, {}};
        if (VIListCount(vi->subVIs) == 0) {
            p.members.push_back(p.app);
        } else {
            for (VIRec* v : Hierarchy(vi))
                if (IsVIInMemory(v)) p.members.push_back({v, v->serial});
        }
        // Protected before the record is listed: a disposal that takes the
        // record out gives back only what was taken.
        for (const AppMember& m : p.members)
            SetPurgeability(m.vi, false);
        bool listed = false;
        {
            std::lock_guard<std::mutex> hold(gListsLock);
            try {
                gAppProtections.push_back(p);
                listed = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!listed) {
            for (const AppMember& m : p.members)
                SetPurgeability(m.vi, true);
            DWarn("SetPurgeabilityOfApp: out of memory");
        }
    } catch (const std::bad_alloc&) {
        DWarn("SetPurgeabilityOfApp: out of memory");
    }
}

MgErr RQXAttachChannel(VIRec* vi, int32 hostChannel, bool keepResident, bool rename) {
    if (!vi || !vi->mainDS) return kRQXErrNoChannel;
    if (keepResident && NoteHeldForHost(vi->mainDS)) SetPurgeabilityOfApp(vi, false);
    RQXChannel* ch = nullptr;
    if (RQXGetChannel(vi->mainDS, &ch) != kMgErrNone || !ch) return kRQXErrNoChannel;
    if (!rename && ch->hostChannel != 0 && ch->hostChannel != hostChannel) {
        DWarn("FinishAttach: chanInfoP->remoteChannelID != remoteChannelID");
        return kRQXErrNoChannel;
    }
    RQXSetHostChannel(vi->mainDS, hostChannel);
    return kMgErrNone;
}

UHandle RQXFindVIByHostChannel(int32 hostChannel) {
    UHandle ds = RQXDataSpaceOfHostChannel(hostChannel);
    return MainDSInMemory(ds) ? ds : nullptr;
}

VIRec* RQXVIOfMainDataSpace(UHandle ds) {
    if (!ds) return nullptr;
    int32 guard = 0;
    QXVIListHold hold;
    for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
        if (v->mainDS == ds) return v;
    return nullptr;
}

void RQXVIIdentity(const VIRec* vi, uInt32* a, uInt32* b) {
    uInt32 w[2] = {0, 0};
    if (vi) std::memcpy(w, vi->id, sizeof w);
    if (a) *a = w[0];
    if (b) *b = w[1];
}

namespace {
// A built application carries its VIs as members of its application file; a
// VI loaded from a library archive is a member of the archive its path's
// folder names. 7 when neither holds it.
MgErr ReadMemberImage(VIRec* vi, UHandle* image) {
    const ConstPStr name = vi->linkerName ? vi->linkerName->text : nullptr;
    if (!name || !name[0]) return kMgErrNotFound;
    if (MCCookie app = AppFile(); app && ArchiveExtractResourceHandle(app, name, image) == kMgErrNone)
        return kMgErrNone;
    if (!(vi->viFlags3 & kVIFlag3InArchive)) return kMgErrNotFound;
    Path folder = FEmptyPath(nullptr);
    if (!folder) return kMgErrMemFull;
    MgErr err = FDirName(vi->path, folder);
    MCCookie arc = 0;
    if (!err) err = OpenArchive(folder, &arc, kFMOpenRead, nullptr, nullptr);
    FDestroyPath(&folder);
    if (err) return err;
    err = ArchiveExtractResourceHandle(arc, name, image);
    CloseArchive(arc);
    return err;
}
} // namespace

MgErr RQXReadVIFileImage(VIRec* vi, UHandle* image) {
    if (!image) return kMgErrArg;
    *image = nullptr;
    if (!vi || !vi->path || !FIsAPath(vi->path)) return kMgErrArg;
    const MgErr member = ReadMemberImage(vi, image);
    if (member == kMgErrNone || (vi->viFlags3 & kVIFlag3InArchive)) return member;
    File f = nullptr;
    MgErr err = FMOpen(&f, vi->path, kFMOpenRead, 0);
    if (err) return err;
    int32 size = 0;
    err = FGetEOF(f, &size);
    UHandle h = nullptr;
    if (!err) {
        h = size >= 0 ? AZNewHandle(size) : nullptr;
        if (!h) err = kMgErrMemFull;
    }
    int32 got = 0;
    if (!err && size > 0) err = FMRead(f, size, &got, *h);
    const MgErr closeErr = FMClose(f);
    if (!err) err = closeErr;
    if (!err && got != size) err = kMgErrEOF;
    if (err) {
        if (h) AZDisposeHandle(h);
        return err;
    }
    *image = h;
    return kMgErrNone;
}

MgErr RQXSendInstrCloseRequest(VIRec* vi) {
    if (!vi || vi->viType == kVITypeProxyCaller || vi->viType == kVITypeProxyCallee || HasCallers(vi))
        return kMgErrNone;
    if (gVIObjSeams.Now().viRefCount(vi) != 0) return kMgErrNone;
    if (!vi->mainDS || !RQXCanSend(vi->mainDS)) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpInstrCloseRequest, vi->mainDS);
    return RQXPostMessage(&m);
}

int32 RQXVIAccessAllowed(VIRec* vi, int32) {
    ViAccessTable t = QxViAccessTable(kQxViServerVIs);
    if (!t || !vi || !vi->linkerName) return 0;
    return QXSViAccessAllowed(t, vi->linkerName->text, vi->path) ? 1 : 0;
}

// ---- Handlers ---------------------------------------------------------------------------------

int32 FinishDownLoad(RTEmbConnection* c, UHandle) {
    const int32 hostChannel = c->HeaderW(2);
    const uInt32 seq = uInt32(c->HeaderW(0));
    if (hostChannel == 0) {
        DWarn("FinishDownLoad: no hostChannelID");
        RQXSendReply(RQXReply{kOpDownLoadAck, seq, kRQXErrNoChannel, 0, nullptr, hostChannel});
        return 1;
    }
    // The record is read from a copy: a library the VI needs may be fetched
    // from the host while it loads, and that answer is read into the
    // connection's read buffer.
    const int32 bodySize = c->TailSize();
    std::vector<uChar> body;
    if (bodySize > 0 && c->Tail()) body.assign(c->Tail(), c->Tail() + bodySize);
    RQXDownloadRecord r;
    MgErr err = RQXParseDownloadRecord(body.data(), int32(body.size()), &r);
    if (err) {
        DWarn("FinishDownLoad: invalid download record (%ld bytes)", long(bodySize));
        RQXSendReply(RQXReply{kOpDownLoadAck, seq, err, 0, nullptr, hostChannel});
        return 1;
    }
    VIRec* vi = nullptr;
    bool loaded = false;
    if (r.loadAnyway != 1) {
        DPrintf("VI downloaded: %p", r.name);
        vi = FindVIOnList(r.name);
        if (vi) {
            DPrintf("%p is already in memory", r.name);
            uInt32 a, b;
            RQXVIIdentity(vi, &a, &b);
            if (a != r.idA || b != r.idB) {
                RQXSendReply(RQXReply{kOpDownLoadAck, seq, kErrIdentity, 0, nullptr, hostChannel});
                return 1;
            }
            // The VI keeps its channel; a second download under another
            // host channel only renames it (unlike an attach, which refuses).
            err = RQXAttachChannel(vi, hostChannel, true, true);
            if (!err) {
                ApplySettings(vi, r, false);
                RQXChartTable().AddVI(vi);
            }
        }
    }
    if (!vi) {
        vi = LoadFromImage(r, &err);
        loaded = vi != nullptr;
    }
    if (loaded) {
        if (GetVIEState(vi) == kVIStateBad) {
            TryDisposeVI(vi, 0, true);
            if (!IsVIInMemory(vi)) PurgeUnusedVIs(false);
            RQXSendReply(RQXReply{kOpDownLoadAck, seq, kErrBadVI, 0, nullptr, hostChannel});
            return 1;
        }
        err = RQXAttachChannel(vi, hostChannel, r.signalHostChannel == 0);
        if (!err) {
            std::memcpy(vi->id, &r.idA, 4);
            std::memcpy(vi->id + 4, &r.idB, 4);
            ApplySettings(vi, r, true);
            RQXChannel* ch = nullptr;
            if (RQXGetChannel(vi->mainDS, &ch) == kMgErrNone && ch) ch->panelTarget = r.panelTarget;
            if (vi->viType == kVITypeVI || vi->viType == kVITypeLinked4) RQXChartTable().AddVI(vi);
            if (RQXEnsureUpdateQueue(DSHeader(vi->mainDS)) != kMgErrNone) err = kRQXErrNoChannel;
            if (!err && (r.flags & kRQXDlDebugDataA) && (r.flags & kRQXDlDebugDataB)) err = CopyDebugData(vi, r);
            if (!err && r.signalHostChannel != 0) {
                UHandle signal = RQXFindVIByHostChannel(r.signalHostChannel);
                if (!signal) {
                    DWarn("FinishDownLoad: invalid signalDSH");
                    err = kRQXErrNoChannel;
                } else {
                    err = RQXHookDownloadedProbe(vi->mainDS, signal, r.probeIndex, r.probeData, r.blocks[1].bytes,
                                                 r.blocks[1].size, r.loadAnyway);
                }
            }
            if (!err && r.blocks[4].size > 0) {
                // An allowed access record goes to the VI registration
                // object; another is dropped.
                if (RQXVIAccessAllowed(vi, 0))
                    err = RQXVIRegistrationAdd(vi, r.blocks[4].bytes, r.blocks[4].size);
                else
                    DPrintf("FinishDownLoad: VI access record not allowed for %p", r.name);
            }
        }
    }
    UHandle ds = vi && !err ? vi->mainDS : nullptr;
    if (!ds) DWarn("FinishDownLoad: dsH == NULL");
    RQXSendReply(RQXReply{kOpDownLoadAck, seq, err, 0, ds, hostChannel});
    // The connection may have gone while a library was fetched for the VI.
    if (!err && vi && RQXCurrentConnection() == c) AttachHostObserver(c, vi, kFPStatusHome);
    return 1;
}

int32 FinishAttach(RTEmbConnection* c, UHandle) {
    const int32 hostChannel = c->HeaderW(2);
    const uChar* name = c->Tail();
    if (!RQXBodyIsName(c)) {
        DWarn("FinishAttach: invalid message length");
        Ack(c, nullptr, kOpAttachAck, kRQXErrBadLength);
        return 1;
    }
    DPrintf("VI %p: attaching, remote channelID = 0x%lx", name, long(hostChannel));
    VIRec* vi = FindVIOnList(name);
    if (!vi || !vi->mainDS) {
        DPrintf("VI %p: not in memory", name);
        Ack(c, nullptr, kOpAttachAck, kRQXErrVINotInMemory);
        return 1;
    }
    MgErr err = RQXAttachChannel(vi, hostChannel, false);
    if (!err) {
        RQXChartTable().AddVI(vi);
        FPObserver* old = FindPrimaryFPObserver(vi);
        AttachHostObserver(c, vi, old ? old->status : kFPStatusHome);
        SendPrimaryObserverStatus(vi);
    }
    Ack(c, err ? nullptr : vi->mainDS, kOpAttachAck, err);
    return 1;
}

int32 DoCloseInstrument(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = RQXVIOfMainDataSpace(ds);
    if (!vi) {
        if (ds && KnownDS(ds)) {
            QXDataSpaceHeader* h = DSHeader(ds);
            VIRec* owner = h ? DSVI(h) : nullptr;
            if (owner && IsVIInMemory(owner)) TryDisposeVI(owner, 0, false);
        }
    } else {
        uChar name[256];
        std::memcpy(name, RQXVIName(vi), 256);
        const std::string text = NameText(name);
        // The VI's remote-panel clients are let go with it.
        FPPDisconnectAllClients(vi);
        ReleaseForClose(vi);
        ReleaseVIRefsOf(vi);
        RQXForgetObjectRefsOfVI(vi);
        RQXForgetObjectRefsOfDataSpace(vi->mainDS);
        RQXChartTable().RemoveVI(vi);
        const bool hadCallers = HasCallers(vi);
        CloseOneVI(c, vi);
        if (hadCallers)
            DPrintf("DoCloseInstrument: VI %s has callers on test set", text.c_str());
        else
            DPrintf("Closed %s\\n", text.c_str());
        if (FindVIOnList(name)) DPrintf("DoCloseInstrument: VI %s failed CloseInstrument", text.c_str());
    }
    if (c->WriteQueue().mReserved & 1) RQXSendHierInfo();
    return 1;
}

int32 DoSetVIEdit(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = RQXVIOfMainDataSpace(ds);
    if (!vi) vi = RQXVIOfMainDataSpace(RQXFindVIByHostChannel(c->HeaderW(2)));
    if (!vi) {
        Ack(c, nullptr, kOpCloseAppAck, kRQXErrVINotInMemory);
        return 1;
    }
    uChar name[256];
    std::memcpy(name, RQXVIName(vi), 256);
    std::vector<VIRec*> marked = MarkedForEdit(vi);
    for (VIRec* v : marked) {
        FPPDisconnectAllClients(v);
        ReleaseForClose(v);
        ReleaseVIRefsOf(v);
        RQXForgetObjectRefsOfVI(v);
        RQXForgetObjectRefsOfDataSpace(v->mainDS);
        RQXChartTable().RemoveVI(v);
    }
    // Each round disposes at least one VI without callers; the rounds are
    // bounded by the number of marked VIs.
    for (size_t round = 0; round <= marked.size(); ++round) {
        bool closed = false;
        for (VIRec* v : marked) {
            if (!IsVIInMemory(v) || HasCallers(v)) continue;
            if (CloseOneVI(c, v)) {
                closed = true;
                break;
            }
        }
        if (!closed) break;
    }
    Ack(c, nullptr, kOpCloseAppAck, FindVIOnList(name) ? MgErr(kRQXErrVIState) : MgErr(kMgErrNone));
    return 1;
}

// kOpReleaseAppRes: the host replaces the built application; its file is
// closed and forgotten. No answer.
int32 RQXReleaseAppRes(RTEmbConnection*, UHandle) {
    CloseAppFile();
    return 1;
}

// A downloaded subroutine library: kind 0 carries the code and its link
// information as two blocks; other kinds a resource-file image holding the
// library's resources. 25 when it cannot be prepared or linked.
MgErr PrepDownloadedLibrary(const RQXLibraryRecord& r) {
    ExtCodeHeader* header = nullptr;
    int32 size = 0, status = 0;
    MgErr err;
    if (r.kind == 0) {
        // An empty link block: the library stands alone under its name.
        err = PrepSubroutineLibrary(r.name, r.image, r.imageSize, r.linksSize > 0 ? r.links : nullptr, r.linksSize,
                                    nullptr, &header, &size, &status);
    } else {
        UHandle image = r.imageSize > 0 ? AZNewHandle(r.imageSize) : nullptr;
        if (!image) return r.imageSize > 0 ? kMgErrMemFull : kErrLibrary;
        std::memcpy(*image, r.image, size_t(r.imageSize));
        MCCookie rf = 0;
        err = ROpenFileFDOrMem(nullptr, kFMOpenRead, &rf, nullptr, nullptr, image, ZoneHandle::kAZ);
        if (err) {
            AZDisposeHandle(image);
            DPrintf("ROpenFileRefnum: err = %ld", long(err));
            return kErrLibrary;
        }
        err = LoadSubroutineLibrary(&rf, nullptr, r.name, &header, &size, &status, 0);
        if (rf) RCloseFile(rf);
    }
    if (err || !header || (status != kLinkLoadBySearch && status != kLinkLoadAtPath)) {
        DPrintf("FinishDownLoadQXSB: library \"%p\" not prepared: err = %ld, link = %ld", r.name, long(err),
                long(status));
        return kErrLibrary;
    }
    return kMgErrNone;
}

int32 FinishDownLoadQXSB(RTEmbConnection* c, UHandle) {
    RQXLibraryRecord r;
    MgErr err = RQXParseLibraryRecord(c->Tail(), c->TailSize(), &r);
    if (!err && r.marker == 0) {
        DWarn("FinishDownLoadQXSB: no hostChannelID");
        err = kRQXErrBadLength;
    }
    if (!err) {
        if (FindLinkInfo(r.name, FourCC("QXSB"), nullptr))
            DPrintf("QXSB \"%p\" already exists", r.name);
        else
            err = PrepDownloadedLibrary(r);
    }
    Ack(c, nullptr, kOpDownLoadedQXSBAck, err);
    return 1;
}

int32 BuildAppFileImage(RTEmbConnection* c, UHandle) {
    const uChar* body = c->Tail();
    const int32 size = c->TailSize();
    MgErr err = kRQXErrGeneric;
    Path rel = nullptr, file = nullptr;
    int32 launch = 0;
    int32 pathSize = -1;
    if (body && size >= 1) {
        launch = body[0] != 0;
        pathSize = UnflattenBounded(body + 1, size - 1, &rel);
    }
    if (rel && RQXCheckBuildFilePath(rel) == kMgErrNone) {
        file = AppFolder();
        err = file ? MgErr(kMgErrNone) : MgErr(kRQXErrGeneric);
        const uChar* p = reinterpret_cast<const uChar*>(*rel);
        int16 count;
        std::memcpy(&count, p + 2, 2);
        int32 at = 4;
        for (int32 i = 0; i < count && !err; ++i) {
            err = FAppendName(file, p + at);
            at += 1 + p[at];
            if (!err && i + 1 < count && FExists(file) != 2) err = FNewDir(file, 0777);
        }
        if (!err) {
            File f = nullptr;
            err = FCreateAlways(&f, file, 0666, kFMOpenWrite, 0, nullptr);
            if (!err) {
                const int32 n = size - 1 - pathSize;
                int32 wrote = 0;
                if (n > 0) err = FMWrite(f, n, &wrote, body + 1 + pathSize);
                const MgErr ce = FMClose(f);
                if (!err) err = ce;
                if (err) FRemove(file);
            }
        }
        if (!err) {
            std::string key = PrefTokenName(243);
            if (!key.empty() && key != "token243") CfgWrite(kCfgBool, key.c_str(), &launch);
        }
    } else if (rel) {
        DWarn("BuildAppFileImage: refused path outside the application folder");
    }
    if (rel) FDestroyPath(&rel);
    if (file) FDestroyPath(&file);
    Ack(c, nullptr, kOpCopyBuildAppFileAck, err);
    return 1;
}

// ---- Install ----------------------------------------------------------------------------------

void RQXVIHostInit() {
    if (gInstalled.load()) return;
    gInstalled.store(true);
    gAnswers.store(true);
    RQXSetPartActive(RQXPart::kVIHost, true);
    RQXExecHostInit();
    RQXPanelHostInit();
    RQXAttrsInit();
}

void RQXVIHostShutdown() {
    if (!gInstalled.load()) return;
    gInstalled.store(false);
    RQXAttrsShutdown();
    RQXPanelHostShutdown();
    RQXExecHostShutdown();
    ForgetAllRegistrations();
    {
        std::lock_guard<std::mutex> hold(gListsLock);
        gHeldForHost.clear();
    }
    RQXSetPartActive(RQXPart::kVIHost, false);
    gAnswers.store(false);
}

UHandle RQXVIResolveChannel(uInt32 channelId) {
    return gAnswers.load() ? ResolveChannel(channelId) : nullptr;
}

uInt32 RQXVIChannelIdOf(UHandle dataSpace) {
    return gAnswers.load() ? RQXChannelIdOf(dataSpace) : 0;
}

int32 RQXVIHostChannelOf(UHandle dataSpace) {
    return gAnswers.load() ? RQXHostChannelOf(dataSpace) : 0;
}

bool RQXVIMainDataSpaceInMemory(UHandle dataSpace) {
    return gAnswers.load() && MainDSInMemory(dataSpace);
}

bool RQXVIKnownDataSpace(UHandle dataSpace) {
    return gAnswers.load() && KnownDS(dataSpace);
}

int32 RQXVICount() {
    return gAnswers.load() ? CountVIs() : 0;
}

MgErr RQXVIConnectionClosing(RTEmbConnection* conn) {
    return gAnswers.load() ? ConnectionClosing(conn) : kMgErrNone;
}
