// The publishing client's seams, filled by the composition root.
#include "qxsource/app/pubseams.h"

#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/filerefnumseams.h"
#include "qxsource/hostproto/fpbindingseams.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/publishing/diagramtl.h"
#include "qxsource/publishing/fptessline.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "qxsource/vi/appclassseams.h"
#include "qxsource/vi/vibindingseams.h"

namespace {

constexpr RefNumTesslineSeams kRefNumTessline{&RTTesslineRefIsValid};
constexpr VIBindingSeams kVIBindings{&FPTLVIBindingsLoad, &FPTLVIBindingsDispose};
constexpr AppClassSeams kAppClasses{&QXHostClassMake};

} // namespace

// Publishing refnums are live while the diagram refnums' jar holds them.
void AppInstallRefNumTesslineSeams() {
    gRefNumTesslineSeams.Install(&kRefNumTessline);
}
void AppRemoveRefNumTesslineSeams() {
    gRefNumTesslineSeams.Remove();
}

// The front-panel bindings: the update queue's binding kinds, the loader's
// stored tables and the VIs' disposal reach them.
void AppInstallFPBindingSeams() {
    gFPBindingSeams.Install(&kFPTLBindingSeams);
    gVIBindingSeams.Install(&kVIBindings);
}
void AppRemoveFPBindingSeams() {
    gVIBindingSeams.Remove();
    gFPBindingSeams.Remove();
}

// Idempotent, as the steps that call them.
void AppInstallAppClassSeams() {
    if (gAppClassSeams.Current() != &kAppClasses) gAppClassSeams.Install(&kAppClasses);
}
void AppRemoveAppClassSeams() {
    if (gAppClassSeams.Current() == &kAppClasses) gAppClassSeams.Remove();
}
