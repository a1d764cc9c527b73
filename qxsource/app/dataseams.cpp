// The seam steps of typed data (dataseams.h): the constant tables of the
// higher floors' routines that the data operations reach, and their
// installation.
#include "qxsource/app/dataseams.h"

#include "qxsource/exec/eventrt.h"
#include "qxsource/typeddata/eventcodeseams.h"

namespace {

// Old event-type values through the execution system's event index table.
int32 ExecEventCodeTranslate(int32 oldValue, int32* out) {
    EventIndexMap(oldValue, out);
    return *out;
}

constexpr EventCodeSeams kEventCodeSeams = {&ExecEventCodeTranslate};

} // namespace

void AppInstallEventCodeSeams() {
    gEventCodeSeams.Install(&kEventCodeSeams);
}
void AppRemoveEventCodeSeams() {
    gEventCodeSeams.Remove();
}
