// Every test program runs with the engine's seams installed, as the program
// installs them before the manager starts: a lower floor's calls into a
// higher one reach the real modules. A test of a least table removes the
// seam itself (and puts it back).
//
// A test that needs a fixed port of the machine (named by qx_test_lock in
// the test CMake files) is run with QX_TEST_MACHINE_LOCK naming its lock:
// ctest's resource lock keeps apart the tests of one ctest run only, so the
// program also holds a file lock of that name for its whole life, which
// keeps apart two runs of the suite on one machine (two checkouts, a load
// run's copies side by side).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qxsource/app/appseams.h"

namespace {

// Taken before main (a static object's constructor: the lock must be held
// before the first test, and the descriptor lives until the process ends).
struct MachineLock {
    MachineLock() {
        const char* name = std::getenv("QX_TEST_MACHINE_LOCK");
        if (!name || !*name) return;
        const char* dir = std::getenv("TMPDIR");
        const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qxtest-lock-" + name;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "test machine lock %s: cannot open: %d\n", path.c_str(), errno);
            return;
        }
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Held for the process: the programs it starts (a death test's
        // child re-runs this program) must not wait for it in their turn.
        unsetenv("QX_TEST_MACHINE_LOCK");
    }
};

[[maybe_unused]] const MachineLock gMachineLock;

class SeamsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AppInstallSeams(); }
};

[[maybe_unused]] ::testing::Environment* const gSeams = ::testing::AddGlobalTestEnvironment(new SeamsEnvironment);

} // namespace
