// Sessions of outside libraries, as those libraries call the engine.
//
// A library that defines a generic refnum class registers its sessions under
// refnum objects (the 4-byte value a refnum holds is the object's address)
// and looks them up again; an image-acquisition library registers its
// sessions under cookies. Names are C strings; a refnum object is passed as
// the address of the variable that holds it.
#pragma once

#include "qxapi/cookie.h"
#include "qxexport.h"
#include "qxtypes.h"

struct RefObj;

extern "C" {
// Registers session under the refnum object of that name (empty: a new
// nameless object) and of the class (className, typeName), defining the
// class from the library name, the callback version and the open and close
// callback names when it is new. cleanupMode: 0 the class's, -1 none, else
// the close-on-stop mode. 1 for an empty class or type name or no out
// pointer, 2 when out of memory.
QX_EXPORT MgErr UDRegisterSesn(const char* refName, int32 session, const char* className, const char* typeName,
                               RefObj** refOut, int32 cleanupMode, const char* library, int32 callbackVersion,
                               const char* openName, const char* closeName);
// Releases the session (its cleanup removed), disposes a nameless object and
// clears *ref; 0.
QX_EXPORT MgErr UDUnregisterSesn(RefObj** ref);
// *session is cleared, then set from a registered object; 1 only when the
// session pointer is missing.
QX_EXPORT MgErr UDCookieToSesn(RefObj** ref, int32* session);
// The object's name into *name (resized as needed).
QX_EXPORT MgErr UDCookieToName(LStrHandle* name, RefObj** ref);

// Image-acquisition sessions. name is a short string (null: empty).
QX_EXPORT MgErr VidraRegisterNewSesn(ConstPStr name, int32 unused, int32 session, MCCookie* cookie);
QX_EXPORT MgErr VidraUnRegisterSesn(MCCookie* cookie, int32* session);
QX_EXPORT MgErr VidraReturnIDs(MCCookie* cookie, int32* session);
}
