// Code-interface-node wizard stubs: the wizard belongs to the editor, which
// the target does not have. Owns nothing; no locks.
#include "qxsource/base/wizard.h"

extern "C" {

MgErr CINCopyWizardTemplate(void*, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr CINGetObjType(void*, int32*) noexcept {
    return kMgErrNotSupported;
}
MgErr CINGetWizardData(void*, UHandle*) noexcept {
    return kMgErrNotSupported;
}
MgErr CINSetWizardData(void*, UHandle) noexcept {
    return kMgErrNotSupported;
}

} // extern "C"
