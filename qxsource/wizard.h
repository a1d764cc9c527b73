// The code-interface-node wizard of the desktop editor. The target edits
// nothing: the entry points answer "not supported" (53) and read no
// argument.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
QX_EXPORT QX_CALLBACK MgErr CINCopyWizardTemplate(void* node, void* templ) noexcept;
QX_EXPORT QX_CALLBACK MgErr CINGetObjType(void* node, int32* typeOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr CINGetWizardData(void* node, UHandle* dataOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr CINSetWizardData(void* node, UHandle data) noexcept;
}
