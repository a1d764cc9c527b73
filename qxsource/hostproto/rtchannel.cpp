// VI channels of the host connection.
//
// Owns the channel records (AZ blocks registered in the current
// connection's channel jar, rtconn) and the readers' table {data space ->
// channel id, host channel}. Channel records are made, changed and freed on
// the main thread only. The table stands in for the data space's own
// channel-id word (the data-space header keeps no room for it): it is
// guarded by gTableLock, which senders on execution threads take to read,
// and which is never held while calling out.
#include "qxsource/hostproto/rtchannel.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtlock.h"
#include "qxsource/vi/viobj.h"

namespace {

struct ChannelPair {
    uInt32 channelId;
    int32 hostChannel;
};

std::unordered_map<UHandle, ChannelPair>* gTable = nullptr; // made on first use, lives on
std::atomic<ThMutex> gTableLock{nullptr};

ThMutex TableLock() {
    return RQXLockOnce(&gTableLock, "RQXChannelTable");
}

// Callers hold TableLock(). Readers find an empty table before the first
// entry.
const std::unordered_map<UHandle, ChannelPair>& Table() {
    static const std::unordered_map<UHandle, ChannelPair> kNone;
    return gTable ? *gTable : kNone;
}

// False when the heap has no room for the entry (the table is unchanged).
bool TableSet(UHandle ds, uInt32 id, int32 hostChannel) {
    ThMutexLock hold(TableLock());
    try {
        if (!gTable) gTable = new std::unordered_map<UHandle, ChannelPair>();
        (*gTable)[ds] = ChannelPair{id, hostChannel};
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void TableErase(UHandle ds, uInt32 id) {
    ThMutexLock hold(TableLock());
    if (!gTable) return;
    auto it = gTable->find(ds);
    if (it != gTable->end() && it->second.channelId == id) gTable->erase(it);
}

bool TableGet(UHandle ds, ChannelPair* out) {
    if (!ds) return false;
    ThMutexLock hold(TableLock());
    auto it = Table().find(ds);
    if (it == Table().end()) return false;
    *out = it->second;
    return true;
}

RQXChannel* Lookup(uInt32 id) {
    MCCookieJar jar = RQXChannelJar();
    if (!jar || !id) return nullptr;
    RQXChannel* ch = nullptr;
    if (MCGetCookieInfo(jar, id, &ch) != kMgErrNone) return nullptr;
    return ch;
}

void FreeOwned(RQXChannel* ch) {
    UHandle h = ch->ownedHandles;
    ch->ownedHandles = nullptr;
    if (!h || !*h) {
        if (h) AZDisposeHandle(h);
        return;
    }
    const int32 size = AZGetHandleSize(h);
    int32 n = 0;
    if (size >= 4) std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n && 4 + 4 * (i + 1) <= size; ++i) {
        UHandle owned;
        std::memcpy(&owned, *h + 4 + 4 * i, 4);
        if (owned) AZDisposeHandle(owned);
    }
    AZDisposeHandle(h);
}

} // namespace

RQXChannel* CreateChannel(RTEmbConnection* conn, int32 hostChannel) {
    MCCookieJar jar = RQXChannelJar();
    auto* ch = reinterpret_cast<RQXChannel*>(AZNewPClr(int32(sizeof(RQXChannel))));
    if (!ch) {
        DPrintf("CreateChannel: can't allocate new chanel ptr");
        return nullptr;
    }
    const MCCookie id = jar ? MCNewCookie(jar, &ch) : 0;
    if (!id) {
        DPrintf("CreateChannel: can't get table space");
        AZDisposePtr(reinterpret_cast<UPtr>(ch));
        return nullptr;
    }
    ch->channelId = id;
    ch->connId = conn ? conn->mConnId : 0;
    ch->hostChannel = hostChannel;
    if (conn) ++conn->mChannelCount;
    return ch;
}

MgErr RQXGetChannel(UHandle dataSpace, RQXChannel** channel) {
    if (channel) *channel = nullptr;
    RTEmbConnection* conn = RQXCurrentConnection();
    if (!conn || !RQXChannelJar()) return kNCErrClosed;
    if (!dataSpace) return kMgErrArg;
    ChannelPair pair{};
    if (!TableGet(dataSpace, &pair)) {
        RQXChannel* ch = CreateChannel(conn, 0);
        if (!ch) return kMgErrMemFull;
        ch->dataSpace = dataSpace;
        if (!TableSet(dataSpace, ch->channelId, 0)) {
            ch->dataSpace = nullptr;
            CloseChannel(conn, ch->channelId);
            return kMgErrMemFull;
        }
        if (channel) *channel = ch;
        return kMgErrNone;
    }
    RQXChannel* ch = nullptr;
    const MgErr err = MCGetCookieInfo(RQXChannelJar(), pair.channelId, &ch);
    if (err != kMgErrNone || !ch) {
        DWarnInternal("VI has lost its Channel!");
        return err ? err : kMgErrGeneric;
    }
    if (ch->dataSpace != dataSpace) {
        DWarn("Allocate Channel - Channel is corrupted!");
        return 1;
    }
    if (channel) *channel = ch;
    return kMgErrNone;
}

UHandle RQXChannelDataSpace(uInt32 channelId, RQXChannel** channel) {
    RQXChannel* ch = Lookup(channelId);
    if (channel) *channel = ch;
    return ch ? ch->dataSpace : nullptr;
}

void RQXSetHostChannel(UHandle dataSpace, int32 hostChannel) {
    RQXChannel* ch = nullptr;
    if (RQXGetChannel(dataSpace, &ch) != kMgErrNone || !ch) return;
    // The entry is there already (RQXGetChannel): changing it takes no memory.
    ch->hostChannel = hostChannel;
    TableSet(dataSpace, ch->channelId, hostChannel);
}

uInt32 RQXChannelIdOf(UHandle dataSpace) {
    ChannelPair p{};
    return TableGet(dataSpace, &p) ? p.channelId : 0;
}

int32 RQXHostChannelOf(UHandle dataSpace) {
    ChannelPair p{};
    return TableGet(dataSpace, &p) ? p.hostChannel : 0;
}

int32 RQXVIHasChannel(UHandle dataSpace) {
    return RTConnectionActive() && RQXChannelIdOf(dataSpace) != 0 ? 1 : 0;
}

int32 RQXCanSend(UHandle dataSpace) {
    return RTConnectionActive() && dataSpace && RQXLastError() == kMgErrNone ? 1 : 0;
}

UHandle RQXDataSpaceOfHostChannel(int32 hostChannel) {
    if (!hostChannel) return nullptr;
    ThMutexLock hold(TableLock());
    for (const auto& e : Table())
        if (e.second.hostChannel == hostChannel) return e.first;
    return nullptr;
}

void RQXMarkCloseRequested(UHandle dataSpace) {
    ChannelPair p{};
    if (!TableGet(dataSpace, &p)) return;
    if (RQXChannel* ch = Lookup(p.channelId)) ch->flags |= kRQXChanCloseRequested;
}

void CloseChannel(RTEmbConnection* conn, uInt32 channelId) {
    MCCookieJar jar = RQXChannelJar();
    if (!jar || !channelId || !MCIsACookie(jar, channelId)) return;
    RQXChannel* ch = nullptr;
    if (MCDisposeCookie(jar, channelId, &ch) != kMgErrNone) {
        DWarn("CloseChannel: error in MCDisposeCookie");
        return;
    }
    if (!ch) {
        DWarn("CloseChannel: MCDisposeCookie returned NULL channel");
        return;
    }
    if (ch->dataSpace) TableErase(ch->dataSpace, channelId);
    FreeOwned(ch);
    AZDisposePtr(reinterpret_cast<UPtr>(ch));
    if (conn && conn->mChannelCount > 0) --conn->mChannelCount;
}

namespace {

// Without memory for the jar's list: the channels of data spaces, found
// through the readers' table one at a time, so that no VI keeps a channel
// of a connection that is gone. A channel of no data space stays in the jar
// and is lost with it (its block only).
void CloseTableChannels(RTEmbConnection* conn, MCCookieJar jar) {
    for (int32 guard = 0; guard < 1 << 20; ++guard) {
        uInt32 id = 0;
        {
            ThMutexLock hold(TableLock());
            for (const auto& e : Table())
                if (MCIsACookie(jar, e.second.channelId)) {
                    id = e.second.channelId;
                    break;
                }
        }
        if (!id) return;
        CloseChannel(conn, id);
    }
}

} // namespace

void CloseAllConnChannels(RTEmbConnection* conn) {
    MCCookieJar jar = RQXChannelJar();
    if (!jar) {
        if (conn && conn->mChannelCount != 0) DWarn("gChanTable is NULL but connInfo->m_nChannels != 0");
        return;
    }
    UHandle list = nullptr;
    if (MgErr err = MCGetCookieList(jar, &list)) {
        DPrintf("CloseAllConnChannels: can't get channel list, err %ld", long(err));
        CloseTableChannels(conn, jar);
        return;
    }
    if (!list || !*list) {
        DWarn("MCGetCookieList retured NULL chanList");
        if (list) AZDisposeHandle(list);
        return;
    }
    const int32 size = AZGetHandleSize(list);
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    for (int32 i = 0; i < n && 4 + 4 * (i + 1) <= size; ++i) {
        uInt32 id;
        std::memcpy(&id, *list + 4 + 4 * i, 4);
        CloseChannel(conn, id);
    }
    AZDisposeHandle(list);
}

int32 RQXChannelCount() {
    RTEmbConnection* c = RQXCurrentConnection();
    return c ? c->mChannelCount : 0;
}

int32 MarkTreeMembers(VIRec* vi, RQXVisitVI visit, void* arg) {
    if (!vi) {
        DWarn("MarkTreeMembers(): NULL VI - no VIs marked");
        return 0;
    }
    // An explicit stack: a deep hierarchy must not exhaust a small thread stack.
    std::vector<VIRec*> stack{vi};
    int32 marked = 0;
    QXVIListHold hold;
    while (!stack.empty()) {
        VIRec* v = stack.back();
        stack.pop_back();
        if (!v || (v->execFlags & kExecFlagVisited)) continue;
        QXFlagWordSet(&v->execFlags, kExecFlagVisited);
        ++marked;
        if (visit) visit(v, arg);
        for (int32 i = 0, n = VIListCount(v->subVIs); i < n; ++i)
            stack.push_back(VIListAt(v->subVIs, i));
    }
    return marked;
}
