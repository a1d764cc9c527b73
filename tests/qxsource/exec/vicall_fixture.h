// Shared set-up of the tests of calls from external code: the execution
// fixture plus the VI Server with the execution seams installed, the
// application event queue (posted procedures are served by the test's main
// thread while it pumps) and test hooks for start-up and quit. Target VIs
// run the assembly entries of vicall_clumps.S.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/events.h"
#include "qxsource/app/execseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/exec/viep.h"
#include "tests/qxsource/exec/exec_fixture.h"

extern "C" {
void QX4_Adder();
void QX4_Hooked();
}

namespace qxtest {

using ParamHook = void (*)(ParamTable* pt);

class CallTest : public ExecTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A reentrant VI with a connector pane of n I32 terminals (those in
    // outMask are indicators) whose entry is code; with plain set, a VI that
    // is not reentrant, and with subroutine set one that runs as a subroutine.
    TestVI* MakeCallVI(const char* name, int32 n, uInt32 outMask, void (*code)(), bool plain = false,
                       bool subroutine = false);
    TestVI* MakeAdder(const char* name = "adder") { return MakeCallVI(name, 3, 0x4, QX4_Adder); }
    // A VI of two I32 terminals whose run is hook(parameter table).
    TestVI* MakeHooked(const char* name, ParamHook hook, bool plain = false, bool subroutine = false);
    // Serves posted procedures and the user-interface system until pred holds.
    bool Pump(const std::function<bool()>& pred, int32 deadlineMs = 30000);
    int32 OpenRef(const char* name, uInt32 options);
    // For a test whose clean-up disposes of a fixture VI: the record (with
    // its proc table) is the test's until the test ends; the fixture leaves it.
    std::unique_ptr<TestVI> TakeFromFixture(TestVI* t) {
        std::unique_ptr<TestVI> owned;
        for (auto& v : mVIs)
            if (v.get() == t) owned = std::move(v);
        std::erase(mVIs, nullptr);
        return owned;
    }

public:
    static std::atomic<int32> sQuitRequests;
    static std::atomic<int32> sQuitRan; // requests after a start-up that ran
};

// Proxy-caller VIs in memory.
inline int32 CountProxyCallers() {
    int32 n = 0, guard = 0;
    for (VIRec* v = VIListHead(); v && guard < 10000; v = v->nextVI, ++guard)
        n += v->viType == kVITypeProxyCaller ? 1 : 0;
    return n;
}

inline int32 ParamI32(const ParamTable* pt, int32 i) {
    return *static_cast<const int32*>(pt->entries[i].data);
}
inline void SetParamI32(ParamTable* pt, int32 i, int32 v) {
    *static_cast<int32*>(pt->entries[i].data) = v;
}

// A fake library of the test build, copied to C:\kq-rt\system\<file> under
// the test's target root and loaded through the engine's external-code
// loader (ExtCodeInit first; the caller unloads it and calls ExtCodeExit).
inline void LoadFakeLibrary(TempTargetRoot& root, const char* built, const char* file, pl::HMODULE* lib) {
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    std::filesystem::create_directories(root.Host("C/kq-rt/system"));
    std::filesystem::copy_file(built, root.Host(std::string("C/kq-rt/system/") + file),
                               std::filesystem::copy_options::overwrite_existing);
    ExtCodeInit();
    char err[512] = {};
    ASSERT_EQ(LoadExternalLib(file, lib, err), kMgErrNone) << err;
}
// One exported function of such a library.
template <class F> void BindFakeFunc(pl::HMODULE lib, const char* name, F* out) {
    void* p = nullptr;
    ASSERT_EQ(LoadExternalFunc(name, lib, &p), kMgErrNone) << name;
    *out = reinterpret_cast<F>(p);
}

} // namespace qxtest
