// Handle-based lists of fixed-size elements (GnrcList) and the same block
// used through a plain pointer (FixedGenericList, which never grows).
//
// Every call passes the element size, which must equal the block's; a wrong
// size, a null list or a null key is reported as an internal warning naming
// the function and answered with the failure value, without touching memory.
// The lists have no locks: each belongs to one owner.
#pragma once

#include "qxapi/lists.h"
#include "qxexport.h"
#include "qxtypes.h"
