// The DioRemoteDialogSeams table postproc.cpp calls through, apart from its module's header (postproc.h).
#pragma once

#include "qxseams.h"
#include "qxsource/dio/postproc.h"

// The remote front panel's part in the dialogs. The remote panels sit
// outside this module's reach, so the application installs the table.
// Least table: no dialog is remote.
struct DioRemoteDialogSeams {
    // Whether a VI among the waiting clump's VI and its callers has a remote
    // front-panel observer.
    bool (*isRemote)(QE* qe);
    // Hands a one-button (1), two-button (2) or convert (8) dialog to the
    // remote panel, starts its asynchronous reference and stores it in word
    // 4 of the block: 1 when started (its completion fires the occurrence
    // and returns the record), 0 when it could not be.
    int32 (*startDialog)(int32 kind, void* block, QE* qe);
};
extern QXSeam<DioRemoteDialogSeams> gDioRemoteDialogSeams;
