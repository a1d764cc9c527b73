// What the execution system asks of the front-panel side of the host
// protocol: the panel transfer of a data space (its DCO table checked and
// its update queue made when the layout is set up), the main thread's turn
// at a data space's update queue (internal event kIEvFPUpdateQueue), a
// probe's one DCO (the value a probe shows the host), a DCO's value written
// or read back by the code procs, and a VI's own panel (loaded before
// CallInstrument calls the VI; its saved position moved by VI flag group 0).
//
// The host protocol sits above the execution system, so these calls go
// through the table below, installed by the composition root. Until it is
// installed, the least table answers as a target without front panels: a
// data space has nothing to set up and no DCOs, nothing is shown.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class VIRec;
struct QXDataSpaceHeader;

struct ExecPanelSeams {
    // Checks the data space's DCO table and makes its update queue; an
    // error refuses the VI.
    MgErr (*dataSpaceInit)(QXDataSpaceHeader* ds);
    // The main thread serves the data space's update queue.
    void (*dispatchUpdates)(UHandle dsh, VIRec* vi);
    // The data space's DCOs: their count, the offset of one's type in the
    // data space's type map (-1: no such DCO), a value written to one as
    // compiled code writes it (mode as the DCO transfer takes it).
    int32 (*dcoCount)(QXDataSpaceHeader* ds);
    int32 (*dcoTypeOffset)(QXDataSpaceHeader* ds, int32 dcoIndex);
    MgErr (*writeDCO)(QXDataSpaceHeader* ds, int32 dcoIndex, const void* value, int32 mode);
    // A DCO's transfer slot read into destination as compiled code reads it
    // (mode as the DCO transfer takes it: 2 always copies).
    MgErr (*transferDCO)(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination, int32 mode);
    // A probe's DCO 0 stops comparing and transferring (the probe writes it).
    void (*quietProbeDCO)(QXDataSpaceHeader* ds);
    // Loads the VI's front panel before CallInstrument calls it (0 or its
    // error).
    MgErr (*loadPanel)(VIRec* vi);
    // VI flag group 0 changed the panel's bit 0x400: set, the panel's saved
    // position goes to the screen rectangle's top-left; clear, it is cleared.
    void (*movePanelOrigin)(VIRec* vi, bool set);
    // A panel attaches to (non-null) or leaves (null) the data space: each
    // DCO takes its update mode (localPanel: the panel is shown here and
    // keeps its no-post marks) and the panel becomes the data space's
    // front-panel target.
    void (*setFrontPanel)(QXDataSpaceHeader* ds, void* panel, bool localPanel);
    // Whether remote-panel observers want the VI's panel updates.
    bool (*observersWantUpdates)(VIRec* vi);
    // The panel attached to the data space (its front-panel target), null
    // for none.
    void* (*frontPanel)(QXDataSpaceHeader* ds);
    // Whether the VI stands for a panel a remote controller client shows
    // (served elsewhere), and the set-to-defaults request sent for it to
    // that panel's server (0 or its error).
    bool (*remoteClientPanel)(VIRec* vi);
    MgErr (*remoteSetAllDflt)(VIRec* vi, int32 arg);
};

extern QXSeam<ExecPanelSeams> gExecPanelSeams; // least table: no front panels
