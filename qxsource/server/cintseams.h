// The session conversions of the external-code function table (entries
// 52-55, cintfuncs.cpp): VISA, IVI and generic sessions to refnum objects
// and back, by name or by session value. The session managers live above
// the servers; their routines come through this seam, which the
// composition root installs.
//
// Least table: every conversion answers 53 (the service is absent) and
// touches none of its outputs.
#pragma once

#include "qxdata/td.h"
#include "qxseams.h"
#include "qxsource/server/refobj.h"
#include "qxtypes.h"

struct CIntSessionSeams {
    // The refnum object's name into *name (1 for a null pointer or an
    // object that is not registered).
    int32 (*cookieToName)(LStrHandle* name, RefObj** ref);
    // The refnum object of a name for the refnum type td, made when there is
    // none; a null name gives a null object.
    int32 (*nameToCookie)(LStrHandle name, const TD* td, RefObj** out);
    // The refnum object holding a session value (made when there is none).
    int32 (*sesnToCookie)(uInt32 session, const TD* td, RefObj** out);
    // The session value a refnum object holds.
    int32 (*cookieToSesn)(RefObj** ref, uInt32* session, const TD* td);
};

extern QXSeam<CIntSessionSeams> gCIntSessionSeams;
