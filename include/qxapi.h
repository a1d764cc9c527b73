// The engine's exported API for external code: the libraries that VIs call
// and the engine's own test fakes compile against these headers only.
#pragma once

#include "qxapi/debug.h"
#include "qxapi/loader.h"
#include "qxapi/memory.h"
#include "qxexport.h"
#include "qxtypes.h"
