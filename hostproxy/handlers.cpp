// The full handler: routes each request to the service that owns it
// (SocketService, Resolver, HostFiles) or answers it here (print and the two
// configuration texts; WSAStartup and WSACleanup go to the core layer). The
// services lock for themselves; this layer holds no lock of its own.
#include "hostproxy/handlers.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hostproxy/trace.h"

namespace hostproxy {

namespace {

// The longest configuration answer built (the engine asks with 1024 bytes).
constexpr int32_t kMaxConfigAnswer = 65536;

void ParseAddress(const char* var, in_addr_t& out) {
    const char* text = getenv(var);
    if (!text || !*text) return;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) == 1)
        out = a.s_addr;
    else
        Trace(0, "%s=%s is not an IPv4 address: the default stays\n", var, text);
}

// A comma-separated list of IPv4 addresses; the default stays unless every
// item is one.
void ParseAddressList(const char* var, std::vector<in_addr_t>& out) {
    const char* text = getenv(var);
    if (!text || !*text) return;
    std::vector<in_addr_t> list;
    std::string all(text);
    for (size_t at = 0; at <= all.size();) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(at, comma - at);
        in_addr a{};
        if (inet_pton(AF_INET, item.c_str(), &a) != 1) {
            Trace(0, "%s=%s is not a list of IPv4 addresses: the default stays\n", var, text);
            return;
        }
        list.push_back(a.s_addr);
        at = comma + 1;
    }
    out = list;
}

void PrintToStdout(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) return; // the host's output is gone: the text is lost
        done += size_t(n);
    }
}

} // namespace

HostSettings HostSettings::FromEnvironment() {
    HostSettings s;
    ParseAddress("QXRT_BIND", s.sockets.bindAddress);
    ParseAddressList("QXRT_BROADCAST", s.sockets.broadcastAddresses);
    if (const char* root = getenv("QXRT_HOST_ROOT"); root && *root) s.files.root = root;
    if (const char* c = getenv("QXRT_PREFETCH_CONFIG")) s.prefetchConfig = c;
    if (const char* c = getenv("QXRT_DAQ_CONFIG")) s.daqConfig = c;
    return s;
}

HostHandler::HostHandler(const HostSettings& settings)
    : mSettings(settings), mSockets(std::make_unique<SocketService>(mSession, settings.sockets)),
      mResolver(std::make_unique<Resolver>()), mFiles(std::make_unique<HostFiles>(settings.files)) {}

HostHandler::~HostHandler() = default;

void HostHandler::AfterBatch(const std::function<bool()>& nextBatch) {
    mSockets->SpinForParked(nextBatch);
}

void HostHandler::SetSink(ReplySink* sink) {
    mSockets->SetSink(sink);
    mResolver->SetSink(sink);
}

Reply HostHandler::Configuration(const std::string& text, int32_t size) const {
    // Exactly size bytes follow the result: nothing beyond what we build.
    if (size > kMaxConfigAnswer) return Reply::NoPayload();
    Reply r;
    std::vector<uint8_t> buf(size_t(std::max(size, 0)), 0);
    // A text that does not fit with its terminator is not sent cut short.
    bool fits = !text.empty() && text.size() + 1 <= buf.size();
    if (fits) memcpy(buf.data(), text.data(), text.size());
    r.Word(fits ? uint32_t(text.size()) : 0);
    if (!buf.empty()) r.Bytes(buf.data(), buf.size());
    return r;
}

bool HostHandler::Handle(const Request& req, Reply& reply, ReplySink& sink) {
    if (SocketService::Serves(req.type)) return mSockets->Handle(req, reply);
    if (Resolver::Serves(req.type)) return mResolver->Handle(req, reply);
    if (HostFiles::Serves(req.type)) {
        reply = mFiles->Handle(req);
        return true;
    }
    switch (req.type) {
    case kReqPrintString: {
        std::string text = req.Text(0);
        if (mSettings.print)
            mSettings.print(text);
        else
            PrintToStdout(text);
        reply = Reply(); // a reply record without fields
        return true;
    }
    case kReqPrefetchConfig:
        reply = Configuration(mSettings.prefetchConfig, req.Int(0));
        return true;
    case kReqDaqConfig:
        reply = Configuration(mSettings.daqConfig, req.Int(0));
        return true;
    default:
        return CoreHandler::Handle(req, reply, sink);
    }
}

void HostHandler::StateLists(std::vector<int32_t>& readable, std::vector<int32_t>& writable,
                             std::vector<int32_t>& exception) {
    mSockets->StateLists(readable, writable, exception);
}

void HostHandler::DropSession() {
    // Cancel first, so that nothing of the old session answers; then the
    // core layer clears the session table.
    mSockets->DropAll();
    mResolver->DropAll();
    mFiles->DropAll();
    CoreHandler::DropSession();
}

bool HostHandler::RecreateSocket(const ReplaySocket& record) {
    return mSockets->Recreate(record);
}

bool HostHandler::UpdateSocket(const ReplaySocket& record) {
    return mSockets->Update(record);
}

void HostHandler::CloseSocket(int32_t number) {
    mSockets->Close(number);
}

} // namespace hostproxy
