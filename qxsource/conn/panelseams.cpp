// The front-panel protocols' seam for the VI Server (panelseams.h), and the
// version text both sides print.
#include "qxsource/conn/panelseams.h"

#include <cstdio>

namespace {

int32 NoDCOs(QXDataSpaceHeader*) {
    return 0;
}
QXDCOEntry* NoDCO(QXDataSpaceHeader*, int32) {
    return nullptr;
}
MgErr NoWrite(QXDataSpaceHeader*, int32, const void*, int32) {
    return kMgErrArg;
}
MgErr NoTransfer(QXDataSpaceHeader*, int32, void*, int32) {
    return kMgErrArg;
}
int32 NoObservers(VIRec*) {
    return 0;
}
void NoTell(int32, int32, int32, int32) {}
// Reports success and leaves the handle as it was, so a record count the caller reads afterwards
// is the one it put there.
MgErr NoConnections(UHandle, int32) {
    return kMgErrNone;
}
MgErr NoClient(VIRec*, const char*, int32) {
    return kMgErrArg;
}
int32 LoggingOff() {
    return 0;
}
void NoLogging(int32) {}
// Clears the output before refusing, so a caller that ignores the error finds null and not a stale
// handle.
MgErr NoPackage(VIRec*, uInt32, UHandle* image) {
    if (image) *image = nullptr;
    return kMgErrArg;
}

constexpr ConnPanelSeams kLeast = {&NoDCOs,        &NoDCO,    &NoWrite,    &NoTransfer, &NoObservers, &NoTell,
                                   &NoConnections, &NoClient, &LoggingOff, &NoLogging,  &NoPackage};

} // namespace

QXSeam<ConnPanelSeams> gConnPanelSeams{&kLeast};

// Worked example: 0x07006061 splits into major 07, minor 0, fix 0, stage 0x60 and build 0x61,
// giving "7.0b61".
void FPVersionToText(uInt32 v, char text[32]) {
    // Two decimal digits, one per nibble: 0x61 gives 6 * 10 + 1 = 61.
    auto bcd = [](uInt32 b) { return int((b >> 4) * 10 + (b & 15)); };
    const int major = bcd(v >> 24), minor = int((v >> 20) & 15), fix = int((v >> 16) & 15);
    const uInt32 stage = (v >> 8) & 0xFF;
    const int build = bcd(v & 0xFF);
    char head[16];
    if (fix)
        std::snprintf(head, sizeof head, "%d.%d.%d", major, minor, fix);
    else
        std::snprintf(head, sizeof head, "%d.%d", major, minor);
    // Any stage other than these three prints as "f", zero included.
    const char* st = stage == 0x20 ? "d" : stage == 0x40 ? "a" : stage == 0x60 ? "b" : "f";
    // A release with build 0 drops the suffix: 0x08218000 gives "8.2.1", while stage 0x60 keeps
    // "b0".
    if (stage >= 0x80 && build == 0)
        std::snprintf(text, 32, "%s", head);
    else
        std::snprintf(text, 32, "%s%s%d", head, st, build);
}
