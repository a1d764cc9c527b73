// What the execution system asks of the VI Server: references reserved for
// calling (external code's CallInstrument, the entry-point pools of
// QXClient), the VI or panel object behind a refnum (dynamic event
// registration, entry points), the VI behind a refnum read while the
// reference holds it, the completion of a call made through a reference's
// proxy caller, and the TCP VI Server's protocol log.
//
// The VI Server sits above the execution system, so these calls go through
// the table below, installed by the composition root. Until it is
// installed, the least table answers as a target without a VI Server: no
// reference opens or resolves (53, null, false, 1026), a panel-object refnum
// is not one (1055), a proxy call's end and the log go nowhere.
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

// VI property ids the calls read and write.
constexpr int32 kExecVIPropRunMode = 504;
constexpr int32 kExecVIPropConnPane = 547;

struct ExecVIServerSeams {
    // A reference of the local application to the VI of name (already in
    // memory) or of path (found or loaded), reserved for calling.
    MgErr (*openForCallByName)(ConstPStr name, int32* refnum);
    MgErr (*openForCallByPath)(Path path, int32* refnum);
    MgErr (*release)(int32 refnum);
    // A VI property of a local reference (data as the property's value).
    MgErr (*getProperty)(int32 refnum, int32 propId, void* data);
    MgErr (*setProperty)(int32 refnum, int32 propId, void* data);
    // The proxy caller's parameter table and data space of a reference
    // reserved for calling; noStart: the caller runs it itself.
    MgErr (*getParamTable)(int32 refnum, void** paramTable, UHandle* pxDS, bool noStart);
    // The VI a VI refnum designates (null: not a live VI reference), and
    // whether the refnum is a VI reference of the local application.
    VIRec* (*viOfRef)(int32 refnum);
    bool (*isLocalVIRef)(int32 refnum);
    // A panel object's refnum: its VI and whether it sits on a front panel;
    // 1055 (or the lookup's error) when it is not a live object reference.
    MgErr (*panelObjectOfRef)(int32 refnum, VIRec** vi, bool* onPanel);
    // Runs use on the VI a VI refnum designates (object false), or on the VI
    // of a panel object's refnum and whether the object sits on a front panel
    // (object true), while the reference is held: the VI stays in memory
    // until use returns, whatever other threads release or dispose of. What
    // use answers is the answer; 1026 (VI refnum) or 1055 (object) when the
    // refnum is not a live reference, or is going.
    MgErr (*withVIOfRef)(int32 refnum, bool object, MgErr (*use)(VIRec* vi, bool onPanel, void* arg), void* arg);
    // A call through a proxy caller's data space ended (aborted: by an
    // abort): the reference that made it (one of target's) goes on.
    void (*proxyCallEnded)(VIRec* target, UHandle pxDS, bool aborted);
    // One entry of the TCP VI Server's protocol log.
    void (*tcpLog)(const char* title, const char* text);
};

extern QXSeam<ExecVIServerSeams> gExecVIServerSeams; // least table: no VI Server
