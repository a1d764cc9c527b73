// Requests the target sends the host and waits for (the two alerts, the
// download request, the library fetch), the password check, the few
// exported queries, and the installation of every target service of the
// host connection (RQXServicesInit).
//
//     RQXServicesInit();                    // InitFPProtoServer, main thread
//     OneButtonAlert(...);                  // forwarded to the host; waits for its ack
#pragma once

#include "mgsource/extcode/dllfetchseams.h"
#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxsource/base/stubalertseams.h"
#include "qxsource/hostproto/transport/rthandlerseams.h"
#include "qxtypes.h"

class RTEmbConnection;
struct RTProtoMsg;

// Alerts forwarded to the host (through kRQXStubAlertSeams, the alerts of
// the user-interface stubs). The data's kind: 48 a long-string handle, 52 a
// C string, 53 a PStr. One button: 0 once the host acknowledged, 64 without a host, the
// fill's or post's or wait's error otherwise. Two buttons: the host's
// chosen button, 64 without a host, 0 when the fill, post or wait fails.
int32 RQXSendOneButtonAlert(int32 kind, int32 data, int32 message, int32 word1, int32 word2);
int32 RQXSendTwoButtonAlert(int32 kind, int32 data, int32 message, int32 secondText, int32 value, int32 word1,
                            int32 word2);

// Asks the host to download the VI at path (options bit 0x200: a local
// caller). 64 without a host, 42 when "AllowDynamicDownload" is off and the
// caller is not local; the post's or wait's error otherwise.
MgErr RQXSendDownLoadRequest(Path path, ConstPStr viName, int32 options);
// The lookup of a VI by name after a download request (main thread):
// answers the VI's main data space, whose channel is then marked
// close-requested (gRQXDownloadSeams, rtserviceseams.h). A request made off
// the main thread posts the lookup and marking there.

// The main loop's host step, each pass (main thread): the close-requested
// marks a requester off the main thread could not post.
void RQXLookAtOwedDownloadMarks();

// Checks a password against the root password: data is a flattened long
// string (big-endian length, text) of size bytes, or a PStr when fromPStr.
// The text is compared whole (a NUL inside it does not end it). The check's
// result (1 accepted); 0 for a length beyond the data;
// kRQXPasswordUnchecked (rthandlerseams.h) when no memory was left to check it (not counted). With a peer address,
// refusals from that peer are counted: after passwordFreeFailures in a row
// (RQXParams) its attempts are refused unchecked for passwordLockMs,
// doubling with each further refusal up to passwordLockMaxMs; an accepted
// one clears its count. Main thread.
int32 RQXCheckPassword(const uChar* data, int32 size, bool fromPStr, uInt32 peer = 0);
// Forgets every peer's refusals (the host service's shutdown, tests).
void RQXForgetPasswordFailures();

// Sends the library request (kOpDllRequest) with both names; 64 without a
// usable host link.
MgErr RQXRequestDll(const char* fullName, const char* tempFileName);
// Set by the download handler while it loads a VI on the host's command: a
// missing library may then be fetched from the host.
void RQXSetDownloadInProgress(int32 on);

// The embedded root path property: *path becomes the empty path.
MgErr RQXEmbeddedRootPath(Path* path);

// The host fetch of a missing library, for the manager layer's loader
// (installed by the composition root).
extern const DllFetchSeams kRQXDllFetchSeams;
// The alerts of the user-interface stubs, for the composition root: they
// answer as the least table (53) until RQXServicesInit has run, and are
// forwarded to the host from then on.
extern const StubAlertSeams kRQXStubAlertSeams;

// The target services' routines and builder (rtmsgtable.cpp).
int32 RQXHandleConfirmPassword(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXHandleDllImage(RTEmbConnection* conn, UHandle dataSpace);
MgErr RQXBuildDownLoadRequest(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);

// Starts the target services' part (their routines and builder) and
// forwarding alerts; reads the application path settings. Idempotent.
MgErr RQXServicesInit();

extern "C" {
QX_EXPORT int32 GetTargetID(void);
QX_EXPORT int32 _p_AdjustSleepTime(int32 ms);
QX_EXPORT MgErr GetQXRTHostIP(uInt32* address);
}
