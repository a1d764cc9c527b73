// The code-interface-node wizard of the desktop editor. The target edits
// nothing: the entry points answer "not supported" (53) and read no
// argument.
#pragma once

#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"
