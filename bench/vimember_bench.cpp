// VI members and call by reference against their static forms: the
// bookkeeping of a call through a VI reference (623, 624, the add inline,
// 625) against the same add with the callee's parameter table filled as a
// static subVI call does it (cbr_bench times the whole call, the subVI run
// on both sides); a 10-entry property get vector through the property
// node's procedure (what the main thread runs for the node: the request,
// the hold on the reference, the members) against reading the same fields
// of the VI directly. "ratio" is our time
// over the baseline's. The direct read does less than a property node
// must (no reference to check, no entries to dispatch), so the vector has a
// second baseline doing the same work in the plainest code:
// "ratio_same_work" is our time over a refnum table look-up with its
// validity check, then a switch on each entry's id writing the value
// through the entry's pointer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/serve_main.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/viprops.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

// {size, code, flags} of an int32 named x, y or sum; the pane around three of them.
const uChar kPane[] = {34, 0, 0xF0, 0,    3, 0,   0,   0,  0, 0, 0, 0, 0, 0, // function type, 3 terminals
                       6,  0, 0x03, 0x40, 1, 'x',                            // x
                       6,  0, 0x03, 0x40, 1, 'y',                            // y
                       8,  0, 0x03, 0x40, 3, 's', 'u', 'm'};                 // sum

VIRec* Start(const char* name, bool reentrant) {
    MemInit();
    ThInit();
    qxbench::LeaveSingleThreaded();
    WEventQueueInit(1);
    VIObjInit();
    VIServerInit(true);
    VIMembersInstall(true);
    uChar p[64];
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(p, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->viFlags = reentrant ? kVIFlagReentrant : 0;
    vi->eState = kVIStateIdle;
    vi->priority = 2;
    vi->connPane = AZNewHandle(int32(sizeof kPane));
    std::memcpy(*vi->connPane, kPane, sizeof kPane);
    NewVIDataSpace(vi, nullptr, 16, false);
    // A reentrant VI's main data space is public, as the loader leaves it:
    // calls run in the execution system's clones of it.
    if (reentrant) DataSpacePublic(vi->mainDS);
    InsertVIInList(vi);
    return vi;
}

void Stop(VIRec* vi) {
    DisposeVIRefList(vi);
    VIMembersInstall(false);
    qxbench::ServeMain(100000);
    VIServerInit(false);
    VIObjUninit();
    WEventQueueInit(0);
}

struct Table3 {
    alignas(4) uChar bytes[CBRTableBytes(3)] = {};
    ParamTable* get() { return reinterpret_cast<ParamTable*>(bytes); }
};

void Add(ParamTable* t) {
    int32 x = 0, y = 0;
    std::memcpy(&x, t->entries[0].data, 4);
    std::memcpy(&y, t->entries[1].data, 4);
    const int32 sum = x + y;
    std::memcpy(t->entries[2].data, &sum, 4);
}

void BM_CallByRefBookkeeping(benchmark::State& state) {
    VIRec* adder = Start("adder.vi", true);
    static const uChar kName[] = "\x08"
                                 "adder.vi";
    int32 r = 0;
    OpenVIRefByName(kThisAppRefnum, kName, nullptr, kVIRefOptLocal | kVIRefOptReentrant | kVIRefFlagClone, nullptr, &r,
                    nullptr, nullptr);
    UHandle clone = nullptr;
    VIRefBeginNativeCall(r, &clone);
    VIRefFinishNativeCall(r);
    int32 cx = 0, cy = 0, csum = 0;
    Table3 callee, buf, direct;
    for (Table3* t : {&callee, &direct}) {
        t->get()->sig = kParamTableSig;
        t->get()->count = 3;
        t->get()->entries[0] = {&cx, 0};
        t->get()->entries[1] = {&cy, 0};
        t->get()->entries[2] = {&csum, 0};
    }
    const int kCalls = 2048;
    int32 x = 1, y = 2, sum = 0;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) {
                UHandle ds = nullptr;
                VIRefBeginNativeCall(r, &ds);
                CBRPrepareCall(r, ds, DSHeader(adder->mainDS), buf.get(), callee.get());
                buf.get()->entries[0].data = &x;
                buf.get()->entries[1].data = &y;
                buf.get()->entries[2].data = &sum;
                Add(buf.get());
                VIRefFinishNativeCall(r);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) {
                std::memcpy(buf.bytes, direct.bytes, sizeof buf.bytes);
                buf.get()->entries[0].data = &x;
                buf.get()->entries[1].data = &y;
                buf.get()->entries[2].data = &sum;
                benchmark::ClobberMemory();
                Add(buf.get());
            }
        });
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_call"] = ours * 1e9 / (double(state.iterations()) * kCalls);
    ReleaseVIRef(r);
    Stop(adder);
}

// A plain reference table for the same-work baseline: the slot a refnum
// names, which must carry that refnum.
struct PlainRef {
    int32 refnum = 0;
    int32 reservation = 0;
    const VIRec* vi = nullptr;
};

void PutI32(void* data, int32 v) {
    std::memcpy(data, &v, 4);
}

void PutBool(void* data, bool v) {
    const uChar b = v ? 1 : 0;
    std::memcpy(data, &b, 1);
}

// The entries of a get vector answered by a switch on each id; false on a
// refnum the table does not hold or an id it does not know.
bool PlainGetVector(const PlainRef* table, int32 refnum, QXAttrEntry* vec, int32 count) {
    const PlainRef& ref = table[uInt32(refnum) & 63];
    if (ref.refnum != refnum || !ref.vi) return false;
    const VIRec* vi = ref.vi;
    for (int32 i = 0; i < count; ++i) {
        QXAttrEntry& e = vec[i];
        switch (e.id) {
        case 526:
            PutI32(e.data, vi->priority + 1);
            break;
        case 557:
            PutI32(e.data, int32(vi->eState & 0xF));
            break;
        case 562:
            PutI32(e.data, vi->viType == kVITypeVI ? 1 : 0);
            break;
        case 504:
            PutI32(e.data, ref.reservation);
            break;
        case 554:
            PutI32(e.data, ref.refnum);
            break;
        case 508:
            PutBool(e.data, (vi->windowFlags & 0x80) == 0);
            break;
        case 510:
            PutBool(e.data, (vi->windowFlags & 0x40) != 0);
            break;
        case 522:
            PutBool(e.data, (vi->viFlags & 0x8000) != 0);
            break;
        case 525:
            PutBool(e.data, (vi->viFlags & 0x20) != 0);
            break;
        case 518:
            PutBool(e.data, (vi->execFlags & 0x200) != 0);
            break;
        default:
            return false;
        }
    }
    return true;
}

void BM_PropertyGetVector10(benchmark::State& state) {
    VIRec* vi = Start("props.vi", false);
    static const uChar kName[] = "\x08"
                                 "props.vi";
    int32 r = 0;
    OpenVIRefByName(kThisAppRefnum, kName, nullptr, kVIRefOptLocal, nullptr, &r, nullptr, nullptr);
    int32 ints[5] = {};
    uChar bools[5] = {};
    const int32 intIds[5] = {526, 557, 562, 504, 554};
    const int32 boolIds[5] = {508, 510, 522, 525, 518};
    QXAttrEntry vec[10];
    for (int i = 0; i < 5; ++i) {
        vec[i] = {1, intIds[i], nullptr, 0, &ints[i]};
        vec[5 + i] = {1, boolIds[i], nullptr, 0, &bools[i]};
    }
    const int kVectors = 256;
    std::vector<PlainRef> plain(64);
    plain[uInt32(r) & 63] = {r, 0, vi};
    double ours = 0, base = 0, same = 0;
    MgErr failed = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kVectors; ++i) {
                AttrNodeRequest req{};
                req.classId = kNodeClassVI;
                req.refnum = r;
                req.count = 10;
                req.vec = vec;
                failed |= AttrNodeProc(&req.hdr);
                benchmark::DoNotOptimize(req);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kVectors; ++i) {
                benchmark::ClobberMemory();
                ints[0] = vi->priority + 1;
                ints[1] = int32(vi->eState & 0xF);
                ints[2] = vi->viType == kVITypeVI ? 1 : 0;
                ints[3] = 0;
                ints[4] = r;
                bools[0] = (vi->windowFlags & 0x80) == 0;
                bools[1] = (vi->windowFlags & 0x40) != 0;
                bools[2] = (vi->viFlags & 0x8000) != 0;
                bools[3] = (vi->viFlags & 0x20) != 0;
                bools[4] = (vi->execFlags & 0x200) != 0;
                benchmark::DoNotOptimize(ints);
                benchmark::DoNotOptimize(bools);
            }
        });
        same += qxbench::Seconds([&] {
            for (int i = 0; i < kVectors; ++i) {
                int32 refnum = r;
                benchmark::DoNotOptimize(refnum);
                failed |= PlainGetVector(plain.data(), refnum, vec, 10) ? 0 : 1;
                benchmark::ClobberMemory();
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ratio_same_work"] = qxbench::Ratio(ours, same);
    state.counters["ns_per_vector"] = ours * 1e9 / (double(state.iterations()) * kVectors);
    if (failed || ints[4] != r) state.SkipWithError("a property get failed");
    ReleaseVIRef(r);
    Stop(vi);
}

BENCHMARK(BM_CallByRefBookkeeping)->UseRealTime();
BENCHMARK(BM_PropertyGetVector10)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
