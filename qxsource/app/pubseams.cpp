// The publishing client's seams, filled by the composition root.
#include "qxsource/app/pubseams.h"

#include "qxsource/dio/filerefnum.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/publishing/diagramtl.h"
#include "qxsource/publishing/fptessline.h"

namespace {

constexpr RefNumTesslineSeams kRefNumTessline{&RTTesslineRefIsValid};

} // namespace

// Publishing refnums are live while the diagram refnums' jar holds them.
void AppInstallRefNumTesslineSeams() {
    gRefNumTesslineSeams.Install(&kRefNumTessline);
}
void AppRemoveRefNumTesslineSeams() {
    gRefNumTesslineSeams.Remove();
}

// The update queue's binding kinds reach the front-panel bindings.
void AppInstallFPBindingSeams() {
    gFPBindingSeams.Install(&kFPTLBindingSeams);
}
void AppRemoveFPBindingSeams() {
    gFPBindingSeams.Remove();
}
