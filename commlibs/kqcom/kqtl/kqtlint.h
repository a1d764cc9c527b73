// What the modules of the publishing client share among themselves: the
// parsed URL record, the scheme, protocol-list and format tables, the text
// ids and the composition of status texts, and the creators of the classes
// the class table names.
#pragma once

#include <atomic>
#include <string>

#include "kqcom/kqcom.h"
#include "kqcom/kqservices.h"
#include "kqcom/kqstr.h"
#include "kqcom/kqtl.h"

// ---- The parsed URL ----

class CTLURL {
public:
    // Fills every field from text (the previous contents are replaced);
    // returns mValid.
    bool Parse(const char* text);

    CKQStr mUrl;    // normalised: scheme prefix added, format part and fragment removed
    CKQStr mScheme; // lower case, no colon
    CKQStr mHost;
    CKQStr mPath;
    CKQStr mFragment;
    CKQStr mFormat;
    CKQStr mUser;
    CKQStr mPassword;
    int32 mPort = 0;
    int32 mFormatGiven = 0;
    int32 mValid = 0;
};

// The text of the first "delimiter" pair of the query when the format is
// "text".
bool KQTLGetDelimiter(const CTLURL& url, CKQStr* out);

// The client options of a URL (applied by Open before parsing): what was
// given, and the text without the options consumed.
struct KQTLClientOptions {
    bool hasMaxPackets = false;
    int32 maxPackets = 0;
    bool hasMaxBytes = false;
    int32 maxBytes = 0;
    int32 lossyWrites = -1; // 1 set, 0 clear, -1 unchanged
};
std::string KQTLApplyClientOptions(const char* text, KQTLClientOptions* options);

// ---- Tables ----

// The protocol class of a scheme; false (and the test scheme's class) when
// the scheme is unknown.
bool KQTLSchemeClass(const char* scheme, uInt32* classIndex);
// The protocol list, ascending by text id.
struct KQTLProtocolListEntry {
    int32 textId;
    const char* scheme;
};
const KQTLProtocolListEntry* KQTLProtocolList(int32* count);
// The parser class of a format word; false when none.
bool KQTLFormatClass(const char* format, uInt32* classIndex);

// ---- Texts ----

enum : int32 {
    kKQTLTextParsing = 11,
    kKQTLTextBadURL = 12,
    kKQTLTextAnchor = 13,
    kKQTLTextCantConnectItem = 9,
    kKQTLTextBadFormat = 37,
    kKQTLTextForwarding = 39,
    kKQTLTextNotALink = 41,
    kKQTLTextBadProtocol = 309,
    kKQTLTextAccessMode = 400,
    kKQTLTextTimeout = 401,
};
// Registers the status and description tables (idempotent).
void KQTLRegisterTexts();
CKQStr KQTLText(int32 id);
// The status text of a report: raw, the text alone; otherwise the state's
// prefix and the text, and ": " with the HRESULT's registered text for a
// negative hr that has one.
CKQStr KQTLComposeStatus(int32 state, KQResult hr, const char* text, int32 raw);

// ---- Threads ----

// Threads of the client still running: test-scheme pollers and deferred
// forwards. KQTLUninit waits (bounded) for them.
extern std::atomic<int32> gKQTLThreads;
// Set while the client ends: pollers leave at their next tick.
extern std::atomic<bool> gKQTLStopping;

// ---- Creators ----

KQResult KQTLTesslineCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLNoProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out);
// The "tltp" scheme's protocol object (tltpclient.cpp).
KQResult KQTLTLTPProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out);
// Makes the registry of live test-protocol objects and the shared test
// value; called by KQTLInit.
MgErr KQTLNoProtocolInit();
// Ends the test scheme's shared value and waits (bounded) for the poll
// threads to go; called by KQTLUninit.
void KQTLNoProtocolUninit();
// The write counter new file-protocol objects start from (0..31999; tests
// set it near the wrap).
void KQTLSetFileWriteCounterStart(int32 value);
