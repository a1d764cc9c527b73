// The diagram-I/O entries of the compiled-code callback table: file refnums,
// file primitives, posted procedures and datalog files.
#pragma once

#include "qxsource/typeddata/gencode.h"

const GenCodeEntry* DioGenCodeList(int32* count);
