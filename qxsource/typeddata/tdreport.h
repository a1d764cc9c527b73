// Reports of the typed-data walkers.
//
//  - TDCallerFault: a descriptor that a caller should never have handed in
//    (a data size of a connector pane, an array operation on a non-array).
//    Validated outside input cannot reach these: fatal severity.
//  - TDDataFault: a condition that a validated descriptor from outside can
//    still reach (an odd but well-formed code where a test does not expect
//    it). It is reported at DWarn severity and the documented fallback is
//    used, so outside input never ends the engine.
//  - TDDevReport: a development report; the caller goes on.
#pragma once

#include "mgsource/debug/dbgtools.h"

#define TDCallerFault(msg) QX_DBG_SITE(kDbgAbort).Printf("%s", (msg))
#define TDDataFault(msg) QX_DBG_SITE(kDbgWarn).Printf("%s", (msg))
#define TDDevReport(...) DevAssertSite(__FILE__, __LINE__, "", 0).Printf(__VA_ARGS__)
