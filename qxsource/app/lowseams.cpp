// The tables the composition root installs into the lower floors' seams
// (lowseams.h). Each table is a constant of static storage; its routines are
// the higher floors' own entry points.

#include "qxsource/app/lowseams.h"

#include "atadriver/atadrv.h"
#include "mgsource/extcode/extcodeseams.h"
#include "mgsource/main/wbackgroundseams.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/threads/mgappseams.h"
#include "pharlap/phsource/prefetch/prefetch.h"
#include "quillon/qnsockseams.h"
#include "qxsource/app/apphandler.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/rttarget.h"
#include "qxsource/base/path.h"
#include "qxsource/base/pref.h"
#include "qxsource/base/stubexports.h"
#include "rtproxy/rtproxysock.h"
#include "rtproxy/wsexports.h"

namespace {

// The external-code loader: the RT proxy's WinSock names, the desktop
// substitutes, the application's temporary folder.
constexpr ExtCodeSeams kExtCodeSeams{&QXWinSockExportLookup, &QXStubExportLookup, &FGetTempDir};

// The manager's main, start-up and exit: the application's settings,
// globals and hook, the preference block, the drivers' end.
void ExitDrivers() {
    PrefetchExit();
    AtaUninstall();
}
constexpr MgAppSeams kMgAppSeams{&ReadTargetSettings, &AppRTGlobalsInit, &AppInitGlobals, &MgrPrefBlockInit,
                                 &ExitDrivers};

// The network-connection layer: the RT proxy's WinSock.
constexpr NCWinSockSeams kNCWinSockSeams{
    {
        {
            QXWS_connect,    QXWS_listen,
            QXWS_accept,     QXWS_recv,
            QXWS_recvfrom,   QXWS_send,
            QXWS_sendto,     QXWS_closesocket,
            QXWS_bind,       QXWS_socket,
            QXWS_setsockopt, QXWS_ioctlsocket,
            QXWS_select,     QXWS_WSAGetLastError,
            nullptr, // start-up and clean-up are the layer's own calls
            nullptr,         nullptr,
            nullptr,         QXWS_getsockname,
        },
        QXWS_shutdown,
        QXWS_getsockopt,
        QXWS_getpeername,
        RTProxyWaitSelect,
        RTProxySelectWake,
    },
    QXWS_WSAStartup,
    QXWS_WSACleanup,
    QXWS_gethostname,
    QXWS_gethostbyname,
    QXWS_gethostbyaddr,
    QXWS_EtsTCPGetDeviceHandle,
    QXWS_EtsTCPGetDeviceCfg,
    RTProxyShutdownNoWait,
    RTProxyCloseSocketNoWait,
    RTProxyRecvAhead,
    RTProxyAcceptAhead,
    RTProxySendAhead,
};

// The networking library's datagram sockets: the RT proxy's WinSock.
constexpr QnSocketSeams kQnSocketSeams{QXWS_socket,
                                       QXWS_bind,
                                       QXWS_setsockopt,
                                       QXWS_getsockname,
                                       QXWS_recvfrom,
                                       QXWS_sendto,
                                       QXWS_closesocket,
                                       QXWS_WSAGetLastError,
                                       QXWS_gethostname,
                                       QXWS_gethostbyname,
                                       QXWS_inet_addr,
                                       QXWS_inet_ntoa,
                                       QXWS_EtsTCPGetDeviceHandle,
                                       QXWS_EtsTCPGetDeviceCfg,
                                       RTProxySocketRun,
                                       RTProxyExpectSocketRun};

// The main loop's background: the application's routine, from the moment
// its globals are recorded (before that, and in a process that never
// records them, a pass has no background work, as with the least table).
void Background(int32 arg) {
    if (AppGlobalsRecorded()) WBackground(arg);
}
int32 BackgroundStatus() {
    return AppGlobalsRecorded() ? WBackgroundStatus() : 0;
}
constexpr WBackgroundSeams kWBackgroundSeams{&Background, &BackgroundStatus};

} // namespace

void AppInstallQnSocketSeams() {
    gQnSocketSeams.Install(&kQnSocketSeams);
}

void AppRemoveQnSocketSeams() {
    gQnSocketSeams.Remove();
}

void AppInstallNCWinSockSeams() {
    gNCWinSockSeams.Install(&kNCWinSockSeams);
}

void AppRemoveNCWinSockSeams() {
    gNCWinSockSeams.Remove();
}

void AppInstallMgAppSeams() {
    gMgAppSeams.Install(&kMgAppSeams);
}

void AppRemoveMgAppSeams() {
    gMgAppSeams.Remove();
}

void AppInstallExtCodeSeams() {
    gExtCodeSeams.Install(&kExtCodeSeams);
}

void AppRemoveExtCodeSeams() {
    gExtCodeSeams.Remove();
}

void AppInstallWBackgroundSeams() {
    gWBackgroundSeams.Install(&kWBackgroundSeams);
}

void AppRemoveWBackgroundSeams() {
    gWBackgroundSeams.Remove();
}
