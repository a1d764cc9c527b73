// The notice routine the fake libraries call back into: exported by the test
// program that loads them, which watches (or ignores) what they report.
#pragma once

#include "qxapi.h"

extern "C" QX_EXPORT void QXTestFixtureNote(const char* event, void* value);
