// The one global environment of the manager tests: the memory, thread and
// time managers are started once for the whole program before any test runs
// (their init functions are idempotent, so a test may start one again).

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"

namespace {

class ManagersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(TimeMgrInit(), kMgErrNone);
    }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ManagersEnvironment);

} // namespace
