// The check of a VI's front-panel datalog path (see datalogpath.cpp).
#pragma once

#include "qxapi/paths.h"
#include "qxtypes.h"

class VIRec;

// Checks the path in the holder (a Path variable): 0 when it is kept (a
// path whose folder exists and, with newFile, that names no file) unless
// keepFolder; otherwise 7 without dialogAllowed, else the file dialog's
// answer (43 on this target) or, when a path was chosen, 0 with the path in
// the holder and the VI marked modified (10 for a declined replacement).
// No holder answers 1. Every error is logged.
MgErr CheckDatalogPathOf(Path* holder, VIRec* vi, ConstPStr viName, int32 keepFolder, int32 newFile,
                         int32 extraDialogBit, int32 dialogAllowed);
// The same for the VI's own datalog path, which the VI Server keeps with
// its state of the VI (set through the VI's properties): a VI of which the
// VI Server keeps no state has no holder (1). A chosen path is stored back.
MgErr CheckDatalogPath(VIRec* vi, int32 keepFolder, int32 newFile, int32 extraDialogBit, int32 dialogAllowed);
