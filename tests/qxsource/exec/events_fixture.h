// Shared set-up of the event tests: managers started once; the event oracle
// and the user-event jars started per test; type tables in DS handles. The
// callback VIs of registrations run for real in events_callback_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"

namespace qxtest {

// A DS handle holding one type descriptor at offset 0.
struct TypeTable {
    UHandle h = nullptr;
    explicit TypeTable(uInt8 code);
    ~TypeTable();
    const TD* td() const { return TDAt(reinterpret_cast<uChar*>(*h)); }
};

// Firings of an occurrence not yet consumed (bounded).
int32 DrainFirings(Occurrence occ);

class EventTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    int32 NewQueue(int32 owner = 0);
    // Dispatches a flag event (source, type, ref) from table 0.
    int32 DispatchFlag(int32 source, int32 type, int32 ref, int32 after = -1);
    EventOracle& O() { return TheEventOracle(); }
};

} // namespace qxtest
