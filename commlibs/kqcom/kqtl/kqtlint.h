// What the modules of the publishing client share among themselves: the
// parsed URL record, the scheme, protocol-list and format tables, the text
// ids and the composition of status texts, and the creators of the classes
// the class table names.
#pragma once

#include <atomic>
#include <string>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqcore/kqstr.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"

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
// The client's run: each KQTLTerminateApp starts a new one, under the
// publishing lock. A poller keeps the run it was started in and leaves at
// its first tick of a later run; threads started afterwards belong to the
// new run, so the client serves again after its termination.
extern std::atomic<uInt32> gKQTLRun;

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

// ---- The networking adapter's protocol ----

// A constant text handed where an IKQStr is expected: a temporary on the
// stack without a count or a writable buffer (SetLength always fails).
class CKQCStr final : public IKQStr {
public:
    explicit CKQCStr(const char* text)
        : mText(text ? text : ""), mLength(int32(std::char_traits<char>::length(mText))), mCapacity(mLength + 1) {}
    KQResult QueryInterface(const KQGUID& iid, void** out) override;
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    const char* GetBuffer() override { return mText; }
    int32 GetLength() override { return mLength; }
    char* GetWriteBuffer() override { return mWritable; }
    KQResult SetLength(int32 count, int32 reserved) override;

private:
    const char* mText;
    char* mWritable = nullptr;
    int32 mLength;
    int32 mCapacity;
};

KQResult KQTLSentrelProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out);
// Stops the networking adapter when the table is loaded and the adapter
// runs; called by KQTLTerminateApp without the publishing lock held.
void KQTLSentrelTerminate();

// ---- The demo feed ----

KQResult KQTLDemoProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out);
// The process-wide demo counter (for checks and benchmarks) and its reset.
double KQTLDemoCounter();
void KQTLSetDemoCounter(double value);

// ---- The TLTP server browser ----

constexpr KQGUID kIIDKqComAsyncBrowser = KQComMakeId(1050);

// What the browser's caller implements, after the base interface's three.
struct IAsyncBrowserClient : IUnknown {
    virtual KQResult OnBrowseFailed() = 0;
    virtual KQResult OnBrowseStatus(CKQWStr* server, int32 state, KQResult hr, CKQWStr* text) = 0;
    virtual KQResult OnBrowseResult(CKQWStr* server, KQResult hr, IFlexData* list) = 0;

protected:
    ~IAsyncBrowserClient() = default;
};

struct IKqComAsyncBrowser : IUnknown {
    virtual KQResult Browse(IKQWStr* server) = 0;
    virtual KQResult SetCallback(IAsyncBrowserClient* client) = 0;
    virtual KQResult Reserved5(int32 ignored) = 0;

protected:
    ~IKqComAsyncBrowser() = default;
};

KQResult KQTLTLTPBrowserCreator(IUnknown* outer, const KQGUID& iid, void** out);
// The callback object through which the browser's connection reports to
// it (no reference added): its OnDataUpdated and OnStatusChanged are the
// browser's receive entry.
ITesslineCallback* KQTLTLTPBrowserCallback(IKqComAsyncBrowser* browser);

extern "C" {
QX_EXPORT KQResult KQTLGetTLTPBrowser(IKqComAsyncBrowser** out);
}
