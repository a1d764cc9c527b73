// The quit sequence, the start-up VIs ("AutoLaunchVIs"), the opening of
// launch documents and of the top-level VIs of an archive, the menu commands
// a target without a display still receives, and the plug-in VIs. The quit
// state the other modules consult is vi/appquit.h; QuitApplication there
// runs this sequence once its seam step is installed (AppQuitSeamsTable).
//
// Main thread only.
#pragma once

#include "qxapi/paths.h"
#include "qxapi/window.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appquitseams.h"
#include "qxtypes.h"

class VIRec;

// The table that the quit seam step installs.
const AppQuitSeams* AppQuitSeamsTable();

// Services the quit consults: the host connection's quit notice
// (RQXDisconnectOnQuit, -1 ends the quit) while the host protocol runs
// (on from its start-up step to its shutdown step), the quit plug-in's
// answer (default: no plug-in).
void AppQuitTellsHost(bool on);

void AutoLaunchVIs(int32, int32, int32, int32);
// Opens the members of the VI library archive at path (null: the built
// application's own file) that are marked top level: 0 when one opened; 2
// when a member's path cannot be made; 43 when none opened (a built
// application shows the alert of string list 14545 item 10 or 11; otherwise
// the locate dialog, which cancels on this target).
MgErr OpenTopLevelVIsOfFile(Path path, int32 openFlags);
int32 DoMenuCommand(int32 menu, WindowRef window, int32 item, VIRec* vi);
MgErr RunPluginVI(int32 index, VIRec** viOut, bool call, int32 ignored, int32* answerOut);

// The launch documents: one open-document event (path, open flags, open
// mode), and the end of them.
void AppOpenDocument(Path path, int32 openFlags, int32 openMode);
void AppEndOfLaunchDocuments();
