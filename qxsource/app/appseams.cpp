// The table of seam steps (appseams.h). Each entry names one ...Seams table
// of a lower floor and installs the higher floor's routines into it; the
// entries are ordered from the lowest floor up, and removed top down.
// Calls every floor; no lock (start-up and shutdown run on the main thread).

#include "qxsource/app/appseams.h"

#include "qxsource/app/lowseams.h"

#include <iterator>

#include "qxsource/app/baseseams.h"
#include "qxsource/app/connseams.h"
#include "qxsource/app/dataseams.h"
#include "qxsource/app/execseams.h"
#include "qxsource/app/hostseams_app.h"
#include "qxsource/app/lastseams.h"
#include "qxsource/app/menuseams.h"
#include "qxsource/app/nodeseams.h"
#include "qxsource/app/pubseams.h"
#include "qxsource/app/refseams.h"
#include "qxsource/app/serverseams.h"
#include "qxsource/app/viseams.h"
#include "qxsource/app/vrefseams_app.h"
#include "qxsource/dio/tagmgr.h"

namespace {

// One entry per seam, lowest floor first.
constexpr AppSeamStep kSteps[] = {
    // The manager layer.
    {"NCWinSockSeams", &AppInstallNCWinSockSeams, &AppRemoveNCWinSockSeams},
    {"QnSocketSeams", &AppInstallQnSocketSeams, &AppRemoveQnSocketSeams},
    {"MgAppSeams", &AppInstallMgAppSeams, &AppRemoveMgAppSeams},
    {"ExtCodeSeams", &AppInstallExtCodeSeams, &AppRemoveExtCodeSeams},
    {"ExtCodeLogSeams", &AppInstallExtCodeLogSeams, &AppRemoveExtCodeLogSeams},
    {"WBackgroundSeams", &AppInstallWBackgroundSeams, &AppRemoveWBackgroundSeams},
    {"MemAlertSeams", &AppInstallMemAlertSeams, &AppRemoveMemAlertSeams},
    {"DllFetchSeams", &AppInstallDllFetchSeams, &AppRemoveDllFetchSeams},
    {"WHostSeams", &AppInstallWHostSeams, &AppRemoveWHostSeams},
    // The application's base services.
    {"PrefServerSeams", &AppInstallPrefServerSeams, &AppRemovePrefServerSeams},
    {"PrefAppSeams", &AppInstallPrefAppSeams, &AppRemovePrefAppSeams},
    {"StubAlertSeams", &AppInstallStubAlertSeams, &AppRemoveStubAlertSeams},
    {"KQTLFileDialogSeams", &AppInstallKQTLFileDialogSeams, &AppRemoveKQTLFileDialogSeams},
    {"RefNumTesslineSeams", &AppInstallRefNumTesslineSeams, &AppRemoveRefNumTesslineSeams},
    // Typed data and VIs.
    {"EventCodeSeams", &AppInstallEventCodeSeams, &AppRemoveEventCodeSeams},
    {"ChartExtraInfoSeams", &AppInstallChartExtraInfoSeams, &AppRemoveChartExtraInfoSeams},
    {"OMClassSeams", &AppInstallOMClassSeams, &AppRemoveOMClassSeams},
    {"GenRefnumFlatSeams", &AppInstallGenRefnumFlatSeams, &AppRemoveGenRefnumFlatSeams},
    {"RefnumSeams", &AppInstallRefnumSeams, &AppRemoveRefnumSeams},
    {"GenCodeSeams", &AppInstallGenCodeSeams, &AppRemoveGenCodeSeams},
    {"LinkerSeams", &AppInstallLinkerSeams, &AppRemoveLinkerSeams},
    {"DataSpaceSeams", &AppInstallDataSpaceSeams, &AppRemoveDataSpaceSeams},
    {"AppQuitSeams", &AppInstallQuitSeams, &AppRemoveQuitSeams},
    {"AppOpenSeams", &AppInstallOpenSeams, &AppRemoveOpenSeams},
    {"VIObjSeams", &AppInstallVIObjSeams, &AppRemoveVIObjSeams},
    {"VIOpenExecSeams", &AppInstallVIOpenExecSeams, &AppRemoveVIOpenExecSeams},
    {"VITagSeams", &AppInstallVITagSeams, &AppRemoveVITagSeams},
    {"AppFilesReportSeams", &AppInstallAppFilesReportSeams, &AppRemoveAppFilesReportSeams},
    // The execution system.
    {"GenRefnumSeams", &AppInstallGenRefnumSeams, &AppRemoveGenRefnumSeams},
    {"ExecVIServerSeams", &AppInstallExecVIServerSeams, &AppRemoveExecVIServerSeams},
    {"ExecPanelSeams", &AppInstallExecPanelSeams, &AppRemoveExecPanelSeams},
    {"QXClientSeams", &AppInstallQXClientSeams, &AppRemoveQXClientSeams},
    {"TargetExecSeams", &AppInstallTargetExecSeams, &AppRemoveTargetExecSeams},
    {"StepHostSeams", &AppInstallStepHostSeams, &AppRemoveStepHostSeams},
    {"PxCalleeSeams", &AppInstallPxCalleeSeams, &AppRemovePxCalleeSeams},
    {"ExtCodeExecSeams", &AppInstallExtCodeExecSeams, &AppRemoveExtCodeExecSeams},
    {"ExecResetSeams", &AppInstallExecResetSeams, &AppRemoveExecResetSeams},
    {"VIStateSeams", &AppInstallVIStateSeams, &AppRemoveVIStateSeams},
    // Protocol connections and the servers.
    {"ConnWebSeams", &AppInstallWebSeams, &AppRemoveWebSeams},
    {"ConnObjRefSeams", &AppInstallObjRefSeams, &AppRemoveObjRefSeams},
    {"ConnPanelSeams", &AppInstallPanelSeams, &AppRemovePanelSeams},
    {"ProxyRefSeams", &AppInstallProxyRefSeams, &AppRemoveProxyRefSeams},
    {"VIServerSeams", &AppInstallVIServerSeams, &AppRemoveVIServerSeams},
    {"VIServerMemberSeams", &AppInstallVIServerMemberSeams, &AppRemoveVIServerMemberSeams},
    {"TSTypeSeams", &AppInstallTSTypeSeams, &AppRemoveTSTypeSeams},
    {"FPMsgReleaseSeams", &AppInstallFPMsgReleaseSeams, &AppRemoveFPMsgReleaseSeams},
    // The host protocol and the servers.
    {"FPDCOSeams", &AppInstallFPDCOSeams, &AppRemoveFPDCOSeams},
    {"FPBindingSeams", &AppInstallFPBindingSeams, &AppRemoveFPBindingSeams},
    {"RQXHandlerSeams", &AppInstallHostHandlerSeams, &AppRemoveHostHandlerSeams},
    {"RQXTagSeams", &AppInstallHostTagSeams, &AppRemoveHostTagSeams},
    {"RQXServerSeams", &AppInstallRQXServerSeams, &AppRemoveRQXServerSeams},
    {"QxWebSeams", &AppInstallQxWebSeams, &AppRemoveQxWebSeams},
    {"AppMemberSeams", &AppInstallAppMemberSeams, &AppRemoveAppMemberSeams},
    // Diagram I/O.
    // Seams whose higher floor's routines came last (lastseams.h).
    {"SpecialDirSeams", &AppInstallSpecialDirSeams, &AppRemoveSpecialDirSeams},
    {"TextFileSeams", &AppInstallTextFileSeams, &AppRemoveTextFileSeams},
    {"ByteStreamSeams", &AppInstallByteStreamSeams, &AppRemoveByteStreamSeams},
    {"ArchiveSeams", &AppInstallArchiveSeams, &AppRemoveArchiveSeams},
    {"CIntSessionSeams", &AppInstallCIntSessionSeams, &AppRemoveCIntSessionSeams},
    {"CIntKQCOMSeams", &AppInstallCIntKQCOMSeams, &AppRemoveCIntKQCOMSeams},
    {"RefObjSessionSeams", &AppInstallRefObjSessionSeams, &AppRemoveRefObjSessionSeams},
    // Run-time menus.
    {"RTMenuSetHooks", &AppInstallRTMenuSeams, &AppRemoveRTMenuSeams},
    // The VI Server nodes' posted procedures.
    {"PostedNodeSeams", &AppInstallPostedNodeSeams, &AppRemovePostedNodeSeams},
};

// One flag stands for the whole table: no record is kept per step, so the entries count as
// installed together or not at all. It is a plain bool with no lock, which relies on the
// main-thread rule.
bool gInstalled = false;

} // namespace

// The steps return nothing, so there is no failure path: once the loop starts, each entry gets its
// turn and the flag is set. The place of an entry in kSteps decides both orders: NCWinSockSeams is
// installed first and removed last, PostedNodeSeams installed last and removed first. A new entry
// therefore belongs after the floors it builds on.
void AppInstallSeams() {
    // Calls are not counted. Two installs followed by one AppRemoveSeams leave the seams removed,
    // because the second install returned here and left no trace.
    if (gInstalled) return;
    // A null install is skipped, which lets an entry have only a removal; the entries in the table
    // now name both routines.
    for (const AppSeamStep& s : kSteps)
        if (s.install) s.install();
    // Set after the loop, so the flag is still false while the steps run. A step must not call
    // AppInstallSeams itself, since that would start the table again from its first entry.
    gInstalled = true;
}

// Undoes a whole AppInstallSeams run, and afterwards a new install runs the full table again. Each
// step's pair must therefore bear being installed, removed and installed once more in one process.
void AppRemoveSeams() {
    // Without a completed AppInstallSeams no removal runs. Steps that a caller installed singly
    // through AppSeamSteps do not set the flag, so that caller has to remove them itself.
    if (!gInstalled) return;
    // Reverse iterators start at the last entry, so the walk stays the mirror of the install loop
    // when entries are added.
    for (auto s = std::rbegin(kSteps); s != std::rend(kSteps); ++s)
        if (s->remove) s->remove();
    // Cleared only after the last removal, so AppSeamsInstalled still answers true while the
    // removals run.
    gInstalled = false;
}

// Answers for the table as a whole, from the flag alone; it does not look at the seams, so a table
// swapped in by other means does not show here.
bool AppSeamsInstalled() {
    return gInstalled;
}

// The array is constant and lives as long as the program, so the caller frees nothing. It has no
// end marker: valid indexes run from 0 to count - 1, and a caller that passes null for count gets
// no length.
const AppSeamStep* AppSeamSteps(int* count) {
    if (count) *count = int(std::size(kSteps));
    return kSteps;
}
