// The seam steps of typed data (dataseams.h): the constant tables of the
// higher floors' routines that the data operations reach, and their
// installation.
#include "qxsource/app/dataseams.h"

#include "qxdata/objmgr.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/typeddata/chartseams.h"
#include "qxsource/typeddata/eventcodeseams.h"
#include "qxsource/typeddata/genrefnumseams.h"
#include "qxsource/typeddata/omseams.h"
#include "qxsource/vi/viobj.h"

namespace {

// Old event-type values through the execution system's event index table.
int32 ExecEventCodeTranslate(int32 oldValue, int32* out) {
    EventIndexMap(oldValue, out);
    return *out;
}

constexpr EventCodeSeams kEventCodeSeams = {&ExecEventCodeTranslate};

// A chart's history cleared by a data transfer clears what the remote panels
// and the host keep of it.
int32 HostClearChartExtraInfo(VIRec* vi, int32 chart, int32 slot) {
    return vi ? int32(RQXClearChartExtraInfo(vi->mainDS, chart, slot)) : 0;
}

constexpr QxChartExtraInfoSeams kChartExtraInfoSeams = {&FPServerClearChartExtraInfo, &HostClearChartExtraInfo};

} // namespace

void AppInstallEventCodeSeams() {
    gEventCodeSeams.Install(&kEventCodeSeams);
}
void AppRemoveEventCodeSeams() {
    gEventCodeSeams.Remove();
}

void AppInstallChartExtraInfoSeams() {
    gChartExtraInfoSeams.Install(&kChartExtraInfoSeams);
}
void AppRemoveChartExtraInfoSeams() {
    gChartExtraInfoSeams.Remove();
}

void AppInstallOMClassSeams() {
    gOMClassSeams.Install(OMClassSeamsTable());
}
void AppRemoveOMClassSeams() {
    gOMClassSeams.Remove();
}

// Generic refnums' saved forms go through the library sessions' manager.
void AppInstallGenRefnumFlatSeams() {
    gGenRefnumFlatSeams.Install(GenMgrFlatSeamsTable());
}
void AppRemoveGenRefnumFlatSeams() {
    gGenRefnumFlatSeams.Remove();
}
