// The composition root's step for the run-time menus: a VI's menu requests
// go to the VI's front-panel observers (the host environment, the target's
// own observer and remote front panels), a remote panel's answer comes back
// through its pending reference, menu paths are taken from the run-time
// menu folder and changes reach the modification trace. Entry of
// appseams.cpp's table.
#pragma once

void AppInstallRTMenuSeams();
void AppRemoveRTMenuSeams();
