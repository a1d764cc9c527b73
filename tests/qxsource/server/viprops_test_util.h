// Shared by the VI property tests (viprops_test.cpp,
// viprops_threads_test.cpp, viprops_plain_test.cpp): the fixtures' names
// and a property node's vector run as the node runs it.
#pragma once

#include <gtest/gtest.h>

#include "qxsource/server/callbyref.h"
#include "tests/qxsource/server/vimember_test_util.h"
#include "tests/support/report_capture.h"

namespace vipropstest {

using omtest::I32TD;
using omtest::Terminal;
using qxtest::FreeLStr;
using qxtest::HoldFixtureVI;
using qxtest::MakeFixtureVI;
using qxtest::PaneHandle;
using qxtest::ReportCapture;
using qxtest::TextOf;
using qxtest::VIMemberTest;

// A property node's vector on a VI reference, run by the node's procedure
// as the main thread runs it; answers the request's error.
inline MgErr RunPropertyNode(int32 refnum, QXAttrEntry* vec, int32 count, bool continueOnError,
                             int32* failIndex = nullptr) {
    AttrNodeRequest req{};
    req.classId = kNodeClassVI;
    req.refnum = refnum;
    req.count = count;
    req.vec = vec;
    req.err = -1;
    req.failIndex = -1;
    req.continueOnError = continueOnError ? 1 : 0;
    AttrNodeProc(&req.hdr);
    if (failIndex) *failIndex = req.failIndex;
    return req.err;
}

} // namespace vipropstest
