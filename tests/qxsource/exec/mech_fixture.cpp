// Shared set-up of the queue and notifier tests (see mech_fixture.h).

#include "tests/qxsource/exec/mech_fixture.h"

#include <cstring>

#include "qxapi/memory.h"

namespace qxtest {

namespace {

extern "C" QX_CALLBACK uInt32 MechStepEntry(QXDataSpaceHeader* ds, QE* qe) noexcept {
    auto* data = reinterpret_cast<ExecTestData*>(reinterpret_cast<uInt8*>(ds) + kTData);
    // The spare field carries the address of the MechVI, put there by MakeMechVI, so one entry
    // procedure serves every test VI.
    auto* m = reinterpret_cast<MechVI*>(uintptr_t(uInt32(data->spare)));
    // A step that marked its element waiting left state 2 behind. It is put back to started here,
    // and a state changed by someone else in the meantime is left alone.
    if (m->markWaiting && qe->state == kQEWaiting2) qe->state = kQEStarted;
    // A relaunch re-enters this clump.
    qe->codeAddr = Code(QXT_MechStep);
    const uInt32 next = m->step(*m, qe);
    // Only the End() answer may touch m again: after 0 another thread may already be running this
    // step.
    if (next == MechVI::End()) ++m->finished;
    return next;
}

// The waiter's time-out procedure, as compiled code supplies it: a record
// not yet relaunched is marked done without data and its element requeued.
void TimeoutProc(void* arg) {
    auto* rd = static_cast<RelaunchData*>(arg);
    RelaunchDataLock(rd);
    // Tested under the record's lock, so a time-out that finds the record already done neither
    // counts nor queues the element a second time.
    if (!rd->done) {
        rd->done = 1;
        rd->noData = 1;
        auto* data = reinterpret_cast<ExecTestData*>(reinterpret_cast<uInt8*>(rd->qe->ds) + kTData);
        ++reinterpret_cast<MechVI*>(uintptr_t(uInt32(data->spare)))->timeouts;
        ScheduleQE(rd->qe);
    }
    RelaunchDataUnlock(rd);
}

} // namespace

TypeTable::TypeTable(const TD* td) {
    const int32 n = TDSize(td);
    mH = DSNewHandle(n);
    std::memcpy(*mH, td, size_t(n));
}

TypeTable::~TypeTable() {
    DSDisposeHandle(mH);
}

uInt32 MechVI::End() {
    return RunProcTrampolineAddr();
}

void MechTest::SetUp() {
    ExecTest::SetUp();
    ASSERT_EQ(MechFactoriesInit(), kMgErrNone);
    // Set only once the factories are up: a failed assertion above returns early, and TearDown
    // then skips MechFactoriesUninit.
    mFactories = true;
}

void MechTest::TearDown() {
    // The execution system stops first; releasing the refnums then relaunches
    // nothing that could run.
    if (mStarted) FinishExec();
    mStarted = false;
    if (mFactories) MechFactoriesUninit();
    for (auto& m : mMech)
        RelaunchDataDispose(&m->rd);
    ExecTest::TearDown();
    // Freed last, because each VI's data holds a bare pointer to its MechVI.
    mMech.clear();
}

MechVI* MechTest::MakeMechVI(const char* name, uInt32 esys, std::function<uInt32(MechVI&, QE*)> step) {
    TestVI* t = MakeVI(name, {.execSystem = esys, .entry = Code(QXT_MechStep)});
    if (!t) return nullptr;
    auto m = std::make_unique<MechVI>();
    m->t = t;
    m->step = std::move(step);
    t->data()->hook = reinterpret_cast<ClumpHook>(reinterpret_cast<uintptr_t>(&MechStepEntry));
    t->data()->spare = int32(uintptr_t(m.get()));
    // The record's buffer is m->value, so a delivered element is read from there after a relaunch.
    if (RelaunchDataInit(&m->rd, t->e1(), 0, 0, TimeoutProc, &m->value) != kMgErrNone) return nullptr;
    mMech.push_back(std::move(m));
    return mMech.back().get();
}

bool MechTest::Start(MechVI* m) {
    return GoVI(m->t->ds) == kMgErrNone;
}

bool MechTest::WaitIdle(MechVI* m, int32 deadlineMs) {
    return PumpUntil([&] { return m->t->state() == kVIStateIdle && m->t->e1()->state == 0; }, deadlineMs);
}

int32 Removers(MechFactory* f, int32 refnum) {
    // A count that GetStatus does not fill in stays -1, distinct from 0 for no waiters.
    int32 r = -1, i = -1;
    f->GetStatus(refnum, nullptr, &r, &i, nullptr, nullptr, nullptr, nullptr, 0);
    return r;
}

int32 Inserters(MechFactory* f, int32 refnum) {
    int32 r = -1, i = -1;
    f->GetStatus(refnum, nullptr, &r, &i, nullptr, nullptr, nullptr, nullptr, 0);
    return i;
}

} // namespace qxtest
