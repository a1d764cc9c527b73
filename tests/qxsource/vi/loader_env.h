// Start-up shared by the loader tests: the archive environment (temporary
// target root, file and resource managers, extension tables), the VI
// objects, the linker and the loader's linked-object entry; helpers that
// write VI files made by the independent fixture builder and load them
// through the real loader.
#pragma once

#include <string>
#include <vector>

#include "qxapi/resource.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/vicodebind.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tools/vifixture/codeblock.h"
#include "tools/vifixture/vifile.h"

namespace qxtest {

namespace vf = vifixture;

// A small VI plan: a connector pane, I32 data with stored defaults, subVIs
// whose data spaces go to the slots after the data, and code that returns.
inline vf::ViSpec SmallVI(const std::string& name, std::vector<std::string> subVIs = {}, bool withCode = true) {
    vf::ViSpec p;
    p.name = name;
    p.conPane = vf::ParseTd("Func(0; 0 I32 'x')");
    for (const std::string& s : subVIs) {
        vf::DataElem slot;
        slot.type = vf::ParseTd("U32");
        p.data.push_back(slot);
        vf::SubVICall call;
        call.name = s;
        call.conPane = vf::ParseTd("Func(0; 0 I32 'x')");
        p.subVIs.push_back(call);
    }
    vf::DataElem x;
    x.type = vf::ParseTd("I32");
    x.def = vf::Value::Int(41);
    p.data.push_back(x);
    for (size_t k = 0; k < p.subVIs.size(); ++k)
        p.subVIs[k].dsOffset = vf::DataOffsetOf(p, k);
    if (withCode) {
        vf::CodeSpec code;
        code.body = {0xC3, 0x90, 0x90, 0x90}; // ret
        p.code = vf::BuildCode(code);
    } else {
        p.state.execFlags |= 0x2000; // compile needed
    }
    return p;
}

class LoaderFixture : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        InitQxVariants(); // tags are variants
        VIObjInit();
        ASSERT_EQ(InitLinker(), 0);
        LinkLoadInit();
        VILoadSetVersions(0, 0);
        VISearchSetPath(nullptr, 0, -1, false);
    }
    void TearDown() override {
        QXSetVICodeBinder(nullptr);
        VIRunPostedProcs();
        CleanUpTestSet(0);
        VIRunPostedProcs();
        LinkLoadUninit();
        LinkerUninit();
        RunLinkerNameSweep();
        EXPECT_EQ(LinkerNameCount(), 0);
        LinkerNamesUninit();
        VILoadSetVersions(0, 0);
        UninitQxVariants();
        ArchiveFixture::TearDown();
    }
    void PutAt(const std::string& rel, const Bytes& bytes) {
        const std::string host = mRoot.Host("C/lib/" + rel);
        const size_t slash = host.rfind('/');
        std::string cmd = "mkdir -p '" + host.substr(0, slash) + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_TRUE(resfixture::SaveFile(host, bytes));
    }
    void PutVI(const vf::ViSpec& plan, const std::string& folder = "") {
        PutAt((folder.empty() ? "" : folder + "/") + plan.name, vf::BuildVI(plan).bytes);
    }
    // Loads the VI file C:\lib\<rel> directly: the MgErr of the load.
    MgErr LoadDirect(const std::string& rel, VIRec** out, uInt32 flags = 0) {
        *out = nullptr;
        std::string os = Os(rel);
        for (char& ch : os)
            if (ch == '/') ch = '\\';
        Path path = TextPath(os);
        MCCookie rf = 0;
        MgErr err = ROpenFile(path, kFMOpenRead, &rf, nullptr, nullptr);
        if (err) {
            FDestroyPath(&path);
            return err;
        }
        uChar name[256];
        FNamePtr(path, name);
        LoadInstrument(path, flags, name, rf, out, 0, &err);
        return err;
    }
    VIRec* Open(const std::string& rel) {
        std::string os = Os(rel);
        for (char& ch : os)
            if (ch == '/') ch = '\\';
        TestPath path(os);
        uChar name[256];
        FNamePtr(path, name);
        VIRec* vi = nullptr;
        FindOrLoadVI(name, path, &vi, 0x80, nullptr);
        return vi;
    }
    static VIRec* InMemory(const std::string& name) { return FindVIInMemory(PS(name).data()); }
    static int32 CountVIs() {
        int32 n = 0;
        for (VIRec* v = VIListHead(); v && n < 10000; v = v->nextVI)
            ++n;
        return n;
    }
    std::string TempDirHost() const { return mRoot.Host("C/temp"); }
};

// A small VI whose data space begins with one U32 slot per function
// ("library:function"), slot i linked to function i (at DataOffsetOf(p, i)).
inline vf::ViSpec CallsFunctions(const std::string& name, const std::vector<std::string>& functions) {
    vf::ViSpec p = SmallVI(name);
    for (size_t i = 0; i < functions.size(); ++i) {
        vf::DataElem slot;
        slot.type = vf::ParseTd("U32");
        p.data.insert(p.data.begin(), slot);
    }
    vf::LinkInfo lids = vf::DefaultLIds(p);
    for (size_t i = 0; i < functions.size(); ++i) {
        vf::LinkRefSpec ref;
        ref.cls = vf::Fcc("XFun");
        ref.name = functions[i];
        ref.offsets = {int32_t(vf::DataOffsetOf(p, i))};
        lids.publics[0].refs.push_back(ref);
    }
    p.lids = lids;
    return p;
}

// The 32-bit word at a byte offset of a data space.
inline uInt32 DSWord(UHandle dsh, int32 offset) {
    uInt32 v;
    std::memcpy(&v, *dsh + offset, 4);
    return v;
}

} // namespace qxtest
