// Shared set-up of the event tests (see events_fixture.h).
#include "tests/qxsource/exec/events_fixture.h"

#include <cstring>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/occur.h"
#include "qxapi/timemgr.h"

namespace qxtest {

namespace {
// Starts the memory, thread, time and occurrence managers once for the whole test program, then
// gives each EventTest a fresh event oracle and user-event run time, shut down in reverse order.
// The helpers put a type descriptor in a handle, create queues, dispatch flag events as
// reference-counted clones and count the firings an occurrence still holds.
class EventEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(TimeMgrInit(), kMgErrNone);
        ASSERT_EQ(InitOccurrences(), kMgErrNone);
    }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new EventEnvironment);

void Noop(void*) {}
} // namespace

TypeTable::TypeTable(uInt8 code) {
    h = DSNewHClr(8);
    uChar* p = reinterpret_cast<uChar*>(*h);
    uInt16 size = 4; // in the engine's own byte order
    std::memcpy(p, &size, 2);
    p[2] = code;
    p[3] = 0;
}

TypeTable::~TypeTable() {
    DSDisposeHandle(h);
}

int32 DrainFirings(Occurrence occ) {
    OccurHdlr h = AllocCountingOccurHdlr(occ, &Noop, nullptr, nullptr);
    int32 n = 0;
    for (int32 i = 0; i < 64; ++i) {
        // Arming uses up one stored firing if there is one. Otherwise the handler stays armed and
        // is cancelled before it is freed. Three stored firings give three counted passes and a
        // fourth that breaks out.
        OnOccurrence(h, 0);
        if (!HandlerFiredOnArm(h)) {
            CancelOnOccur(h);
            break;
        }
        ++n;
        OccurRunPendingHere();
    }
    DeallocOccurHdlr(h);
    return n;
}

void EventTest::SetUp() {
    ASSERT_EQ(EventOracleInit(), 0);
    ASSERT_EQ(EventRTInit(), 0);
}

void EventTest::TearDown() {
    EventRTUninit();
    EventOracleUninit();
}

int32 EventTest::NewQueue(int32 owner) {
    int32 id = -1;
    EXPECT_EQ(O().CreateQueueObject(&id, 0, owner), 0);
    return id;
}

int32 EventTest::DispatchFlag(int32 source, int32 type, int32 ref, int32 after) {
    QXFlagEvent ev(MilliSecs(), source, type, 0, 1);
    // Set before Clone, since the clone is what gets dispatched.
    ev.mHdr.m_ref = ref;
    auto* holder = new RefCountedPtr(ev.Clone());
    int32 r = EventOracle::DispatchEvent(holder, 0, after);
    RefCountedRelease(holder);
    return r;
}

} // namespace qxtest
