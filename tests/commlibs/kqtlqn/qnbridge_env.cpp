// The networking library's base state and the real-time lock are set up once
// for the whole test program, as the engine's start-up does.
#include <gtest/gtest.h>

#include "quillon/qnbase.h"
#include "quillon/rtpoints/pointmaster.h"

namespace {

class RealTimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(QnBaseInit());
        ASSERT_TRUE(QnRealTimeInit());
    }
    void TearDown() override {
        QnRealTimeUninit();
        QnBaseUninit();
    }
};

[[maybe_unused]] ::testing::Environment* const gRealTime = ::testing::AddGlobalTestEnvironment(new RealTimeEnvironment);

} // namespace
