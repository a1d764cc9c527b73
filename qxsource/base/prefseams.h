// What the preference update (pref.h) asks of the floors above the base
// services: the TCP VI Server and the web server, whose settings and access
// lists follow the update, and the application's names and texts (the keys
// of configuration tokens, its string lists) and alert. The composition root
// installs the application's tables (qxseams.h).
#pragma once

#include <string>

#include "mgsource/files/pathmgr.h"
#include "qxseams.h"
#include "qxtypes.h"

struct PrefServerSeams {
    // QXSSpecifyTcpAccess / QXSSpecifyViAccess of a PrefAccessTable (list
    // null: empty the table).
    void (*specifyTcpAccess)(int32 table, void* field, CPStrHandle list);
    void (*specifyViAccess)(int32 table, void* field, CPStrHandle list);
    void (*tcpServerRestart)();
    bool (*tcpServerRunning)(); // TCPServerGetStatusText
    // Non-zero when starting fails; report receives the start's error.
    MgErr (*webServerSetStatus)(bool on, void (*report)(MgErr code));
    bool (*webServerRunning)(); // WebServerGetServerInfo
    void (*webServerSetRootDir)(Path dir);
    void (*webServerSetLogPath)(Path log);
    void (*webServerEnableLog)(bool on);
};
// Least table: the recording stand-in for servers that are not there
// (PrefServerRecording in pref.h).
extern QXSeam<PrefServerSeams> gPrefServerSeams;
extern const PrefServerSeams kPrefServerRecording;

struct PrefAppSeams {
    // GetConfigTokenName: the key of token n.
    std::string (*tokenName)(int32 token);
    // RGetIndString of the application resource file.
    std::string (*indString)(int32 list, int32 index);
    // OneButtonAlert.
    void (*oneButtonAlert)(const char* text);
};
// Least table: keys "token%ld", no texts, an alert is a DPrintf.
extern QXSeam<PrefAppSeams> gPrefAppSeams;
extern const PrefAppSeams kPrefAppLeast;
