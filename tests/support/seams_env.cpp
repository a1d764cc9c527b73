// The seams of every test program: as the program does before the manager
// starts, the composition root's seam steps run once before any test, so
// that the lower floors reach the higher ones through the same tables as in
// the engine.

#include <gtest/gtest.h>

#include "qxsource/app/appseams.h"

namespace {

class SeamsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AppInstallSeams(); }
};
const auto* gSeamsEnv = ::testing::AddGlobalTestEnvironment(new SeamsEnvironment);

} // namespace
