// The seam steps of typed data (dataseams.h): the constant tables of the
// higher floors' routines that the data operations reach, and their
// installation.
#include "qxsource/app/dataseams.h"

#include <cstring>

#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/chartseams.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/eventcodeseams.h"
#include "qxsource/typeddata/genrefnumseams.h"
#include "qxsource/typeddata/omseams.h"
#include "qxsource/typeddata/refnumseams.h"
#include "qxsource/vi/viobj.h"

namespace {

// Old event-type values through the execution system's event index table.
int32 ExecEventCodeTranslate(int32 oldValue, int32* out) {
    EventIndexMap(oldValue, out);
    return *out;
}

constexpr EventCodeSeams kEventCodeSeams = {&ExecEventCodeTranslate};

// A chart's history cleared by a data transfer clears what the remote panels
// and the host keep of it.
int32 HostClearChartExtraInfo(VIRec* vi, int32 chart, int32 slot) {
    return vi ? int32(RQXClearChartExtraInfo(vi->mainDS, chart, slot)) : 0;
}

constexpr QxChartExtraInfoSeams kChartExtraInfoSeams = {&FPServerClearChartExtraInfo, &HostClearChartExtraInfo};

// ---- Named refnums and library sessions ----------------------------------------------

// The 4-byte refnum datum holds the refnum object's address.
RefObj* RefObjOf(const void* refnum) {
    RefObj* obj = nullptr;
    if (refnum) std::memcpy(&obj, refnum, sizeof obj);
    return obj;
}

int32 RefnumObjNameLen(const void* refnum) {
    return RefObjNameLength(RefObjOf(refnum));
}

// A string names a VISA, IVI or generic tag refnum: the registered object of
// that name and the descriptor's class, made when there is none yet. An
// empty name is no object.
MgErr RefnumObjFind(LStrHandle name, void* refnum, const TD* refTD) {
    if (!refnum) return kMgErrArg;
    const int32 len = name && *name ? (*name)->cnt : 0;
    if (len < 0 || len > 255) return kMgErrArg;
    uChar p[256];
    p[0] = uChar(len);
    if (len) std::memcpy(p + 1, (*name)->str, size_t(len));
    RefObj* obj = nullptr;
    const MgErr err = RefObjFind(p, &obj, refTD);
    if (err) obj = nullptr;
    std::memcpy(refnum, &obj, sizeof obj);
    return err;
}

// The object's name into a string variable, cut to the bound (-1: none). A
// datum that holds no registered object (0, or bytes cast into a refnum)
// has an empty name and is never followed.
MgErr RefnumObjGetName(const void* refnum, void* strVar, int32 bound) {
    RefObj* obj = RefObjOf(refnum);
    LStrHandle name = nullptr;
    if (obj && RefObjIsRegistered(obj, true, nullptr)) {
        if (MgErr err = RefObjGetName(obj, &name, -1)) return err;
    }
    auto* dst = static_cast<LStrHandle*>(strVar);
    MgErr err = kMgErrNone;
    if (bound != -1)
        err = CopyBoundedLStr(name, strVar, bound);
    else if (name || *dst)
        err = CopyString(name, dst);
    if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
    return err;
}

constexpr QxRefnumSeams kRefnumSeams = {&RefnumObjNameLen,   &RefnumObjFind,         &RefnumObjGetName,
                                        &GenMgrSeamCopyData, &GenMgrSeamDisposeData, &GenRefnumFromSession,
                                        &GenRefnumToSession};

} // namespace

void AppInstallRefnumSeams() {
    gRefnumSeams.Install(&kRefnumSeams);
}
void AppRemoveRefnumSeams() {
    gRefnumSeams.Remove();
}

void AppInstallEventCodeSeams() {
    gEventCodeSeams.Install(&kEventCodeSeams);
}
void AppRemoveEventCodeSeams() {
    gEventCodeSeams.Remove();
}

void AppInstallChartExtraInfoSeams() {
    gChartExtraInfoSeams.Install(&kChartExtraInfoSeams);
}
void AppRemoveChartExtraInfoSeams() {
    gChartExtraInfoSeams.Remove();
}

void AppInstallOMClassSeams() {
    gOMClassSeams.Install(OMClassSeamsTable());
}
void AppRemoveOMClassSeams() {
    gOMClassSeams.Remove();
}

// Generic refnums' saved forms go through the library sessions' manager.
void AppInstallGenRefnumFlatSeams() {
    gGenRefnumFlatSeams.Install(GenMgrFlatSeamsTable());
}
void AppRemoveGenRefnumFlatSeams() {
    gGenRefnumFlatSeams.Remove();
}
