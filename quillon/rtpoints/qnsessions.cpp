// The publishing bridge's sessions (quillon/rtpoints/qnsessions.h).
#include "quillon/rtpoints/qnsessions.h"

#include <new>
#include <vector>

#include "quillon/qnbase.h"

// Keeps one shared real-time session per user session and counts the uses of each entry.
// FindSession returns the session already in the table or makes one, and adds one session
// reference for the caller and one use to the holder. ReleaseSession later drops only that use, so
// the caller must release its session reference separately. ClearSessions gives up the table's
// share of both counts. The map is read and changed under mLock, and the QnMgr functions forward
// to one process-wide table.
int32_t QnSessionHolder::QueryInterface(const QnGuid&, void** out) {
    if (out != nullptr) *out = nullptr;
    return kQnEFail;
}

int32_t QnSessionHolder::AddRef() {
    return QnLockedIncrement(&mUses);
}

int32_t QnSessionHolder::Release() {
    const int32_t n = QnLockedDecrement(&mUses);
    if (n == 0) delete this;
    return n;
}

QnSessionTable::QnSessionTable() {
    pl::InitializeCriticalSection(&mLock);
}

QnSessionTable::~QnSessionTable() {
    pl::DeleteCriticalSection(&mLock);
}

int32_t QnSessionTable::FindSession(void* const* userSessionSlot, IQuillonRealTime** sessionSlot,
                                    IQuillonRealTimeClient* client) {
    if (userSessionSlot == nullptr || sessionSlot == nullptr) return kQnEPointer;
    void* const userSession = *userSessionSlot;
    QnGlobalLock lock(&mLock);
    auto it = mSessions.find(userSession);
    if (it != mSessions.end()) {
        QnSessionHolder* holder = it->second;
        holder->session->AddRef();
        holder->AddRef();
        *sessionSlot = holder->session;
        return 0;
    }
    // Made under the lock, so that two subscriptions of one user session
    // never make two sessions.
    IQuillonRealTime* session = nullptr;
    if (!NewQuillonRealTime(userSession, client, &session)) return kQnEOutOfMemory;
    // Starts at 2, one use for the table and one for this caller. ReleaseSession by that caller
    // leaves 1, and ClearSessions then takes it to 0 and removes the entry.
    QnSessionHolder* holder = new (std::nothrow) QnSessionHolder(session, 2);
    if (holder == nullptr) {
        session->Release();
        return kQnEOutOfMemory;
    }
    session->AddRef(); // the table's
    mSessions.emplace(userSession, holder);
    *sessionSlot = session;
    return 0;
}

void QnSessionTable::ReleaseSession(void* userSession) {
    QnGlobalLock lock(&mLock);
    auto it = mSessions.find(userSession);
    if (it == mSessions.end()) return;
    // At 0 the holder has just freed itself, so its entry must go under the same lock or the map
    // would keep a dangling pointer.
    if (it->second->Release() == 0) mSessions.erase(it);
}

void QnSessionTable::ClearSessions() {
    std::vector<IQuillonRealTime*> released;
    {
        QnGlobalLock lock(&mLock);
        for (auto it = mSessions.begin(); it != mSessions.end();) {
            // Steps on before the possible erase, which invalidates the erased iterator. The
            // session is also copied out first, as Release may free the holder.
            auto entry = it++;
            released.push_back(entry->second->session);
            if (entry->second->Release() == 0) mSessions.erase(entry);
        }
    }
    // Outside the lock: a last release waits for the session's connections
    // to end.
    for (IQuillonRealTime* session : released)
        session->Release();
}

size_t QnSessionTable::Count() {
    QnGlobalLock lock(&mLock);
    return mSessions.size();
}

int32_t QnSessionTable::Uses(void* userSession) {
    QnGlobalLock lock(&mLock);
    auto it = mSessions.find(userSession);
    return it != mSessions.end() ? it->second->Uses() : 0;
}

QnSessionTable& QnMgrSessions() {
    static QnSessionTable table;
    return table;
}

int32_t QnMgrFindSession(void* const* userSessionSlot, IQuillonRealTime** sessionSlot, IQuillonRealTimeClient* client) {
    return QnMgrSessions().FindSession(userSessionSlot, sessionSlot, client);
}

void QnMgrReleaseSession(void* userSession) {
    QnMgrSessions().ReleaseSession(userSession);
}

void QnMgrClearSessions() {
    QnMgrSessions().ClearSessions();
}
