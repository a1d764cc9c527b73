// The procedures of the posting kinds that modules above this one own: the
// VI Server's node operations (gPostedNodeSeams) and the run-time menu
// requests, kinds 14-17 (gPostedMenuSeams). The application installs both;
// PostedProcForKind (postproc.h) asks this module's own dialogs first, then
// the menu table, then the node table.
#pragma once

#include "qxseams.h"
#include "qxsource/dio/postproc.h"

struct PostedKindSeams {
    // The procedure of a kind the table's owner serves; null for the others.
    PostedProc (*forKind)(int32 kind);
};
// Least tables: no procedure for any kind (a posting of one is refused).
extern QXSeam<PostedKindSeams> gPostedNodeSeams;
extern QXSeam<PostedKindSeams> gPostedMenuSeams;
