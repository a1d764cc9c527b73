// Many asynchronous transfers pending on one VISA session at once: each is
// polled to its own end with its own bytes, whatever order the polls come
// in and however many are started; aborted and restarted transfers leave
// nothing listed on the session's record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qxsource/dio/visa_fixture.h"

namespace {

using namespace omtest;
using namespace visatest;

constexpr int32 kWarnMaxCount = 0x3FFF0006; // a read that stopped at its count
const std::string kIdn = "QX,MODEL-7,0042,1.0\n";

// The transfers listed on a record.
int32 Listed(VisaSession* rec) {
    return rec && rec->transfers ? *reinterpret_cast<const int32*>(*rec->transfers) : 0;
}

struct Pending {
    VisaIOControl ctl{0, 1, 0, 0};
    LStrHandle data = nullptr;
    uInt32 count = 0;
};

class VisaTransfers : public VisaPrims, public ::testing::WithParamInterface<int32> {
protected:
    // Starts n one-byte reads of the instrument's answer to "*IDN?": read i
    // holds its character i once it ends.
    std::vector<Pending> StartReads(int32 n) {
        EXPECT_EQ(Write("*IDN?\n"), 0);
        std::vector<Pending> t(static_cast<size_t>(n));
        for (Pending& p : t) {
            EXPECT_EQ(VisaRead(&mObj, &p.data, 1, &p.count, &p.ctl, AsTD(mTD)), 0);
            EXPECT_EQ(p.ctl.pending, 1);
        }
        return t;
    }
    int32 Step(Pending& p, int32 step) {
        p.ctl.step = step;
        return VisaRead(&mObj, &p.data, 1, &p.count, &p.ctl, AsTD(mTD));
    }
    void Free(std::vector<Pending>& t) {
        for (Pending& p : t)
            DSDisposeHandle(reinterpret_cast<UHandle>(p.data));
    }
};

// All transfers started, then polled last first: the session's completion
// events come oldest first, and each reaches the transfer whose job it ends.
TEST_P(VisaTransfers, EveryPendingReadIsPolledToItsOwnEnd) {
    const int32 n = GetParam();
    std::vector<Pending> t = StartReads(n);
    EXPECT_EQ(Listed(Rec(mObj)), n);
    for (int32 i = n - 1; i >= 0; --i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        Pending& p = t[size_t(i)];
        for (int32 polls = 0; polls < 5 && p.ctl.pending; ++polls)
            ASSERT_EQ(Step(p, 2), 0);
        EXPECT_EQ(p.ctl.pending, 0);
        EXPECT_EQ(p.ctl.status, kWarnMaxCount);
        EXPECT_EQ(p.count, 1u);
        EXPECT_EQ(Text(p.data), kIdn.substr(size_t(i), 1));
    }
    EXPECT_EQ(Listed(Rec(mObj)), 0);
    Free(t);
}

// Aborts (every other transfer) end their own jobs and consume their own
// completion events only; the rest still end with their bytes, and nothing
// stays listed.
TEST_P(VisaTransfers, AbortsLeaveTheOthersAndNoEntriesBehind) {
    const int32 n = GetParam();
    // No job ends by itself while the aborts poll (each poll counts one wait
    // of every job).
    Switch("asyncWaits", n);
    std::vector<Pending> t = StartReads(n);
    for (int32 i = 0; i < n; i += 2) {
        ASSERT_EQ(Step(t[size_t(i)], 3), 0);
        EXPECT_EQ(t[size_t(i)].ctl.pending, 0);
        EXPECT_EQ(t[size_t(i)].ctl.status, 0); // the termination's own status
    }
    EXPECT_EQ(Listed(Rec(mObj)), n / 2);
    for (int32 i = 1; i < n; i += 2) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        Pending& p = t[size_t(i)];
        for (int32 polls = 0; polls < n && p.ctl.pending; ++polls)
            ASSERT_EQ(Step(p, 2), 0);
        EXPECT_EQ(p.ctl.pending, 0);
        EXPECT_EQ(p.count, 1u);
        EXPECT_EQ(Text(p.data), kIdn.substr(size_t(i), 1));
    }
    EXPECT_EQ(Listed(Rec(mObj)), 0);
    Free(t);
}

INSTANTIATE_TEST_SUITE_P(Counts, VisaTransfers, ::testing::Values(9, 12));

// A control block started anew before its transfer was polled to its end
// (a VI aborted without its abort step, run again) replaces its entry: the
// old job's event is nobody's, and the new transfer ends with its own.
TEST_F(VisaPrims, ARestartedControlBlockKeepsOneEntryAndItsOwnJob) {
    ASSERT_EQ(Write("*IDN?\n"), 0);
    VisaIOControl ctl{0, 1, 0, 0};
    LStrHandle first = nullptr;
    uInt32 n = 0;
    ASSERT_EQ(VisaRead(&mObj, &first, 3, &n, &ctl, AsTD(mTD)), 0); // "QX,"
    ctl = {0, 1, 0, 0};
    ASSERT_EQ(VisaRead(&mObj, &mData, 5, &n, &ctl, AsTD(mTD)), 0); // "MODEL"
    EXPECT_EQ(Listed(Rec(mObj)), 1);
    ctl.step = 2;
    for (int32 polls = 0; polls < 5 && ctl.pending; ++polls)
        ASSERT_EQ(VisaRead(&mObj, &mData, 5, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(ctl.pending, 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(Text(mData), "MODEL");
    EXPECT_EQ(Listed(Rec(mObj)), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(first));
}

} // namespace
