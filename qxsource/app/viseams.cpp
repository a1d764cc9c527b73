// The seam steps of typed data and the VI floor (viseams.h): the constant
// tables of the higher floors' routines and their installation.
#include "qxsource/app/viseams.h"

#include <iterator>

#include "qxsource/app/appquit.h"
#include "qxsource/app/appstart.h"
#include "qxsource/conn/vref.h"
#include "qxsource/dio/diogencode.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/ivi.h"
#include "qxsource/dio/taggeddata.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/dio/tcpsupp.h"
#include "qxsource/dio/visaprims.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/execgencode.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/mechcode.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/publishing/diagramtl.h"
#include "qxsource/publishing/qxwaveform.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/automgr.h"
#include "qxsource/typeddata/gencodeseams.h"
#include "qxsource/vi/appquitseams.h"
#include "qxsource/vi/dataspaceseams.h"
#include "qxsource/vi/linkerseams.h"
#include "qxsource/vi/vitagseams.h"

namespace {

// The callback slots of execution, reference objects, automation, the VI
// Server, front-panel update queues, events and the mechanism code, in the
// order they register after typed data's own.
// Sized by its entries, so a list added here can never leave an empty one.
constexpr GenCodeListProc kUpperGenCodeLists[] = {
    &ExecGenCodeList,    &RefObjGenCodeList,      &AutoMgrGenCodeList, &VIServerGenCodeList,
    &FPGenCodeList,      &EventGenCodeList,       &MechGenCodeList,    &DioGenCodeList,
    &TCPSuppGenCodeList, &GpibGenCodeList,        &GenMgrGenCodeList,  &IviGenCodeList,
    &TagGenCodeList,     &TesslineRefGenCodeList, &VisaGenCodeList,    &WaveformGenCodeList};

const GenCodeListProc* UpperGenCodeLists(int32* count) {
    *count = int32(std::size(kUpperGenCodeLists));
    return kUpperGenCodeLists;
}

constexpr GenCodeSeams kGenCodeSeams = {&UpperGenCodeLists};

constexpr LinkerSeams kLinkerSeams = {&ProfUnlinkUpdate};

constexpr DataSpaceSeams kDataSpaceSeams = {&ExecMultiThreaded,  &ExecInitDataSpace,    &ExecDisposeDataSpace,
                                            &UpdateDSDebugState, &ResetVIForDisposal,   &DisposeProxyVI,
                                            &EndProxyCallsOf,    &ProxyCallsIn,         &AbandonProxyVIs,
                                            &FPDataSpaceDispose, &DisposeAllFPObservers};

// The application's open and run of a VI: the loader's and the execution
// system's once the execution system has started.
constexpr AppOpenSeams kAppOpen = {&AppStartedOpenVI, &AppStartedRunVI};

} // namespace

void AppInstallGenCodeSeams() {
    gGenCodeSeams.Install(&kGenCodeSeams);
}
void AppRemoveGenCodeSeams() {
    gGenCodeSeams.Remove();
}

void AppInstallOpenSeams() {
    gAppOpenSeams.Install(&kAppOpen);
}
void AppRemoveOpenSeams() {
    gAppOpenSeams.Remove();
}
bool AppOpenSeamsOwn() {
    return gAppOpenSeams.Current() == &kAppOpen;
}

void AppInstallQuitSeams() {
    gAppQuitSeams.Install(AppQuitSeamsTable());
}
void AppRemoveQuitSeams() {
    gAppQuitSeams.Remove();
}

void AppInstallLinkerSeams() {
    gLinkerSeams.Install(&kLinkerSeams);
}
void AppRemoveLinkerSeams() {
    gLinkerSeams.Remove();
}

void AppInstallDataSpaceSeams() {
    gDataSpaceSeams.Install(&kDataSpaceSeams);
}
void AppRemoveDataSpaceSeams() {
    gDataSpaceSeams.Remove();
}

void AppInstallVITagSeams() {
    gVITagSeams.Install(TaggedDataVITagSeamsTable());
}

void AppRemoveVITagSeams() {
    gVITagSeams.Remove();
}
