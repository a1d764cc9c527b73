// What WSetLoopMode (window.h) asks of the user-interface layer above the
// manager layer: the loop-mode message, (post, message) with post 1 for the
// posted message 1027 (mode 3) and 0 for the sent message 768 (mode 4). A
// message counts as outstanding from the call until WLoopModeMessageDone.
// The composition root installs the user-interface layer's table
// (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct WLoopModeSeams {
    void (*message)(Bool32 post, int32 message);
};
// Least table: no user-interface layer takes the message (this target draws
// nothing); a change of mode asks for none.
extern QXSeam<WLoopModeSeams> gWLoopModeSeams;
