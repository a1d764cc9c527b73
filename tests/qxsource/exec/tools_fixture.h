// Shared set-up of the watching-tool tests (probes, profiler, trace tool,
// diagram-primitive support): the execution fixture with the tools started,
// and fixture VIs with a node-debug table, a signal table and signal values
// after the test layout.
#pragma once

#include <cstring>
#include <string>

#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/tracetool.h"
#include "tests/qxsource/exec/exec_fixture.h"

namespace qxtest {

// Tables after the test layout (offsets from the data-space header).
constexpr int32 kPNodes = kTSize; // 8 signals x 4 bytes of node-debug flags
constexpr int32 kPNodeCount = 8;
constexpr int32 kPSignals = kPNodes + 4 * kPNodeCount;  // 8 x {value offset, type offset}
constexpr int32 kPValues = kPSignals + 8 * kPNodeCount; // 8 x 4-byte values
constexpr int32 kPTypes = kPValues + 4 * kPNodeCount;   // type descriptors
constexpr int32 kPExtra = kPTypes + 64 - kTSize;

class ToolsTest : public ExecTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A VI whose signals 1..7 hold int32 values (signal n: n * 100), with
    // signal 5 a string and signal 6 a queue refnum.
    TestVI* MakeProbedVI(const char* name, int16 type = kVITypeVI);
    static uInt8 Mark(TestVI* t, int32 signal) { return DSC(t->ds)->nodeDebugTable[4 * signal + kProbeMarkByte]; }
    static std::string Shown(VIRec* probe);
    static std::string PStrText(ConstPStr p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }
    static std::string LText(LStrHandle h) {
        return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string();
    }
};

} // namespace qxtest
