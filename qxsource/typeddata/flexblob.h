// The component core's byte-block interface and the data-publishing client's
// value container interface as typed data calls them: the core's own
// (commlibs/kqcom/flexdata/flexiface.h), so one set of interfaces exists. Typed data uses the
// block's read pointer, size, write pointer and set-size, and the
// container's copy-to-blob (slot 30).
#pragma once

#include "commlibs/kqcom/flexdata/flexiface.h"
#include "qxsource/typeddata/ikqstr.h"
#include "qxtypes.h"
