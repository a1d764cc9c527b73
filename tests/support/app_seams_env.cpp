// Every test program runs with the engine's seams installed, as the program
// does from its start: a lower floor's calls upward (the execution system's
// to the VI Server and the front panels, ...) reach the real modules.
#include <gtest/gtest.h>

#include "qxsource/app/appseams.h"

namespace {

class AppSeamsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AppInstallSeams(); }
};

[[maybe_unused]] ::testing::Environment* const gAppSeams = ::testing::AddGlobalTestEnvironment(new AppSeamsEnvironment);

} // namespace
