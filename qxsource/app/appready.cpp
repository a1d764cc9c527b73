// AppPrintReady (appready.h). Where a server listens is asked of its
// listener's socket, so that what is printed is where a client can reach
// it, whatever the settings asked for (the wildcard is bound where the host
// side puts it; port 0 takes a free port).
#include "qxsource/app/appready.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/nclocal.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/webserver.h"

namespace {

constexpr char kPrefFile[] = "C:\\kq-rt.ini";

// An absolute Linux path, for a user to open or copy.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The Linux path of a drive path, or "" when it cannot be resolved.
std::string HostPathOf(const char* drivePath) {
    pl::ResolvedPath r;
    if (pl::ResolveDrivePath(drivePath, &r) != pl::ERROR_SUCCESS || r.host.empty()) return std::string();
    return Absolute(r.host);
}

bool ReadBool(const char* key, bool dflt) {
    int32 v = dflt ? 1 : 0;
    CfgRead(kCfgBool, key, &v);
    return v != 0;
}

// "listening on A port P" for a listener, read from its socket.
std::string Where(uInt32 listener) {
    NCAddr a{};
    if (MgErr err = NCLocalAddr(listener, &a))
        return "listening (its address could not be read: error " + std::to_string(long(err)) + ")";
    char text[64];
    std::snprintf(text, sizeof text, "listening on %u.%u.%u.%u port %u", unsigned(a.addr >> 24),
                  unsigned((a.addr >> 16) & 0xFF), unsigned((a.addr >> 8) & 0xFF), unsigned(a.addr & 0xFF),
                  unsigned(NCAddrGetPort(&a)));
    return text;
}

} // namespace

void AppPrintReady() {
    std::string block = "qxengine is ready on target root " + Absolute(pl::GetTargetRoot()) + "\n";
    const auto line = [&block](const char* what, const std::string& text) {
        char head[32];
        std::snprintf(head, sizeof head, "  %-15s ", what);
        block += head + text + "\n";
    };

    const uInt32 host = RQXListener();
    line("host protocol", host ? Where(host) : "not listening (see the message above)");

    if (const uInt32 ts = TSListener())
        line("TCP VI Server", Where(ts));
    else if (!ReadBool("server.tcp.enabled", true))
        line("TCP VI Server", "off (server.tcp.enabled=False)");
    else
        line("TCP VI Server", "not listening (see the message above)");

    if (const uInt32 web = QxWebListener()) {
        int32 port = 0;
        const bool fixed = CfgRead(kCfgInt32, "WebServer.Port", &port) == kMgErrNone && port != 0;
        line("HTTP server", Where(web) + (fixed ? "" : " (a free port taken at start: WebServer.Port is not set)"));
    } else if (!ReadBool("WebServer.Enabled", false)) {
        line("HTTP server", "off (WebServer.Enabled=True turns it on)");
    } else {
        line("HTTP server", "not listening (see the message above)");
    }

    const std::string settings = HostPathOf(kPrefFile);
    if (settings.empty() || pl::GetFileAttributesA(kPrefFile) == pl::INVALID_FILE_ATTRIBUTES)
        line("settings", std::string(kPrefFile) + " (none: every setting has its default)");
    else
        line("settings", settings + " (" + kPrefFile + ")");

    const char* log = DbgCurrentLogName();
    const std::string logHost = log && *log ? HostPathOf(log) : std::string();
    line("debug log", logHost.empty() ? std::string("none") : logHost);

    block += "  Ctrl-C, or kill -TERM " + std::to_string(long(::getpid())) + ", stops it\n";
    // Line by line: a notice holds at most 1023 characters, and paths may be
    // long.
    for (size_t at = 0, end; (end = block.find('\n', at)) != std::string::npos; at = end + 1)
        QX_DBG_SITE(kDbgPrintf).Notice("%s", block.substr(at, end - at).c_str());
}
