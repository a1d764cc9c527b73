// The reference visitors' seam to the TCP VI Server's client
// (proxyrefseams.h).
#include "qxsource/conn/proxyrefseams.h"

#include "qxsource/conn/vref.h"

namespace {

MgErr NoLocalOpen(int32, int32*) {
    return kVIRefErrNotSupported;
}
void NoCount(AppRefObj*) {}

constexpr ProxyRefSeams kLeast = {&NoLocalOpen, &NoCount};

} // namespace

QXSeam<ProxyRefSeams> gProxyRefSeams{&kLeast};
