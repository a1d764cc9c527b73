// Loading a 100-VI hierarchy from one folder (a top VI calling 9 VIs that
// each call 10 more, every VI with code, defaults, tags and link
// information, written by the fixture builder) through FindOrLoadVI,
// against the baseline of reading the same resources of the same 100 files
// with plain ROpenFile/RGet/RCloseFile calls. "ratio" is the loader's time
// over the baseline's: the loader's own overhead (validation, descriptors,
// data spaces, linking). Disposal is not timed.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/text/supportinit.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viobj.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/codeblock.h"
#include "tools/vifixture/vifile.h"

namespace {

namespace vf = vifixture;

// One top VI, 9 middle ones and 9 * 10 leaves make the 100 VIs.
constexpr int kMids = 9, kLeavesPerMid = 10;

// The name depends only on the number (7 gives b007.vi), so a caller can refer to a VI whose file
// has not been written yet.
std::string VIName(int i) {
    char n[32];
    std::snprintf(n, sizeof n, "b%03d.vi", i);
    return n;
}

// Describes VI number i. The data elements are laid out as one U32 slot per call, then four I32
// values, then a string; this order matters because the calls below find their slot by position.
vf::ViSpec Plan(int i, const std::vector<int>& calls) {
    vf::ViSpec p;
    p.name = VIName(i);
    p.conPane = vf::ParseTd("Func(0; 0 I32 'x')");
    for (size_t k = 0; k < calls.size(); ++k) {
        vf::DataElem slot;
        slot.type = vf::ParseTd("U32");
        p.data.push_back(slot);
    }
    for (int v = 0; v < 4; ++v) {
        vf::DataElem e;
        e.type = vf::ParseTd("I32");
        // The defaults differ between VIs: number 3 gets 3, 4, 5 and 6.
        e.def = vf::Value::Int(v + i);
        p.data.push_back(e);
    }
    vf::DataElem s;
    s.type = vf::ParseTd("String");
    s.def = vf::Value::Str("default text");
    p.data.push_back(s);
    for (size_t k = 0; k < calls.size(); ++k) {
        vf::SubVICall c;
        c.name = VIName(calls[k]);
        c.conPane = p.conPane;
        // Element k is the slot of call k because the slots were pushed first. Offsets are taken
        // after all the elements are in place, so the layout they are computed from is final.
        c.dsOffset = vf::DataOffsetOf(p, k);
        p.subVIs.push_back(c);
    }
    vf::Tag t;
    t.name = "owner";
    t.type = vf::ParseTd("String");
    t.value = vf::Value::Str("bench");
    p.tags.push_back(t);
    vf::CodeSpec code;
    // Every VI gets the same 257 body bytes, so code size does not vary across the hierarchy.
    code.body.assign(256, 0x90);
    code.body.push_back(0xC3);
    p.code = vf::BuildCode(code);
    return p;
}

// Writes the files and starts the managers in its constructor, and undoes both in its destructor.
struct Env {
    std::string root;
    Path top = nullptr;
    std::vector<Path> files;
    Env() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxloadbench.XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a modifiable string.
        // Without a directory nothing can be measured, hence the abort.
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        std::filesystem::create_directories(root + "/C/vis");
        // The files are written under root/C/vis on the host but opened as C:\vis, so the root has
        // to be set before those paths are used.
        pl::SetTargetRoot(root.c_str());
        MemInit();
        ThInit();
        InitSupport();
        FMInit();
        RInitResourceMgr();
        InitQxVariants();
        VIObjInit();
        InitLinker();
        LinkLoadInit();
        std::vector<int> midIds;
        for (int m = 0; m < kMids; ++m)
            midIds.push_back(1 + m);
        // Number 0 is the top and 1 to 9 are the middle VIs, so leaves start at 10. The first
        // middle VI calls 10 to 19, the second 20 to 29, the ninth 90 to 99.
        int next = 1 + kMids;
        std::vector<vf::ViSpec> plans{Plan(0, midIds)};
        for (int m = 0; m < kMids; ++m) {
            std::vector<int> leaves;
            for (int l = 0; l < kLeavesPerMid; ++l)
                leaves.push_back(next + l);
            plans.push_back(Plan(1 + m, leaves));
            for (int l = 0; l < kLeavesPerMid; ++l)
                plans.push_back(Plan(next + l, {}));
            next += kLeavesPerMid;
        }
        for (const vf::ViSpec& p : plans) {
            resfixture::SaveFile(root + "/C/vis/" + p.name, vf::BuildVI(p).bytes);
            files.push_back(MakePath("C:\\vis\\" + p.name));
        }
        top = MakePath("C:\\vis\\" + VIName(0));
    }
    ~Env() {
        // Loaded VIs are disposed while the linker and resource manager still run, and the
        // directory is removed last.
        CleanUpTestSet(0);
        LinkLoadUninit();
        LinkerUninit();
        for (Path& p : files)
            FDestroyPath(&p);
        FDestroyPath(&top);
        RFiniResourceMgr();
        pl::SetTargetRoot(nullptr);
        std::filesystem::remove_all(root);
    }
    // The caller owns the path and must give it to FDestroyPath, as the destructor does.
    static Path MakePath(const std::string& text) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p);
        return p;
    }
};

// Built on the first call, outside the timed sections, and kept when the benchmark library runs
// the function again with another iteration count.
Env& TheEnv() {
    static Env env;
    return env;
}

void BM_LoadHierarchy100(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Env& env = TheEnv();
    const uInt32 types[] = {FourCC("QXSR"), FourCC("CPTM"), FourCC("DSTM"), FourCC("DFDS"),
                            FourCC("LIvi"), FourCC("LIds"), FourCC("VITS"), FourCC("VICD")};
    double ours = 0, base = 0;
    int loaded = 0;
    for (auto _ : state) {
        uChar name[256];
        FNamePtr(env.top, name);
        VIRec* vi = nullptr;
        ours += qxbench::Seconds([&] { FindOrLoadVI(name, env.top, &vi, 0x80, nullptr); });
        // Counted afresh in each pass, before disposal empties the list, so the check at the end
        // sees the last pass.
        loaded = 0;
        for (VIRec* v = VIListHead(); v; v = v->nextVI)
            ++loaded;
        // Clears out the VIs and linker names, so the next pass has to load from the files again.
        CleanUpTestSet(0);
        RunLinkerNameSweep();
        base += qxbench::Seconds([&] {
            for (Path f : env.files) {
                MCCookie ref = 0;
                if (ROpenFile(f, kFMOpenRead, &ref, nullptr, nullptr) != kMgErrNone) continue;
                uChar fname[256];
                FNamePtr(f, fname);
                UHandle h = nullptr;
                // This resource is looked up by the file's name; the eight types in the loop are
                // read by id 0.
                RGetNamed(ref, FourCC("RSID"), fname, &h);
                for (uInt32 t : types) {
                    // Reset each time, so a failed RGet cannot leave the previous resource's
                    // handle behind.
                    h = nullptr;
                    if (RGet(ref, t, 0, &h) == kMgErrNone) benchmark::DoNotOptimize(**h);
                }
                RCloseFile(ref);
            }
        });
    }
    if (loaded != 1 + kMids + kMids * kLeavesPerMid) state.SkipWithError("the hierarchy did not load whole");
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["VIs"] = loaded;
}
BENCHMARK(BM_LoadHierarchy100)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
