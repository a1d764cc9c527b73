// The seam steps of the references the connection floor keeps: the tables
// that qxsource/conn/ declares for them, filled with the servers' routines
// (appseams.cpp lists the steps).
#include "qxsource/app/refseams.h"

#include "qxsource/conn/proxyrefseams.h"
#include "qxsource/server/tcpclient.h"

namespace {

constexpr ProxyRefSeams kProxyRefSeams = {&TSClientOpenLocalVIRef, &TSClientNoteVIRef};

} // namespace

void AppInstallProxyRefSeams() {
    gProxyRefSeams.Install(&kProxyRefSeams);
}

void AppRemoveProxyRefSeams() {
    gProxyRefSeams.Remove();
}
