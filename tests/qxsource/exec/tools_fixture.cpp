// Shared set-up of the watching-tool tests (see tools_fixture.h).

#include "tests/qxsource/exec/tools_fixture.h"

#include "mgsource/memory/memory.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"

namespace qxtest {

// Starts and stops the watching tools around a test and builds VIs whose signals can be probed.
// MakeProbedVI writes its tables, values and type descriptors into the extra bytes after the test
// layout and points the data space at them. TearDown recognises such VIs by the address of their
// probe table and frees the string held by signal 5. Primitive support and probes are shut down
// after the base fixture has disposed of its VIs.
void ToolsTest::SetUp() {
    ExecTest::SetUp();
    ProbeInit();
    ProfilerInit();
    PrimSupportInit();
}

void ToolsTest::TearDown() {
    // Probes are unhooked before the data spaces go: the disposal would
    // otherwise try to dispose the probe VIs the fixture still owns.
    for (auto& t : mVIs) {
        if (ProbeInfo(t->vi, nullptr, nullptr, nullptr)) UnhookProbeFromDS(t->vi);
        uInt8* base = reinterpret_cast<uInt8*>(t->ds);
        if (DSC(t->ds)->probeTable == base + kPSignals) {
            UHandle h = nullptr;
            // Signal 5 has its value at 4 * 5 = 20.
            std::memcpy(&h, base + kPValues + 20, 4);
            if (h) DSDisposeHandle(h);
        }
    }
    ProfilerShutdown();
    ExecTest::TearDown();
    PrimSupportShutdown();
    ProbeShutdown();
}

TestVI* ToolsTest::MakeProbedVI(const char* name, int16 type) {
    VIOpts o;
    o.type = type;
    o.extraBytes = kPExtra;
    TestVI* t = MakeVI(name, o);
    if (!t) return nullptr;
    uInt8* base = reinterpret_cast<uInt8*>(t->ds);
    auto* l = reinterpret_cast<DSLayout*>(base + kTLayout);
    l->w[kLayNodeCount] = kPNodeCount;
    l->w[kLayProbeCount] = kPNodeCount;
    DSC(t->ds)->nodeDebugTable = base + kPNodes;
    DSC(t->ds)->probeTable = base + kPSignals;
    // Type descriptors: int32, string, queue refnum.
    const uInt8 i32[4] = {4, 0, kTDI32, 0};
    const uInt8 str[8] = {8, 0, kTDString, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const uInt8 queue[6] = {6, 0, kTDRefnum, 0, kRefQueue, 0};
    std::memcpy(base + kPTypes, i32, 4);
    std::memcpy(base + kPTypes + 8, str, 8);
    std::memcpy(base + kPTypes + 16, queue, 6);
    // Signal 0 gets no entry. Signal 3, for example, has the value 300 at kPValues + 12 and its
    // entry at kPSignals + 24.
    for (int32 s = 1; s < kPNodeCount; ++s) {
        const int32 value = s * 100;
        std::memcpy(base + kPValues + 4 * s, &value, 4);
        ProbeSignal e{uInt32(kPValues + 4 * s), kPTypes};
        if (s == 5) e.typeOffset = kPTypes + 8;
        if (s == 6) e.typeOffset = kPTypes + 16;
        std::memcpy(base + kPSignals + 8 * s, &e, sizeof e);
    }
    // Signal 5 holds a string handle, signal 6 refnum 0.
    LStrHandle h = nullptr;
    LStrFromPtr(&h, 5, "hello");
    // Replaces the 500 that the loop stored. Four bytes are copied, so handles must be 32 bits
    // wide here.
    std::memcpy(base + kPValues + 20, &h, 4);
    const int32 zero = 0;
    std::memcpy(base + kPValues + 24, &zero, 4);
    return t;
}

std::string ToolsTest::Shown(VIRec* probe) {
    LStrHandle h = nullptr;
    if (ProbeShownText(probe, &h) != kMgErrNone) return "<none>";
    std::string s = LText(h);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return s;
}

} // namespace qxtest
