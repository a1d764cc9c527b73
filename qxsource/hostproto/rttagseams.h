// The host protocol's tag lists: the host's tag-list request, the body of
// its acknowledgement and the end of a host connection are answered by the
// tag registry of diagram I/O, a floor above. Installed with the
// application's seams, before the host protocol's listener runs.
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"

struct RQXTagSeams {
    // kOpUpdateRemoteTagList received.
    RQXHandler tagListRequest;
    // The body of kOpUpdateRemoteTagListAck.
    RQXBuilder tagListAck;
    // A host connection ended (main thread), with its key (its mConnId),
    // after its VIs and channels have let go of it.
    void (*connectionEnded)(uInt32 connectionKey);
};

// Least table: the request acknowledged without a list (as a target without
// tags), an empty acknowledgement body, nobody told of ended connections.
extern QXSeam<RQXTagSeams> gRQXTagSeams;
