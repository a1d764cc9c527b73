// The host side's full request handler: the core layer (session, WSAStartup,
// WSACleanup) with real sockets, the database calls, host files, printing and
// the configuration texts. It is the default of the in-process host side and
// of the qxhostproxy program.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostproxy/hostfiles.h"
#include "hostproxy/netdb.h"
#include "hostproxy/session.h"
#include "hostproxy/sockets.h"

namespace hostproxy {

struct HostSettings {
    SocketSettings sockets;
    FileSettings files;
    // Answers of the two configuration requests: the host file name of the
    // prefetch list and of the data-acquisition list (empty: none).
    std::string prefetchConfig;
    std::string daqConfig;
    // Where printed texts go; null: the host's standard output.
    std::function<void(const std::string&)> print;

    // Settings from the environment: QXRT_BIND (a bind to 0.0.0.0 goes
    // there; default 127.0.0.1), QXRT_BROADCAST (where 255.255.255.255 goes:
    // a comma-separated list of addresses, a copy to each; default
    // 127.255.255.255), QXRT_HOST_ROOT (default var/host),
    // QXRT_PREFETCH_CONFIG and QXRT_DAQ_CONFIG. An address that does not
    // parse keeps the default (with a trace line).
    static HostSettings FromEnvironment();
};

class HostHandler : public CoreHandler {
public:
    explicit HostHandler(const HostSettings& settings = HostSettings::FromEnvironment());
    ~HostHandler() override;

    void SetSink(ReplySink* sink) override;
    bool Handle(const Request& req, Reply& reply, ReplySink& sink) override;
    void StateLists(std::vector<int32_t>& readable, std::vector<int32_t>& writable,
                    std::vector<int32_t>& exception) override;
    void DropSession() override;
    void AfterBatch(const std::function<bool()>& nextBatch) override;

    SocketService& Sockets() { return *mSockets; }
    HostFiles& Files() { return *mFiles; }
    // Test hook: host look-ups answered from table (null: the machine's).
    void SetTestNames(std::shared_ptr<TestNameTable> table) { mResolver->SetTestNames(std::move(table)); }

protected:
    bool RecreateSocket(const ReplaySocket& record) override;
    bool UpdateSocket(const ReplaySocket& record) override;
    void CloseSocket(int32_t number) override;

private:
    Reply Configuration(const std::string& text, int32_t size) const;

    HostSettings mSettings;
    std::unique_ptr<SocketService> mSockets;
    std::unique_ptr<Resolver> mResolver;
    std::unique_ptr<HostFiles> mFiles;
};

} // namespace hostproxy
