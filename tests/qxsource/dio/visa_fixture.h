// The fixture of the VISA primitives' tests: the fake VISA library and the
// instrument model copied into a temporary target root and loaded through
// the engine's loader, one instrument at GPIB0::5, the manager started and a
// VISA refnum object for that instrument.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/dio/visaprims.h"
#include "qxsource/server/refobj.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/target_root.h"

namespace visatest {

using namespace omtest;

// Builds a counted string: a 4-byte count, then the bytes with no terminator, so a 6-character
// command takes a 10-byte handle. The caller owns the handle and has to dispose it.
inline LStrHandle Str(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(4 + s.size())));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}

// A null handle reads as "<null>", which keeps a missing string apart from an empty one in a
// failed comparison.
inline std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "<null>";
}

class VisaPrims : public ::testing::Test {
protected:
    // The libraries have to lie in the target root's system directory before the loader is asked
    // for them by bare name, and the manager starts only once the fake VISA library is loaded and
    // reset.
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        const std::string sys = mRoot.Host("C/kq-rt/system/");
        std::filesystem::create_directories(sys);
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, sys + "qxinstr.dll");
        std::filesystem::copy_file(QX_FAKE_VISA, sys + "VISA32.DLL");
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
        (void)GetTickCount();
        ASSERT_EQ(LoadExternalLib("qxinstr.dll", &mModel, nullptr), kMgErrNone);
        ASSERT_EQ(LoadExternalLib("VISA32.DLL", &mVisa, nullptr), kMgErrNone);
        Call<void (*)()>(mModel, "QxInstr_Reset")();
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(0, 5, "QX,MODEL-7,0042,1.0"), 0);
        Call<void (*)()>(mVisa, "QxVisaFake_Reset")();
        ASSERT_EQ(VisaMgrInit(), kMgErrNone);
        // This makes the refnum object only; the session is opened by the first primitive that
        // needs one, as Write does.
        ASSERT_EQ(RefObjFindOrCreate(qxtest::PStrBuf("GPIB0::5::INSTR"), &mObj, AsTD(mTD)), kMgErrNone);
    }
    // The manager stops while the refnum objects and the library still exist, and the libraries go
    // last. A loaded count of 0 then shows that each load was matched by an unload.
    void TearDown() override {
        pl::SetTickOffset(0);
        DSDisposeHandle(reinterpret_cast<UHandle>(mData));
        EXPECT_EQ(VisaMgrUninit(), kMgErrNone);
        RefObjDisposeAll();
        UnloadExternalLib(mVisa);
        UnloadExternalLib(mModel);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // The cast checks nothing, so Fn has to match the export's signature and calling convention. A
    // failed lookup is reported by name but does not stop the test.
    template <typename Fn> Fn Call(pl::HMODULE lib, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, lib, &p), kMgErrNone) << name;
        return reinterpret_cast<Fn>(p);
    }
    void Switch(const char* name, int32 value) {
        Call<void (*)(const char*, int32)>(mVisa, "QxVisaFake_SetSwitch")(name, value);
    }
    int32 Write(const std::string& s, VisaIOControl* ctl = nullptr) {
        LStrHandle h = Str(s);
        uInt32 n = 0;
        const int32 r = VisaWrite(&mObj, &h, &n, ctl, AsTD(mTD));
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return r;
    }
    // The caller does not dispose the object; TearDown does so through RefObjDisposeAll.
    RefObj* Obj(const std::string& name) {
        RefObj* o = nullptr;
        EXPECT_EQ(RefObjFindOrCreate(qxtest::PStrBuf(name), &o, AsTD(mTD)), kMgErrNone) << name;
        return o;
    }
    VisaSession* Rec(RefObj* o) { return static_cast<VisaSession*>(o->session); }
    // The record's enabled-event list.
    std::vector<uInt32> Events(RefObj* o) {
        std::vector<uInt32> out;
        VisaSession* r = Rec(o);
        if (r && r->events) {
            // The first word is the count and the types follow it: {2, A, B} gives A and B.
            const auto* w = reinterpret_cast<const uInt32*>(*r->events);
            out.assign(w + 1, w + 1 + w[0]);
        }
        return out;
    }
    // Lives until the fixture is destroyed, which is after TearDown has unloaded the libraries
    // copied into it.
    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mVisa = nullptr;
    pl::HMODULE mModel = nullptr;
    Bytes mTD = RefTD(NameId(kRefVISA, "Instr"));
    RefObj* mObj = nullptr;
    // A slot for a derived test's result string; TearDown disposes it.
    LStrHandle mData = nullptr;
};

} // namespace visatest
