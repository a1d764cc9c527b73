// The publishing bridge's sessions: one real-time session per user session of
// the publishing client, kept in a table from the first subscription of that
// user session until the bridge stops, and handed to every subscription of
// it.
//
// References on a session made here: the table's (given up by
// ClearSessions), the one stored in the caller's session slot, and those its
// callers add for themselves.
#pragma once

#include <cstdint>
#include <map>

#include "platform/sync.h"
#include "quillon/rtclient.h"
#include "quillon/rtpoints/quillonrealtime.h"

// One table entry: the session and its uses (the table's plus one per
// subscription that obtained it and has not given it up). Freeing the holder
// does not release the session.
class QnSessionHolder {
public:
    QnSessionHolder(IQuillonRealTime* session, int32_t uses) : session(session), mUses(uses) {}
    QnSessionHolder(const QnSessionHolder&) = delete;
    QnSessionHolder& operator=(const QnSessionHolder&) = delete;
    int32_t QueryInterface(const QnGuid&, void** out);
    int32_t AddRef();
    // At 0 the holder is freed.
    int32_t Release();
    int32_t Uses() const { return __atomic_load_n(&mUses, __ATOMIC_ACQUIRE); }

    IQuillonRealTime* const session;

private:
    ~QnSessionHolder() = default;
    int32_t mUses;
};

class QnSessionTable {
public:
    QnSessionTable();
    ~QnSessionTable();
    QnSessionTable(const QnSessionTable&) = delete;
    QnSessionTable& operator=(const QnSessionTable&) = delete;

    // The session of the user session at *userSessionSlot, made for client
    // when there is none: 0 with the session in *sessionSlot (one reference
    // for the caller) and one more use of the entry; E_POINTER for a null
    // slot; E_OUTOFMEMORY when no session could be made (nothing inserted).
    int32_t FindSession(void* const* userSessionSlot, IQuillonRealTime** sessionSlot, IQuillonRealTimeClient* client);
    // Drops one use of the user session's entry; at 0 the entry goes.
    void ReleaseSession(void* userSession);
    // Gives up the table's reference of every session and drops the table's
    // use: entries whose subscriptions are still open stay until they end.
    void ClearSessions();

    size_t Count();
    // The entry's uses, 0 when absent.
    int32_t Uses(void* userSession);

private:
    pl::CRITICAL_SECTION mLock;
    std::map<void*, QnSessionHolder*> mSessions;
};

// The bridge's table, for the whole process.
QnSessionTable& QnMgrSessions();
int32_t QnMgrFindSession(void* const* userSessionSlot, IQuillonRealTime** sessionSlot, IQuillonRealTimeClient* client);
void QnMgrReleaseSession(void* userSession);
void QnMgrClearSessions();
