// The run-time preference blocks and their update from the host.
//
// The engine keeps its settings in two blocks: the manager's MgrPrefBlock
// (57 int32 words, from built-in defaults) and the application's
// AppPrefBlock (3444 bytes addressed by byte offset, with AppPrefDefaults of
// the same layout). The host reads the application's exchanged settings as
// a flattened list (prefcomm.h) and sends them back whole:
//
//     int32 used = 0;
//     MgErr err = ApplyHostPreferences(data, length, passwordFlag, &used);
//
// reads the list into the block (a malformed list answers 74 and changes
// nothing), writes every changed setting to the preference file or removes
// it when it is back at its default, applies the changes to the TCP VI
// server and the web server and their access lists, and sets or clears the
// root password. Runs on the main thread; the blocks have no lock.
#pragma once

#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "qxtypes.h"

constexpr int32 kAppPrefBlockSize = 3444;
constexpr int32 kMgrPrefWords = 57;

// Preference types of exchanged items (IndexToType).
constexpr int32 kPrefTypeInt32 = 3;
constexpr int32 kPrefTypeCPStr = '1';
constexpr int32 kPrefTypePath = '2';

// A descriptor of a setting (24 bytes): dialog item id (0 ends a group; -1
// for a setting without one), CfgKind (-1: no setting), configuration token
// index, display flags, block (1 AppPrefBlock, 0 MgrPrefBlock), byte offset
// (-1: none).
struct PrefItemDesc {
    int32 itemId;
    int32 kind;
    int32 token;
    int32 flags;
    int32 block;
    int32 offset;
};
static_assert(sizeof(PrefItemDesc) == 24);

// An exchanged item (12 bytes): item id (0 ends the list), its value in
// AppPrefBlock, its default in AppPrefDefaults.
struct PrefExchangeItem {
    int32 itemId;
    uChar* value;
    uChar* dflt;
};
static_assert(sizeof(PrefExchangeItem) == 12);

// What this module knows of one exchanged item.
struct PrefItemInfo {
    int32 itemId;
    int32 offset; // in AppPrefBlock
    int32 type;   // kPrefType...
    int32 token;  // configuration token written, -1 for none
    int32 kind;   // CfgKind written, -1 for none
    int32 dflt;   // built-in default of an int32 setting
    bool text;    // a CPStr handle holding one text (the passwords)
};
// The item of an id, null when the id is not exchanged.
const PrefItemInfo* PrefItemInfoFor(int32 itemId);

// Offsets of the root-password items and of the handle and path fields.
constexpr int32 kPrefNewPasswordOffset = 1336;     // item 260
constexpr int32 kPrefPresentPasswordOffset = 1340; // item 261
constexpr int32 kPrefHostAccessTableOffset = 1332; // table re-specified from list 254

// ---- The blocks ----

uChar* AppPrefBlock();
uChar* AppPrefDefaults();
int32* MgrPrefBlock();
const int32* MgrPrefDefaults();
// Manager start-up: copies MgrPrefDefaults into MgrPrefBlock, word 45 set
// to 1 when the kernel's major version is below 5.
void MgrPrefBlockInit();
// Application start-up's part: the built-in defaults of every setting this
// module exchanges or writes, copied into the block. AppPrefBlockFini frees
// the handles and paths of both. Both idempotent.
void AppPrefBlockInit();
void AppPrefBlockFini();

// Packed fields of a block (memcpy, any alignment). A handle field holding
// null or -1 reads as absent (null).
int32 PrefGetInt32(const uChar* block, int32 offset);
void PrefSetInt32(uChar* block, int32 offset, int32 value);
void* PrefGetHandle(const uChar* block, int32 offset);
void PrefSetHandle(uChar* block, int32 offset, const void* handle);
// Frees every handle and path field of a block and clears it.
void FreePrefHandles(uChar* block);

// The standard exchange list (ended by item id 0), pointing into the blocks.
PrefExchangeItem* PrefStandardList();

// ---- The update ----

// passwordFlag: the list carries the root-password items. *bytesRead gets
// the bytes of the list read. 74 for a malformed list, 1 for a null data
// pointer (nothing changes); 2 out of memory.
MgErr ApplyHostPreferences(const uChar* data, int32 length, bool passwordFlag, int32* bytesRead);
// The web server's error-report callback: an alert with the error's text.
void ReportWebServerError(MgErr code);

// ---- What the update calls in the servers and the application (prefseams.h) ----

// The access tables re-specified from lists.
enum PrefAccessTable : int32 {
    kPrefTcpServerHosts = 0,
    kPrefTcpServerVIs = 1,
    kPrefWebServerHosts = 2,
    kPrefWebServerVIs = 3,
    kPrefBlockHosts = 4, // the table at kPrefHostAccessTableOffset of AppPrefBlock
};

// The stand-in for the servers where they are not there (the least table of
// gPrefServerSeams): it records each call as a text ("TCPServerRestart",
// "QXSSpecifyTcpAccess 0 list", "WebServerSetStatus 1", ...) and keeps the
// running states. Main thread.
struct PrefServerRecord {
    std::vector<std::string> calls;
    bool tcpRunning = false;
    bool webRunning = false;
    MgErr webStartError = kMgErrNone; // what starting the web server answers
};
PrefServerRecord& PrefServerRecording();

// The key of a configuration token as the application names it.
std::string PrefTokenName(int32 token);
