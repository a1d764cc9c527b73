// The host side's own trace. It is not the engine: it reports on stderr,
// never through the engine's debug reports (which may themselves travel
// through this channel). Level 0 is errors; higher levels add detail.
#pragma once

#include <cstdint>

namespace hostproxy {

// Lines of level <= the current level are printed (default 0).
void SetTraceLevel(int32_t level);
int32_t TraceLevel();
void Trace(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace hostproxy
