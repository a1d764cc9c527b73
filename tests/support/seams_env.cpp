// Every test program runs with the engine's seams installed, as the program
// installs them before the manager starts: a lower floor's calls into a
// higher one reach the real modules. A test of a least table removes the
// seam itself (and puts it back).
#include <gtest/gtest.h>

#include "qxsource/app/appseams.h"

namespace {

class SeamsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AppInstallSeams(); }
};

[[maybe_unused]] ::testing::Environment* const gSeams = ::testing::AddGlobalTestEnvironment(new SeamsEnvironment);

} // namespace
