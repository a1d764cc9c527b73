// The editor's programmatic find: nothing to find on a target without an
// editor. External code that imports the entries gets fixed answers.
#pragma once

#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"
