// The configuration manager's seams (OrbMgr.cpp).
//
// OrbCfqSeams: the configuration library's calls. The least table is the
// real service, the cfqcapi binding; nothing installs another, a test that
// needs its own configuration puts its table in for a while
// (tests/support/seam_scope.h).
//
// OrbDialogSeams: the VI Server's reference lookup, which OrbNewDialog calls.
// Least table: no lookup (answers null); this target shows no dialog, so
// nothing installs another.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct OrbCfqSeams {
    MgErr (*getCurrentRemoteConfiguration)(void*, void*, void*);
    MgErr (*getCurrentConfiguration)(void*);
    MgErr (*isCurrentConfigCurrent)();
    MgErr (*getU32Attrib)(void*, void*, void*);
    MgErr (*getCStringAttrib)(void*, void*, void*, void*);
    MgErr (*getAllVirtualChannels)(void*, void*, void*, void*, void*);
};
extern const OrbCfqSeams kOrbCfqSeamsLeast;
extern QXSeam<OrbCfqSeams> gOrbCfqSeams;

struct OrbDialogSeams {
    void* (*resolveVIRef)(uInt32 viRef);
};
extern QXSeam<OrbDialogSeams> gOrbDialogSeams;
