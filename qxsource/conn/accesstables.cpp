// The servers' five access tables: owns their handles, reads their lists
// and the enabling flags from the preference file at start-up and disposes
// them at shutdown. Calls the preference file access (CfgRead), the access
// builders (access.cpp: each build is made aside and swapped in under their
// lock, so a rebuild never shows a checker a half-built table), the VI
// Server (its own copy of the "server.vi.access" table) and, for the
// default TCP VI Server list, the RT proxy's host name and the name cache.
//
// Start-up and shutdown run on the main thread; gStateLock serialises them
// with QxAccessTableRespecify. Checks read a table handle without this lock:
// the builders keep a published handle in place while it is rebuilt.

#include "qxsource/conn/accesstables.h"

#include "qxsource/conn/ownnameseams.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/vref.h"
#include "rtproxy/rtproxysock.h"

namespace {

constexpr QxAccessTableDesc kTables[kQxAccessTableCount] = {
    {kQxTcpServerHosts, true, "server.tcp.access", "server.tcp.enabled", true, nullptr},
    {kQxViServerVIs, false, "server.vi.access", nullptr, false, "+*"},
    {kQxEngineHosts, true, "RTTarget.HostAccess", nullptr, false, "+*"},
    {kQxWebServerHosts, true, "WebServer.TcpAccess", "WebServer.Enabled", false, "c+*"},
    {kQxWebServerVIs, false, "WebServer.ViAccess", nullptr, false, "+*"},
};

// Bound of each name step of the own-name look-up.
constexpr int32 kOwnNameWaitMs = 2000;

std::mutex gStateLock;
bool gInited = false;
bool gParanoid = true;
TcpAccessTable gHost[kQxAccessTableCount] = {};
ViAccessTable gVi[kQxAccessTableCount] = {};

bool ValidId(int32 id) {
    return id >= 0 && id < kQxAccessTableCount;
}

MgErr Specify(const QxAccessTableDesc& d, CPStrHandle list) {
    if (d.host) return QXSSpecifyTcpAccess(&gHost[d.id], list);
    const MgErr err = QXSSpecifyViAccess(&gVi[d.id], list);
    // The VI Server checks a remote client's open against a table of its own:
    // it gets the same list, so that "server.vi.access" (default "+*")
    // decides from start-up on.
    if (err || d.id != kQxViServerVIs) return err;
    return VIServerSpecifyViAccess(list);
}

// The table's list as configured, or its default.
CPStrHandle ListFor(const QxAccessTableDesc& d) {
    CPStrHandle list = nullptr;
    const MgErr err = CfgRead(kCfgStrList, d.key, &list);
    if (err == kMgErrNone && list) return list;
    if (list) AZDisposeHandle(reinterpret_cast<UHandle>(list));
    if (err != kMgErrCfgNotFound) DPrintf("access list \"%s\" unreadable (err %ld): default used", d.key, long(err));
    if (d.dflt) return QxNewAccessList({d.dflt});
    // "+" and the target's own host name; no entry when the name is unknown.
    const std::string own = QxOwnHostName();
    if (own.empty() || own.size() > 254) return QxNewAccessList({});
    return QxNewAccessList({"+" + own});
}

MgErr Build(const QxAccessTableDesc& d) {
    if (d.enabledKey && !CfgReadBool(d.enabledKey, d.enabledDefault)) return Specify(d, nullptr); // absent
    CPStrHandle list = ListFor(d);
    if (!list) return kMgErrMemFull;
    const MgErr err = Specify(d, list);
    AZDisposeHandle(reinterpret_cast<UHandle>(list));
    return err;
}

std::string HostSideOwnName(int32 waitMs) {
    char name[256] = {};
    if (QXWS_gethostname(name, int32(sizeof name)) != 0 || !memchr(name, 0, sizeof name) || !name[0]) return {};
    std::vector<uInt32> addrs;
    if (QxAccessNamesForward(name, &addrs, waitMs) != QxNameState::kFound || addrs.empty()) return {};
    std::string back;
    if (QxAccessNamesReverse(addrs.front(), &back, waitMs) != QxNameState::kFound) return {};
    return back;
}

} // namespace

const QxOwnNameSeams kQxOwnNameSeamsLeast = {&HostSideOwnName};
constinit QXSeam<QxOwnNameSeams> gQxOwnNameSeams{&kQxOwnNameSeamsLeast};

CPStrHandle QxNewAccessList(const std::vector<std::string>& entries) {
    int32 size = 4;
    for (const auto& e : entries)
        size += 1 + int32(e.size() > 255 ? 255 : e.size());
    UHandle h = AZNewHandle(size);
    if (!h) return nullptr;
    uChar* p = *h;
    const int32 count = int32(entries.size());
    std::memcpy(p, &count, 4);
    p += 4;
    for (const auto& e : entries) {
        const size_t n = e.size() > 255 ? 255 : e.size();
        *p++ = uChar(n);
        std::memcpy(p, e.data(), n);
        p += n;
    }
    return reinterpret_cast<CPStrHandle>(h);
}

const QxAccessTableDesc* QxAccessTableDescFor(int32 id) {
    return ValidId(id) ? &kTables[id] : nullptr;
}

MgErr QxAccessTablesInit() {
    std::lock_guard<std::mutex> hold(gStateLock);
    if (gInited) return kMgErrNone;
    gInited = true;
    gParanoid = CfgReadBool("server.tcp.paranoid", true);
    MgErr first = kMgErrNone;
    for (const QxAccessTableDesc& d : kTables) {
        const MgErr err = Build(d);
        if (err != kMgErrNone && first == kMgErrNone) first = err;
    }
    return first;
}

void QxAccessTablesUninit() {
    std::lock_guard<std::mutex> hold(gStateLock);
    if (!gInited) return;
    gInited = false;
    for (const QxAccessTableDesc& d : kTables)
        Specify(d, nullptr);
}

TcpAccessTable QxHostAccessTable(int32 id) {
    return ValidId(id) && kTables[id].host ? gHost[id] : nullptr;
}

ViAccessTable QxViAccessTable(int32 id) {
    return ValidId(id) && !kTables[id].host ? gVi[id] : nullptr;
}

MgErr QxAccessTableRespecify(int32 id, CPStrHandle list) {
    if (!ValidId(id)) return kMgErrArg;
    std::lock_guard<std::mutex> hold(gStateLock);
    return Specify(kTables[id], list);
}

bool QxTcpServerParanoid() {
    return gParanoid;
}

std::string QxOwnHostName() {
    return gQxOwnNameSeams.Now().ownName(kOwnNameWaitMs);
}

std::string QxOwnHostNameNoWait() {
    return gQxOwnNameSeams.Now().ownName(0);
}
