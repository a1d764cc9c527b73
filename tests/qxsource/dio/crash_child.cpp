// The crash test's child: writes datalogs (flat and variable records),
// converts an old datalog the test left in the trial's folder, saves a
// resource file and rewrites an INI file through the engine's own
// entry points, telling the test on descriptor 3 what it is about to do
// ("B kind target") and what has been done and answered ("A kind value").
// Once armed, every call that changes a file is counted (crash_hooks.c); the
// one numbered by the third argument is never made: the child kills itself
// just before it. Without one it runs to the end and reports the number of
// such calls ("W n").
//
//     qxcrash_child <target root> <trial folder, drive text> <die at, 0: never>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_workload.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/qxresfile.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/inifile.h"
#include "mgsource/text/supportinit.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxsource/app/appseams.h"
#include "qxsource/base/path.h"
#include "qxsource/base/resedit.h"
#include "qxsource/dio/datalog.h"
#include "qxsource/dio/filerefnum.h"

extern "C" {
extern long crash_die_at;
extern long crash_count;
extern int crash_armed;
}

namespace {

using namespace crashwl;

// A line to the test, past the hooks.
void Report(const std::string& line) {
    const std::string text = line + "\n";
    syscall(SYS_write, 3, text.data(), text.size());
}

[[noreturn]] void Fail(const std::string& what, MgErr err) {
    Report("E " + what + " " + std::to_string(err));
    _exit(2);
}

void Check(MgErr err, const std::string& what) {
    if (err) Fail(what, err);
}

Path MakePath(const std::string& text) {
    Path p = nullptr;
    Check(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), "path " + text);
    return p;
}

void WriteFix(Types& t, FileRefNum r, int32 first, int32 n, bool asArray) {
    int32 pos = -1;
    if (!asArray) {
        int32 v = FixValue(first);
        Check(RTFileWrite(r, &t.table, t.i32Ref, 0, 0, &t.table, t.i32, &v, &pos, 0), "fix write");
        return;
    }
    UHandle arr = DSNewHClr(4 + 4 * n);
    std::memcpy(*arr, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        const int32 v = FixValue(first + i);
        std::memcpy(*arr + 4 + 4 * i, &v, 4);
    }
    Check(RTFileWrite(r, &t.table, t.i32Ref, 0, 0, &t.table, t.i32Arr, &arr, &pos, 0), "fix array write");
    DSDisposeHandle(arr);
}

void WriteVar(Types& t, FileRefNum r, int32 first, int32 n, bool asArray) {
    int32 pos = -1;
    if (!asArray) {
        PairRec p{first, NewLStr(VarText(first))};
        Check(RTFileWrite(r, &t.table, t.pairRef, 0, 0, &t.table, t.pair, &p, &pos, 0), "var write");
        DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
        return;
    }
    UHandle arr = DSNewHClr(4 + 8 * n);
    std::memcpy(*arr, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        PairRec p{first + i, NewLStr(VarText(first + i))};
        std::memcpy(*arr + 4 + 8 * i, &p, 8);
    }
    Check(RTFileWrite(r, &t.table, t.pairRef, 0, 0, &t.table, t.pairArr, &arr, &pos, 0), "var array write");
    for (int32 i = 0; i < n; ++i) {
        PairRec p;
        std::memcpy(&p, *arr + 4 + 8 * i, 8);
        DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
    }
    DSDisposeHandle(arr);
}

void SaveRes(const std::string& path, int32 g) {
    const std::vector<ResPlan> plan = ResGeneration(g);
    UHandle list = DSNewHClr(4 + 16 * int32(plan.size()));
    const int32 n = int32(plan.size());
    std::memcpy(*list, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        REdEntry e{plan[size_t(i)].type, plan[size_t(i)].id,
                   plan[size_t(i)].name.empty() ? nullptr : NewLStr(plan[size_t(i)].name),
                   NewLStr(plan[size_t(i)].data)};
        std::memcpy(*list + 4 + 16 * i, &e, 16);
    }
    Path p = MakePath(path);
    const MgErr err = REdSaveResFile(p, &list);
    FDestroyPath(&p);
    REdDisposeList(&list);
    Check(err, "resource save");
}

void SetIni(const std::string& path, const std::string& key, const std::string& value) {
    ph_fwk::IniFileRef ref(path);
    if (!ref.SetValue(kIniSection, key, value)) Fail("ini " + key, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    const std::string dir = argv[2];
    crash_die_at = std::atol(argv[3]);
    AppInstallSeams();
    Check(MemInit(), "memory");
    Check(ThInit(), "threads");
    Check(InitSupport(), "support");
    pl::SetTargetRoot(argv[1]);
    Check(FMInit(), "file manager");
    RSetResMemMapping(false);
    Check(RInitResourceMgr(), "resource manager");
    Check(FileIOInit(), "file refnums");
    // The folders the test made: a conversion writes its new file in the
    // temporary one first.
    Check(CfgInit(), "configuration");
    AppDefaultFolders folders;
    folders.libDir = MakePath("C:\\lib");
    folders.tempDir = MakePath("C:\\temp");
    Check(SetAppDefaultFolders(folders), "default folders");
    FDestroyPath(&folders.libDir);
    FDestroyPath(&folders.tempDir);
    Check(InitSpecialDirs(), "special folders");
    Types t;

    // The first generation of every file, not armed.
    const std::string fix = FixPath(dir), var = VarPath(dir), res = ResPath(dir), ini = IniPath(dir);
    Path fixPath = MakePath(fix), varPath = MakePath(var);
    FileRefNum fr = 0, vr = 0;
    Check(DatalogCreateCore(fixPath, 2, nullptr, nullptr, TDAt(*t.table + t.i32), &fr, true), "fix create");
    WriteFix(t, fr, 0, kSetupRecords, true);
    Check(FCloseRefNum(int32(fr)), "fix close");
    Check(DatalogCreateCore(varPath, 2, nullptr, nullptr, TDAt(*t.table + t.pair), &vr, true), "var create");
    WriteVar(t, vr, 0, kSetupRecords, true);
    Check(FCloseRefNum(int32(vr)), "var close");
    SaveRes(res, 1);
    for (int32 j = 1; j <= kIniFixedKeys; ++j)
        SetIni(ini, "k" + std::to_string(j), IniFixedValue(j));
    SetIni(ini, "gen", "1");
    Report("A fix " + std::to_string(kSetupRecords));
    Report("A var " + std::to_string(kSetupRecords));
    Report("A res 1");
    Report("A ini 1");
    Report("A old 0");
    Check(RTDatalogOpen(fixPath, 0, 2, &t.table, t.i32, &fr, 0), "fix open");
    Check(RTDatalogOpen(varPath, 0, 2, &t.table, t.pair, &vr, 0), "var open");

    __atomic_store_n(&crash_armed, 1, __ATOMIC_SEQ_CST);
    int32 fixCount = kSetupRecords, varCount = kSetupRecords, resGen = 1, iniGen = 1;
    auto fixOp = [&](int32 n, bool asArray) {
        Report("B fix " + std::to_string(fixCount + n));
        WriteFix(t, fr, fixCount, n, asArray);
        fixCount += n;
        Report("A fix " + std::to_string(fixCount));
    };
    auto varOp = [&](int32 n, bool asArray) {
        Report("B var " + std::to_string(varCount + n));
        WriteVar(t, vr, varCount, n, asArray);
        varCount += n;
        Report("A var " + std::to_string(varCount));
    };
    auto resOp = [&] {
        Report("B res " + std::to_string(resGen + 1));
        SaveRes(res, resGen + 1);
        ++resGen;
        Report("A res " + std::to_string(resGen));
    };
    // The old datalog converted in place (step 1 the conversion done).
    auto oldOp = [&] {
        Report("B old 1");
        Path oldPath = MakePath(OldPath(dir));
        FileRefNum r = 0;
        const MgErr err = RTDatalogOpen(oldPath, 0, 2, &t.table, t.i32, &r, 0);
        if (err != -1) Fail("old open", err);
        Check(RTDatalogOpen(oldPath, 0, 2, &t.table, t.i32, &r, 1), "old convert");
        Check(FCloseRefNum(int32(r)), "old close");
        FDestroyPath(&oldPath);
        Report("A old 1");
    };
    auto iniOp = [&] {
        Report("B ini " + std::to_string(iniGen + 1));
        SetIni(ini, "gen", std::to_string(iniGen + 1));
        ++iniGen;
        Report("A ini " + std::to_string(iniGen));
    };
    fixOp(1, false);
    varOp(1, false);
    iniOp();
    fixOp(1, false);
    resOp();
    varOp(1, false);
    fixOp(1, false);
    varOp(3, true);
    iniOp();
    resOp();
    fixOp(4, true);
    iniOp();
    varOp(1, false);
    oldOp();
    __atomic_store_n(&crash_armed, 0, __ATOMIC_SEQ_CST);
    Report("W " + std::to_string(crash_count));
    Check(FCloseRefNum(int32(fr)), "fix close");
    Check(FCloseRefNum(int32(vr)), "var close");
    FDestroyPath(&fixPath);
    FDestroyPath(&varPath);
    Report("D");
    _exit(0);
}
