// What the networking library asks of the floors above it for its sockets:
// the engine's WinSock entry points, which the RT proxy carries to the host.
// The composition root installs the table (qxseams.h).
#pragma once

#include "qxexport.h"
#include "qxseams.h"
#include "qxtypes.h"
#include "qxwinsock.h"

#define QN_SOCKAPI QX_STDCALL
struct QnSocketSeams {
    QXSocket(QN_SOCKAPI* socket)(int32 af, int32 type, int32 protocol);
    int32(QN_SOCKAPI* bind)(QXSocket s, const QXSockAddr* name, int32 namelen);
    int32(QN_SOCKAPI* setsockopt)(QXSocket s, int32 level, int32 optname, const char* optval, int32 optlen);
    int32(QN_SOCKAPI* getsockname)(QXSocket s, QXSockAddr* name, int32* namelen);
    int32(QN_SOCKAPI* recvfrom)(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen);
    int32(QN_SOCKAPI* sendto)(QXSocket s, const char* buf, int32 len, int32 flags, const QXSockAddr* to, int32 tolen);
    int32(QN_SOCKAPI* closesocket)(QXSocket s);
    int32(QN_SOCKAPI* lastError)();
    int32(QN_SOCKAPI* gethostname)(char* name, int32 namelen);
    QXHostEnt*(QN_SOCKAPI* gethostbyname)(const char* name);
    uInt32(QN_SOCKAPI* inetAddr)(const char* text);
    char*(QN_SOCKAPI* inetNtoa)(QXInAddr in);
    // The kernel's TCP/IP device by name (non-zero when it exists) and its
    // configuration block (qxwinsock.h's layout).
    int32(QN_SOCKAPI* deviceHandle)(const char* name);
    void*(QN_SOCKAPI* deviceCfg)(int32 handle);
    // The socket layer's run (0: none in place): the numbers it hands out
    // are that run's, and the next run hands the same small numbers out
    // again. expectRun makes the calling thread's calls from then on for
    // one run (0: any) and returns the run expected before; a call made for
    // a run no longer in place fails with 10050 and reaches no socket of
    // the next run.
    uInt32(QN_SOCKAPI* run)();
    uInt32(QN_SOCKAPI* expectRun)(uInt32 run);
};
// Least table: no network. Every call fails (-1, INADDR_NONE or null; no
// device) and the last error is 10050 (WSAENETDOWN); no run is in place.
extern QXSeam<QnSocketSeams> gQnSocketSeams;

// Shorthand for the installed table.
inline const QnSocketSeams& QnSock() {
    return gQnSocketSeams.Now();
}

// The calling thread's socket calls made for one run of the socket layer
// for one scope (see QnSocketSeams::run); the expectation before is put
// back at its end, through the table installed then (a scope may outlive
// the table installed at its start).
class QnSocketRunScope {
public:
    explicit QnSocketRunScope(uInt32 run) : mBefore(QnSock().expectRun(run)) {}
    ~QnSocketRunScope() { QnSock().expectRun(mBefore); }
    QnSocketRunScope(const QnSocketRunScope&) = delete;
    QnSocketRunScope& operator=(const QnSocketRunScope&) = delete;

private:
    uInt32 mBefore;
};
