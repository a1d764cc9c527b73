// Shared between the object manager's registry (om.cpp) and its class
// manager modules: the fixed managers OMInit registers and the built-in
// manager's module state.
#pragma once

#include <array>

#include "qxdata/objmgr.h"

namespace om {

// The seven managers OMInit registers, in registration order (built-in
// objects, VISA, Vidra, event registration, IVI, Tessline, User Event). A
// manager that cannot be made is left out (null entries are skipped).
std::array<OMClassMgr*, 7> MakeFixedManagers();
// Resets the built-in manager's module state (built flag, cached
// identifiers, cached-class counter) at OMUninit.
void ResetBuiltinState();
// Object class table answers for the comparison seam.
bool ObjClassKnown(int16 objectClass);
bool ObjClassHasTypePartOf(int16 objectClass);

} // namespace om
