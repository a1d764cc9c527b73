// The execution system's routines in the compiled-code callback table: the
// registration list that InitGenCode runs.
#pragma once

#include "qxsource/typeddata/gencode.h"

const GenCodeEntry* ExecGenCodeList(int32* count);
