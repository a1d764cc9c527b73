// The program's way into the engine (appmain.h). Calls the seam steps, the
// manager's main routine, the target preparation and the RT proxy.
#include "qxsource/app/appmain.h"

#include "mgsource/main/mgmain.h"
#include "qxsource/app/appseams.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"

int AppMain(int argc, char** argv, const TargetHostSeams* hostSide) {
    AppInstallSeams();
    if (hostSide) gTargetHostSeams.Install(hostSide);
    const int result = MGMain(int32(argc), argv);
    if (hostSide) gTargetHostSeams.Remove();
    AppRemoveSeams();
    return result;
}

void AppSetProxyDoorbell(bool on) {
    RTProxySetDefaultDoorbell(on);
}

void AppStopProxy() {
    ProxyShutdown();
}
