// VI channels of the host connection: the record that pairs the target's id
// of a VI (the channel id, header word 3) with the host's (header word 2)
// and remembers the VI's data space. Channels live as long as the host
// connection that made them.
//
//     RQXChannel* ch = nullptr;
//     if (RQXGetChannel(dataSpace, &ch) == 0) ch->hostChannel = w2;   // download, attach, ...
//     RQXSetHostChannel(dataSpace, w2);                                 // keeps the readers' copy
//
// Channel records are made, changed and closed on the main thread. The
// pairs {data space, channel id, host channel} are also kept in a table of
// their own under a lock, which the senders on execution threads read.
#pragma once

#include "qxapi/cookie.h"
#include "qxtypes.h"

class RTEmbConnection;
class VIRec;

// Channel flags.
constexpr uInt32 kRQXChanContinuousUpdate = 0x01;
constexpr uInt32 kRQXChanCloseRequested = 0x40;

// The channel record (AZ zone, zero-filled).
struct RQXChannel {
    uInt32 flags;
    MCCookie channelId;
    MCCookie connId;
    int32 hostChannel;    // 0 until the host names it
    UHandle dataSpace;    // the VI's main data space
    int32 panelTarget;    // the front-panel target last given by the host
    UHandle ownedHandles; // AZ {int32 n, n AZ handles}, or null
    uInt32 reserved[5];
};

// A new channel registered in the current connection's channel jar; null
// on failure (reported).
RQXChannel* CreateChannel(RTEmbConnection* conn, int32 hostChannel);
// The data space's channel, made when it has none: 0; 66 without a
// connection or channel jar; 2 when no channel can be made; 1 when the
// channel id names another data space ("Allocate Channel - Channel is
// corrupted!"); the look-up's error when the id no longer resolves.
MgErr RQXGetChannel(UHandle dataSpace, RQXChannel** channel);
// The data space a channel id names (null for 0 or an unknown id); the
// record through channel when not null. Main thread.
UHandle RQXChannelDataSpace(uInt32 channelId, RQXChannel** channel);
// Sets the host's id of the data space's channel (record and readers' table).
void RQXSetHostChannel(UHandle dataSpace, int32 hostChannel);
// Readers, any thread.
uInt32 RQXChannelIdOf(UHandle dataSpace);
int32 RQXHostChannelOf(UHandle dataSpace);
int32 RQXVIHasChannel(UHandle dataSpace);
int32 RQXCanSend(UHandle dataSpace);
// The data space whose channel has this host channel (null when none).
UHandle RQXDataSpaceOfHostChannel(int32 hostChannel);
// Marks the data space's channel close-requested (bit 6).
void RQXMarkCloseRequested(UHandle dataSpace);
// Closes one channel; all channels of the connection.
void CloseChannel(RTEmbConnection* conn, uInt32 channelId);
void CloseAllConnChannels(RTEmbConnection* conn);
// Number of channels of the current connection (0 without one).
int32 RQXChannelCount();

// Marks vi (execution flag 0x40000000) and every VI it calls that is not yet
// marked, calling visit on each newly marked VI; the number marked. The
// subVI lists are read under the VI list's hold, and visit runs under it:
// it only collects (the linker changes the lists meanwhile on other threads).
using RQXVisitVI = void (*)(VIRec* vi, void* arg);
int32 MarkTreeMembers(VIRec* vi, RQXVisitVI visit, void* arg);
