// The managed-code (.NET) bridge of a target without a managed run time:
// the entry points exist so that callers link and run; they answer "not
// supported" (53) or a neutral value and read no argument.
#pragma once

#include "qxapi/automation.h"
#include "qxexport.h"
#include "qxtypes.h"
