// Fixtures of the VI property, method and call-by-reference tests: the VI
// Server with ThisApp's VI members installed, fixture VIs with a connector
// pane, and a panel data space whose front-panel data objects are named by
// their type descriptors (a DCO table checked by the DCO module itself).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/resources/resource.h"
#include "platform/drives.h"
#include "qxapi/memory.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/server/viprops.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/target_root.h"

namespace qxtest {

using omtest::Bytes;

// A connector pane descriptor in a new AZ handle (as the loader keeps it).
inline UHandle PaneHandle(const std::vector<omtest::Terminal>& terms) {
    Bytes b = omtest::Pane(terms);
    UHandle h = AZNewHandle(int32(b.size()));
    if (h) std::memcpy(*h, b.data(), b.size());
    return h;
}

// An LStrHandle holding bytes (DS zone).
inline LStrHandle LStrOf(const void* bytes, int32 n) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
    (*h)->cnt = n;
    if (n) std::memcpy((*h)->str, bytes, size_t(n));
    return h;
}
inline LStrHandle LStrOf(const std::string& s) {
    return LStrOf(s.data(), int32(s.size()));
}
inline std::string TextOf(LStrHandle h) {
    return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string();
}
inline void FreeLStr(LStrHandle h) {
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

class VIMemberTest : public VIServerTest {
protected:
    void SetUp() override {
        VIServerTest::SetUp();
        ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    }
    void TearDown() override {
        for (Panel& p : mPanels) {
            QXDataSpaceHeader* h = DSHeader(p.vi->mainDS);
            h->typeMap = 0; // our descriptor list is no type map of the data
            DSDisposeHandle(p.types);
        }
        VIMembersInstall(false);
        VIServerTest::TearDown();
    }

    // Opens a local reference and answers its record.
    VIRef* OpenRef(const char* name, uInt32 options = 0, int32* refnumOut = nullptr) {
        int32 refnum = 0;
        EXPECT_EQ(Open(name, options | kVIRefOptLocal, &refnum), kMgErrNone);
        if (refnumOut) *refnumOut = refnum;
        return ResolveVIRef(refnum);
    }

    // A VI whose main data space holds int32 controls named as given, each
    // with its value; the DCO table is set up by the DCO module.
    struct Panel {
        VIRec* vi;
        UHandle types;
    };
    static constexpr int32 kDCOTable = 400;
    static constexpr int32 kStates = 400 + 4 * 60;
    static constexpr int32 kValues = kStates + 4 * 32;
    static constexpr int32 kSlots = kValues + 4 * 8;
    static constexpr int32 kLayout = kSlots + 4 * 8;
    static constexpr int32 kSize = kLayout + int32(sizeof(DSLayout));

    VIRec* MakePanelVI(const char* name, const std::vector<std::string>& controls) {
        VIRec* vi = MakeFixtureVI(name);
        UHandle old = vi->mainDS;
        vi->mainDS = nullptr;
        DisposeDataSpace(old, false);
        UHandle dsh = NewVIDataSpace(vi, nullptr, kSize - int32(kQXDataSpaceHeaderSize), false);
        QXDataSpaceHeader* ds = DSHeader(dsh);
        uChar* base = reinterpret_cast<uChar*>(ds);
        std::memset(base + kQXDataSpaceHeaderSize, 0, kSize - kQXDataSpaceHeaderSize);
        // The type map: a cluster of the controls' descriptors.
        Bytes types(6, 0);
        types[2] = kTDCluster;
        const uInt16 n = uInt16(controls.size());
        std::memcpy(types.data() + 4, &n, 2);
        std::vector<int32> offsets;
        for (const std::string& c : controls) {
            offsets.push_back(int32(types.size()));
            Bytes td = omtest::Named(omtest::I32TD(), c);
            types.insert(types.end(), td.begin(), td.end());
        }
        const uInt16 mapSize = uInt16(types.size());
        std::memcpy(types.data(), &mapSize, 2);
        UHandle th = DSNewHandle(int32(types.size()));
        std::memcpy(*th, types.data(), types.size());
        ds->typeMap = uInt32(uintptr_t(th));
        auto* e = reinterpret_cast<QXDCOEntry*>(base + kDCOTable);
        for (size_t i = 0; i < controls.size(); ++i) {
            e[i].index = int16(i);
            e[i].stateOffset = kStates + 32 * int32(i);
            e[i].valueOffset = kValues + 8 * int32(i);
            e[i].slotOffset = kSlots + 8 * int32(i);
            e[i].tdOffset = offsets[i];
            e[i].size = 4;
            e[i].copyProc = 3;
        }
        auto* l = reinterpret_cast<DSLayout*>(base + kLayout);
        l->w[kLayDCOCount] = int32(controls.size());
        l->w[kLayDCOTable] = kDCOTable;
        DSB(ds)->layoutOffset = kLayout;
        DSC(ds)->dsSize = kSize;
        ds->multiThreaded = 1; // values pass through the transfer slots under their locks
        EXPECT_EQ(DCOTableInit(ds), kMgErrNone);
        mPanels.push_back({vi, th});
        return vi;
    }
    static int32 SlotValue(VIRec* vi, int32 i) {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        int32 v = 0;
        std::memcpy(&v, DCOSlot(ds, DCOEntryAt(ds, i)), 4);
        return v;
    }
    static void SetSlot(VIRec* vi, int32 i, int32 v) {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        std::memcpy(DCOSlot(ds, DCOEntryAt(ds, i)), &v, 4);
    }

    std::vector<Panel> mPanels;
};

// The same on a temporary target root with the file and resource managers
// started (VI files, resource files and folders of path properties).
class VIMemberFileTest : public VIMemberTest {
protected:
    void SetUp() override {
        VIMemberTest::SetUp();
        mRoot = std::make_unique<TempTargetRoot>();
        pl::SetTargetRoot(mRoot->Dir().c_str());
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
    }
    void TearDown() override {
        VIMemberTest::TearDown();
        RFiniResourceMgr();
        pl::SetTargetRoot(nullptr);
        mRoot.reset();
    }
    std::unique_ptr<TempTargetRoot> mRoot;
};

} // namespace qxtest
