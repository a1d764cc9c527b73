// The networking library's base state is set up once for the whole test
// program, as the engine's start-up does before any library code runs.
#include <gtest/gtest.h>

#include "quillon/qnbase.h"

namespace {

class QuillonEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(QnBaseInit()); }
    void TearDown() override { QnBaseUninit(); }
};

[[maybe_unused]] ::testing::Environment* const gQuillon = ::testing::AddGlobalTestEnvironment(new QuillonEnvironment);

} // namespace
