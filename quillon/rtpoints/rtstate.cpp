// The state shared by a real-time client object and its connections
// (quillon/rtpoints/rtstate.h).
#include "quillon/rtpoints/rtstate.h"

#include <chrono>

#include "platform/threads.h"
#include "quillon/qnbase.h"
#include "quillon/rtpoints/pmconn.h"
#include "quillon/rtpoints/rtconn.h"

namespace {

// Fixed case folding: ASCII and Latin-1 letters, nothing from the locale.
char16_t Fold(char16_t c) {
    // 0xD7 is the multiplication sign, which has no lower-case form; shifting it would make it
    // equal to the division sign, 0xF7. So 0xC9 folds to 0xE9, while 0xD7 stays.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return char16_t(c + 0x20);
    return c;
}

} // namespace

void RtOpenGateOnLoss(RealTimePassGate* gate) {
    // The zero wait only tests the event: WAIT_TIMEOUT means it is reset, and a manual-reset event
    // is not consumed by the test. The count belongs to the library lock, which is not taken here,
    // hence the atomic load.
    if (gate != nullptr && gate->passEvent != nullptr &&
        __atomic_load_n(&gate->writesInFlight, __ATOMIC_ACQUIRE) == 0 &&
        pl::WaitForSingleObject(gate->passEvent, 0) == pl::WAIT_TIMEOUT) {
        pl::SetEvent(gate->flushedEvent);
        pl::SetEvent(gate->passEvent);
    }
}

uint32_t RtNowMs() {
    using namespace std::chrono;
    // Elapsed times must be taken as uint32_t differences: the count wraps after about 49.7 days,
    // yet from 0xFFFFFFF0 to 0x10 the difference is still 32 ms.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool QnKeyLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y;
    }
    // A key that is a prefix of the other sorts first. Keys that differ only in case are less
    // neither way, so the maps treat them as one entry.
    return a.size() < b.size();
}

QuillonRealTimeState::QuillonRealTimeState(void* session) : userSession(session) {
    pl::InitializeCriticalSection(&mLock);
    // Both tables start empty and no write block is open, so these two events and the pass event
    // start signalled.
    mRealTimeEmpty = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    mProcManEmpty = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    gate.passEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    gate.flushedEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
}

QuillonRealTimeState::~QuillonRealTimeState() {
    if (mRealTimeEmpty != nullptr) pl::CloseHandle(mRealTimeEmpty);
    if (mProcManEmpty != nullptr) pl::CloseHandle(mProcManEmpty);
    if (gate.passEvent != nullptr) pl::CloseHandle(gate.passEvent);
    if (gate.flushedEvent != nullptr) pl::CloseHandle(gate.flushedEvent);
    pl::DeleteCriticalSection(&mLock);
}

void QuillonRealTimeState::Hold() {
    QnLockedIncrement(&mLife);
}

void QuillonRealTimeState::Drop() {
    // After its own Drop a caller must not touch the state, nor still be inside its lock, which
    // the destructor deletes.
    if (QnLockedDecrement(&mLife) == 0) delete this;
}

RealTimeConn* QuillonRealTimeState::FindRealTime(const std::u16string& key) const {
    // No hold is taken for the caller, so the pointer is only good while the table's lock keeps
    // the entry in place.
    auto it = mRealTime.find(key);
    return it != mRealTime.end() ? it->second : nullptr;
}

void QuillonRealTimeState::InsertRealTime(const std::u16string& key, RealTimeConn* conn) {
    // A key already present keeps its old connection; the new one gets no hold, and the caller is
    // not told.
    if (!mRealTime.emplace(key, conn).second) return;
    conn->Lock();
    pl::ResetEvent(mRealTimeEmpty);
}

RealTimeConn* QuillonRealTimeState::TakeRealTime(const std::u16string& key) {
    auto it = mRealTime.find(key);
    if (it == mRealTime.end()) return nullptr;
    RealTimeConn* conn = it->second;
    mRealTime.erase(it);
    if (mRealTime.empty()) pl::SetEvent(mRealTimeEmpty);
    return conn;
}

ProcManConn* QuillonRealTimeState::FindProcMan(const std::u16string& key) const {
    auto it = mProcMan.find(key);
    return it != mProcMan.end() ? it->second : nullptr;
}

void QuillonRealTimeState::InsertProcMan(const std::u16string& key, ProcManConn* conn) {
    if (!mProcMan.emplace(key, conn).second) return;
    conn->LockUses();
    pl::ResetEvent(mProcManEmpty);
}

ProcManConn* QuillonRealTimeState::TakeProcMan(const std::u16string& key) {
    auto it = mProcMan.find(key);
    if (it == mProcMan.end()) return nullptr;
    ProcManConn* conn = it->second;
    mProcMan.erase(it);
    // The event tells that the table is empty, not that the connections are gone: this one still
    // has the hold passed to the caller.
    if (mProcMan.empty()) pl::SetEvent(mProcManEmpty);
    return conn;
}
