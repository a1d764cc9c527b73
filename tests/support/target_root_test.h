// A test fixture on a temporary target root of its own: the platform's
// drives point at it and the Win32 callers' environment starts afresh, both
// undone after the test. Fixtures that start more override SetUp/TearDown and
// call these in their place.
#pragma once

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/target_root.h"

namespace qxtest {

class TargetRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
    }
    void TearDown() override {
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    TempTargetRoot mRoot;
};

} // namespace qxtest
