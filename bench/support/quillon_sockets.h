// What the networking library's benchmarks share: the engine's sockets as
// the library's socket table (as the application installs it) and an owner
// of transport sockets that ignores what arrives.
#pragma once

#include <atomic>
#include <cstdint>

#include "quillon/qnsockseams.h"
#include "quillon/realsocket.h"
#include "rtproxy/rtproxysock.h"

namespace qxbench {

// Gives the networking library its two outside needs: a table of socket calls to go through and a
// receiver to report to. The table is filled by position, so its entries must stay in the order in
// which QnSocketSeams declares its members. Being inline, it is one object for the whole program,
// however many sources include it.
inline const QnSocketSeams kQnEngineSockets{QXWS_socket,
                                            QXWS_bind,
                                            QXWS_setsockopt,
                                            QXWS_getsockname,
                                            QXWS_recvfrom,
                                            QXWS_sendto,
                                            QXWS_closesocket,
                                            QXWS_WSAGetLastError,
                                            QXWS_gethostname,
                                            QXWS_gethostbyname,
                                            QXWS_inet_addr,
                                            QXWS_inet_ntoa,
                                            QXWS_EtsTCPGetDeviceHandle,
                                            QXWS_EtsTCPGetDeviceCfg,
                                            RTProxySocketRun,
                                            RTProxyExpectSocketRun};

class QnBenchOwner final : public IRealSocketReceiver {
public:
    void ReceivePacket(QXSockAddrIn, const uint8_t*, uint32_t) override {}
    void ProcessPacket(QXSockAddrIn, const uint8_t*, uint32_t) override {}
    void SockConnLost(Distributor*, const char16_t*, int32_t) override {}
    void ConnectionLost(Distributor*, int32_t) override {}
    int32_t AddRef() override { return ++mRefs; }
    int32_t Release() override { return --mRefs; }
    int32_t Refs() const { return mRefs.load(); }

private:
    // Starts at 1 for the creator's own reference. Release only counts down and does not delete at
    // zero, so whoever made the object still owns it, and Refs() can show whether other holders
    // have let go.
    std::atomic<int32_t> mRefs{1};
};

} // namespace qxbench
