// What the run-time menus (progmenu.h) ask of the floors above the base
// services: a VI's observers (the host environment and remote front panels,
// which the execution system keeps), the document-modification trace, and
// the folder a relative menu path is taken from (qxseams.h).
#pragma once

#include <vector>

#include "mgsource/files/pathmgr.h"
#include "qxseams.h"
#include "qxtypes.h"

struct RTMenuVI;
class RTMenuObserver;

struct RTMenuSeams {
    // The VI's observers in list order.
    void (*observers)(RTMenuVI* vi, std::vector<RTMenuObserver*>* out);
    // Whether any observer is a remote front panel.
    bool (*hasRemoteObservers)(RTMenuVI* vi);
    // The document-modification trace.
    void (*docModTrace)(RTMenuVI* vi, int32 zero, uInt32 mask);
    // The folder a relative menu path is taken from.
    MgErr (*menuBaseFolder)(Path* out);
};
// Least table: no observers, none remote, no trace, no base folder (7). No
// higher floor provides these yet: the least table answers on this target.
extern QXSeam<RTMenuSeams> gRTMenuSeams;
