// The one global environment of the manager tests: the memory, thread and
// time managers are started once for the whole program before any test runs
// (their init functions are idempotent, so a test may start one again); a
// test that stops one starts it again at its end (StartManagers).

#include "tests/mgsource/managers_env.h"

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"

namespace qxtest {

void StartManagers() {
    ASSERT_EQ(MemInit(), kMgErrNone);
    ASSERT_EQ(ThInit(), kMgErrNone);
    ASSERT_EQ(TimeMgrInit(), kMgErrNone);
}

} // namespace qxtest

namespace {

class ManagersEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qxtest::StartManagers(); }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ManagersEnvironment);

} // namespace
