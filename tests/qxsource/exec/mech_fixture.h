// Shared set-up of the queue and notifier tests: the execution fixture with
// the factories started, type tables holding built-in descriptors, and test
// VIs whose one clump runs a step procedure (mech_clumps.S) that waits
// through the routines of compiled code, re-entered when relaunched.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "qxdata/td.h"
#include "qxsource/exec/mechcode.h"
#include "qxsource/exec/mechfactory.h"
#include "qxsource/typeddata/builtintd.h"
#include "tests/qxsource/exec/exec_fixture.h"

extern "C" {
void QXT_MechStep();
void QXT_RDOffsets(int32* out);
}

namespace qxtest {

// A DS handle holding one descriptor at offset 0 (a VI's type table).
class TypeTable {
public:
    explicit TypeTable(const TD* td);
    ~TypeTable();
    TypeTable(const TypeTable&) = delete;
    TypeTable& operator=(const TypeTable&) = delete;
    UHandle h() const { return mH; }
    const TD* td() const { return TDAt(*mH); }

private:
    UHandle mH = nullptr;
};

// A test VI whose clump runs `step` with its element. The step answers the
// next code address: 0 after a routine answered 0 (the clump gives its thread
// up and is re-entered when relaunched), End() to finish the run. It touches
// nothing of its own after a routine answered 0: the relaunched clump may
// already run on another thread.
struct MechVI {
    TestVI* t = nullptr;
    RelaunchData rd{};
    std::function<uInt32(MechVI&, QE*)> step;
    int32 value = 0;          // element buffer
    int32 lastSeq = 0;        // last notification sequence seen
    bool waiting = false;     // set before a routine that may answer 0
    bool markWaiting = false; // the element's state is 2 while waiting
    std::atomic<int32> timeouts{0};
    std::atomic<int32> finished{0};
    int32 count = 0; // the step's own counter
    int32 refnum = 0;
    std::vector<int32> received;
    int32 errors = 0;
    UHandle list = nullptr; // refnum list of a multiple wait
    static uInt32 End();
};

class MechTest : public ExecTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A VI on execution system `esys` (1 standard, 2 instrument I/O, ...).
    MechVI* MakeMechVI(const char* name, uInt32 esys, std::function<uInt32(MechVI&, QE*)> step);
    bool Start(MechVI* m);
    bool WaitIdle(MechVI* m, int32 deadlineMs = 60000);
    std::vector<std::unique_ptr<MechVI>> mMech;
    bool mFactories = false;
};

// Waiters listed on a queue or notifier (removers, inserters).
int32 Removers(MechFactory* f, int32 refnum);
int32 Inserters(MechFactory* f, int32 refnum);

} // namespace qxtest
