// Dynamic event registration: registration refnums (a cookie of the
// registration jar per DS-handle record shared with compiled code), their
// queues, the (re-)registration of their entries and their observers.
// Refnums of panel-side events are resolved (VI references through the VI
// Server, -1 as the VI whose code calls, object references) and refused:
// this target registers no VI or panel-object events. The VI behind a
// reference is read only while the VI Server holds the reference.
//
// Calls the event oracle and the typed-data copies. RegRefnumUpdate holds
// the oracle's registration lock for its whole walk; the nested Register and
// Unregister calls on this thread do not take it again, while every other
// thread still waits for it. The private copies an update takes are
// remembered per record (gCopies, under gCopiesLock, held alone) so that
// dispose frees exactly what was copied, never compiled code's own values.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxdata/omgeneric.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/genrefnumseams.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/vi/viobj.h"

extern MCCookieJar gRegJar;

namespace {

enum : uInt32 { kOwnType = 1, kOwnValue = 2, kOwnUpType = 4, kOwnUpValue = 8 };
std::mutex gCopiesLock;
std::map<UHandle, std::vector<uInt32>> gCopies; // per record: ownership bits per entry

uInt32& Owned(UHandle h, int32 count, int32 i) {
    auto& v = gCopies[h];
    if (v.size() < size_t(count)) v.resize(size_t(count), 0);
    return v[size_t(i)];
}

const TD* AsTD(int32 w) {
    return reinterpret_cast<const TD*>(uintptr_t(uInt32(w)));
}
void* AsPtr(int32 w) {
    return reinterpret_cast<void*>(uintptr_t(uInt32(w)));
}
int32 AsWord(const void* p) {
    return int32(uInt32(uintptr_t(p)));
}

TD* CopyType(const TD* td) {
    int32 size = TDSize(td) & ~1;
    if (size < 4) return nullptr;
    auto* c = reinterpret_cast<TD*>(DSNewPtr(size));
    if (c) std::memcpy(c, td, size_t(size));
    return c;
}

void* CopyValue(const TD* td, const void* v) {
    int32 size = DataSize(td);
    void* b = DSNewPClr(size > 0 ? size : 1);
    if (b && size > 0 && CopyData(td, v, b)) {
        DeflateValue(td, b);
        DSDisposePtr(reinterpret_cast<UPtr>(b));
        return nullptr;
    }
    return b;
}

void FreeValue(const TD* td, void* v) {
    if (!v) return;
    if (td) DeflateValue(td, v);
    DSDisposePtr(reinterpret_cast<UPtr>(v));
}

bool ValidRecordHandle(UHandle h) {
    if (!h || DSCheckHandle(h) || !*h) return false;
    int32 size = DSGetHandleSize(h);
    if (size < kRegHeaderBytes) return false;
    int32 count = RegRec(h)->count;
    return count >= 0 && count <= (size - kRegHeaderBytes) / kRegEntryBytes;
}

std::atomic<bool> gFPSwitch{false};

// Refused unless the front-panel switch is on and the VI is idle; even then
// this target has no panel-side registrations.
MgErr PanelSideRefusal(const VIRec* vi, bool reg) {
    if (gFPSwitch.load() && reg && vi && (QXEState(vi) & 0x0E) == 0) {
        DPrintf("Dynamic event register on idle VI failed");
        return 1027;
    }
    return 53;
}

// The refusal of a VI's panel-side events (kind 2): 1001 when the VI has
// no panel. arg: the registration's reg (bool).
MgErr VIRefusal(VIRec* vi, bool, void* arg) {
    return vi->fpHeap ? PanelSideRefusal(vi, *static_cast<const bool*>(arg)) : 1001;
}

// The refusal of a panel object's events (kind 4): 1001 unless it sits on a
// panel and the front-panel switch is on.
MgErr ObjectRefusal(VIRec* vi, bool onPanel, void* arg) {
    if (!onPanel || !gFPSwitch.load()) return 1001;
    return PanelSideRefusal(vi, *static_cast<const bool*>(arg));
}

// The refnum of an event of source 0 tested by its registration kind: 1
// the application (-1 only), 2 a VI (-1 the VI whose code is calling, else
// a VI Server reference), 4 a panel object. The VI of a reference is read
// while the VI Server holds the reference: a release or the VI's disposal
// on another thread waits for the reads.
MgErr CheckPanelRefnum(int32 kind, int32 refnum, bool reg) {
    switch (kind) {
    case 1:
        return refnum == -1 ? 0 : 1025;
    case 2: {
        if (refnum != -1) return gExecVIServerSeams.Now().withVIOfRef(refnum, false, &VIRefusal, &reg);
        ExecContext* c = CurExecContext();
        VIRec* vi = c && c->current && c->current->ds ? DSVI(c->current->ds) : nullptr;
        return vi ? VIRefusal(vi, false, &reg) : 1026;
    }
    case 4:
        return gExecVIServerSeams.Now().withVIOfRef(refnum, true, &ObjectRefusal, &reg);
    default:
        return 0;
    }
}

int32 RegisterOne(int32 queue, int32 source, int32 type, int32 kind, int32 options, int32 refnum, bool reg,
                  int32 callbackVI, int32 cbArg1, int32 cbArg2) {
    if (source == 0) {
        if (MgErr err = CheckPanelRefnum(kind, refnum, reg)) {
            if (err == 1001 || err == 1025 || err == 1026 || err == 1055) DPrintf("DynEventRegister err=%d", int(err));
            return err;
        }
    }
    EventOracle& o = TheEventOracle();
    if (!reg) {
        o.Unregister(queue, source, type, kind, nullptr, nullptr, refnum);
        return 0;
    }
    if ((options & 2) && !callbackVI) return 1026;
    return o.Register(queue, source, type, kind, options & 1, nullptr, nullptr, refnum, AsPtr(callbackVI), cbArg1,
                      cbArg2);
}

} // namespace

void DynRegSetFrontPanelSwitch(bool on) {
    gFPSwitch.store(on);
}
bool DynRegFrontPanelSwitch() {
    return gFPSwitch.load();
}

UHandle RegRecordOf(int32 refnum) {
    if (!gRegJar || refnum == 0) return nullptr;
    UHandle h = nullptr;
    if (MCGetCookieInfo(gRegJar, MCCookie(refnum), &h)) return nullptr;
    return h;
}

bool IsRegRefnum(int32 refnum) {
    return RegRecordOf(refnum) != nullptr;
}

int32 RegRefnumCleanupProc(int32 refnum) {
    RegRefnumDispose(refnum, 1);
    return 0;
}

int32 DynEventRegister(int32 queue, int32 source, int32 type, int32 kind, int32 options, const TD* valueType,
                       int32 value, bool reg, int32 callbackVI, int32 cbArg1, int32 cbArg2, int32 extra) {
    (void)extra;
    if (!valueType) return RegisterOne(queue, source, type, kind, options, value, reg, callbackVI, cbArg1, cbArg2);
    const uChar* data = static_cast<const uChar*>(AsPtr(value));
    switch (TDCode(valueType)) {
    case 0x40: { // array of refnums
        if (TDArrayDims(valueType) != 1) {
            DWarn("bad event reg array dims");
            return 1;
        }
        const TD* elt = TDArrayElt(valueType);
        int32 eltSize = DataSize(elt);
        UHandle arr = nullptr;
        if (data) std::memcpy(&arr, data, sizeof arr);
        if (!arr || !*arr) return 0;
        int32 n = *reinterpret_cast<int32*>(*arr);
        MgErr first = 0;
        for (int32 i = 0; i < n; ++i) {
            const uChar* e = reinterpret_cast<const uChar*>(*arr) + 4 + i * eltSize;
            MgErr err = DynEventRegister(queue, source, type, kind, options, elt, AsWord(e), reg, callbackVI, cbArg1,
                                         cbArg2, extra);
            if (err && !first) first = err;
        }
        return first;
    }
    case 0x50: { // cluster of refnums
        MgErr first = 0;
        if (!data) return 1;
        int32 n = TDEltCount(valueType);
        const TD* elt = TDClusterFirstElt(valueType);
        int32 off = 0; // data is packed
        for (int32 i = 0; i < n; ++i, elt = TDNextElt(elt)) {
            const uChar* e = data + off;
            off += DataSize(elt);
            MgErr err = DynEventRegister(queue, source, type, kind, options, elt, AsWord(e), reg, callbackVI, cbArg1,
                                         cbArg2, extra);
            if (err && !first) first = err;
        }
        return first;
    }
    case 0x70: {
        int32 refnum = 0;
        if (data) std::memcpy(&refnum, data, 4);
        return RegisterOne(queue, source, type, kind, options, refnum, reg, callbackVI, cbArg1, cbArg2);
    }
    default:
        DWarn("bad event reginfo");
        return 1;
    }
}

extern "C" {

QX_CALLBACK UHandle RegRefnumObtain(int32 count, int32 owner, int32* refnum) noexcept {
    if (!refnum || !gRegJar) return nullptr;
    if (*refnum) {
        UHandle h = RegRecordOf(*refnum);
        if (h) return RegRec(h)->count == count ? h : nullptr;
        *refnum = 0;
    }
    // count × 48 + 12 must be a size: a negative or overflowing count is refused.
    if (count < 0 || count > (0x7FFFFFFF - kRegHeaderBytes) / kRegEntryBytes) return nullptr;
    int32 queue = 0;
    if (TheEventOracle().CreateQueueObject(&queue, 0, owner)) return nullptr;
    UHandle h = DSNewHClr(count * kRegEntryBytes + kRegHeaderBytes);
    if (!h) {
        TheEventOracle().DestroyQueueObject(queue, true);
        return nullptr;
    }
    MCCookie c = MCNewCookie(gRegJar, &h);
    if (!c) {
        DSDisposeHandle(h);
        TheEventOracle().DestroyQueueObject(queue, true);
        return nullptr;
    }
    QXRegRecord* r = RegRec(h);
    r->queue = queue;
    r->owner = owner;
    r->count = count;
    if (EventInVICode()) RTSetCleanupProc(&RegRefnumCleanupProc, int32(c), kCleanTopEnd);
    *refnum = int32(c);
    return h;
}

QX_CALLBACK MgErr RegRefnumUpdate(UHandle record, int32 reg) noexcept {
    if (!ValidRecordHandle(record) || !TheEventOracle().Queue(RegRec(record)->queue)) return kEvErrBadRegistration;
    EventOracle& o = TheEventOracle();
    bool take = !o.RegistrationsHeldByMe();
    if (take) o.LockRegistrations();
    MgErr result = 0;
    QXRegRecord* r = RegRec(record);
    for (int32 i = 0; i < r->count && !result; ++i) {
        QXRegEntry& e = r->entries[i];
        bool handled = false;
        if (e.pending) {
            if (!e.refType && e.pending == e.value) continue;
            DynEventRegister(r->queue, e.source, e.eventType, e.kind, e.options, AsTD(e.refType), e.pending, false,
                             e.callbackVI, 0, e.upValue, e.extra);
            if (e.refType && e.pending != e.value) {
                std::lock_guard<std::mutex> g(gCopiesLock);
                uInt32& own = Owned(record, r->count, i);
                if (own & kOwnValue) {
                    FreeValue(AsTD(e.refType), AsPtr(e.pending));
                    own &= ~kOwnValue;
                }
                e.pending = 0;
            }
            handled = true;
        }
        if (reg) {
            std::lock_guard<std::mutex> g(gCopiesLock);
            uInt32& own = Owned(record, r->count, i);
            if (e.refType && !e.pending) {
                if (!handled && !(own & kOwnType)) {
                    TD* c = CopyType(AsTD(e.refType));
                    if (!c) {
                        result = 2;
                        break;
                    }
                    e.refType = AsWord(c);
                    own |= kOwnType;
                }
                if (!e.value) {
                    result = 2;
                    break;
                }
                if (!(own & kOwnValue)) {
                    void* v = CopyValue(AsTD(e.refType), AsPtr(e.value));
                    if (!v) {
                        result = 2;
                        break;
                    }
                    e.value = AsWord(v);
                    own |= kOwnValue;
                }
            }
            if (e.upType && !e.upNoCopy && !(own & kOwnUpType)) {
                TD* c = CopyType(AsTD(e.upType));
                if (!c || !e.upValue) {
                    if (c) DSDisposePtr(reinterpret_cast<UPtr>(c));
                    result = 2;
                    break;
                }
                void* v = CopyValue(c, AsPtr(e.upValue));
                if (!v) {
                    DSDisposePtr(reinterpret_cast<UPtr>(c));
                    result = 2;
                    break;
                }
                e.upType = AsWord(c);
                e.upValue = AsWord(v);
                own |= kOwnUpType | kOwnUpValue;
            }
        }
        if (e.value) {
            MgErr err = DynEventRegister(r->queue, e.source, e.eventType, e.kind, e.options, AsTD(e.refType), e.value,
                                         reg != 0, e.callbackVI, 0, e.upValue, e.extra);
            if (reg && err) result = err;
        }
    }
    if (take) o.UnlockRegistrations();
    return result;
}

QX_CALLBACK void RegRefnumObserve(int32 count, const int32* newRefnums, int32* currentRefnums,
                                  Occurrence occurrence) noexcept {
    if (!newRefnums || !currentRefnums) return;
    EventOracle& o = TheEventOracle();
    for (int32 i = 0; i < count; ++i) {
        if (newRefnums[i] == currentRefnums[i]) continue;
        if (UHandle cur = RegRecordOf(currentRefnums[i])) o.Unobserve(RegRec(cur)->queue, occurrence);
        UHandle nw = RegRecordOf(newRefnums[i]);
        if (nw) o.Observe(RegRec(nw)->queue, occurrence);
        currentRefnums[i] = nw ? newRefnums[i] : 0;
    }
}

QX_CALLBACK void RegRefnumDispose(int32 refnum, int32 force) noexcept {
    if (!gRegJar) return;
    UHandle h = RegRecordOf(refnum);
    MCDisposeCookie(gRegJar, MCCookie(refnum), nullptr);
    if (!h) return;
    QXRegRecord* r = RegRec(h);
    if (ValidRecordHandle(h)) {
        RegRefnumUpdate(h, 0);
        TheEventOracle().DestroyQueueObject(r->queue, force != 0);
        std::vector<uInt32> own;
        {
            std::lock_guard<std::mutex> g(gCopiesLock);
            auto it = gCopies.find(h);
            if (it != gCopies.end()) {
                own = std::move(it->second);
                gCopies.erase(it);
            }
        }
        for (int32 i = 0; i < r->count; ++i) {
            QXRegEntry& e = r->entries[i];
            uInt32 bits = size_t(i) < own.size() ? own[size_t(i)] : 0;
            if (IsGenericClassOMIdKind(e.source & 0xFFFF) && e.value) {
                const void* rec[2] = {AsPtr(e.value), AsPtr(e.eventType)};
                gGenRefnumSeams.Now().query(rec, nullptr);
            }
            if (bits & kOwnValue) FreeValue(AsTD(e.refType), AsPtr(e.value));
            if (bits & kOwnType) DSDisposePtr(static_cast<UPtr>(AsPtr(e.refType)));
            if (bits & kOwnUpValue) FreeValue(AsTD(e.upType), AsPtr(e.upValue));
            if (bits & kOwnUpType) DSDisposePtr(static_cast<UPtr>(AsPtr(e.upType)));
            if (e.extra) DSDisposePtr(static_cast<UPtr>(AsPtr(e.extra)));
        }
    }
    DSDisposeHandle(h);
}

} // extern "C"
