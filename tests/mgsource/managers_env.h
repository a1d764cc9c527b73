// The managers every manager test runs with (managers_env.cpp).
#pragma once

namespace qxtest {

// Starts the memory, thread and time managers where they are not running
// (their init functions are idempotent). The test environment calls it
// before the first test; a fixture whose test stops one of them (MGExit,
// ThExit, MemExit) calls it at its end, so that the tests after it, and the
// next run of the same tests in this process, find them as the first did.
void StartManagers();

} // namespace qxtest
