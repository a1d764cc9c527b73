// VI methods of ThisApp: one method of the VI class called through a VI
// reference (run, abort, control values by name, also as variants, set to
// defaults, tagged data, lock state, execution state, platform checks, icons,
// hierarchy digest, remote-panel clients and the purge mark); methods of an
// editing environment answer not supported.
#pragma once

#include "qxsource/conn/vref.h"
#include "qxtypes.h"

// Method errors beside those of vref.h.
constexpr MgErr kVIMethErrNoPrinting = 53;
constexpr MgErr kVIMethErrState = 36;

// Image record of an icon (output of the icon method): {int32 depth,
// int32 width 32, int32 height 32, int32 byte count, bytes}.
constexpr int32 kVIIconSide = 32;
constexpr int32 kVIIconBytesPerDepth = 128;

// While one lives on a thread, the VI methods called on that thread take
// their flattened inputs as a network peer's bytes (the TCP VI Server's
// requests): such bytes define no class the engine does not know and load
// no library; the method answers the error for an unknown class instead.
class VIMethodPeerCall {
public:
    VIMethodPeerCall();
    ~VIMethodPeerCall();
    VIMethodPeerCall(const VIMethodPeerCall&) = delete;
    VIMethodPeerCall& operator=(const VIMethodPeerCall&) = delete;
    static bool Active();
};

// ThisApp slot 6.
MgErr ThisApp_VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending);

// Keeps the remote-panel status records {int32 n, n x 68 bytes} whose VI
// name (the record's first word, an LStrHandle) is viName, in order, and
// frees the three strings of the others (all with a null name); answers
// the count kept (the handle's size is left to the caller).
int32 VINarrowClientRecords(UHandle records, ConstPStr viName);

// The platform code of a remote-panel package (kind, type), 0 when none.
uInt32 VIPackagePlatform(int32 kind, int32 type);
