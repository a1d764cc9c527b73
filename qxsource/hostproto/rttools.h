// Connects the host protocol's probe and profiling commands to the
// execution system's probes and profiler (on), or back to their "not
// supported" answers (off). Main thread.
#pragma once

void RQXToolsInstall(bool on);
