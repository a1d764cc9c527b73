// The host address list. Its lock guards the addresses and the sorted mark;
// the reference count changes under the library's lock like every other.

#include "quillon/hosts.h"

#include <algorithm>
#include <new>

#include "platform/sync.h"

// Keeps the addresses in one vector and sorts it only on request or when a search needs it: Add
// clears the sorted mark, Sort sets it, and later searches skip straight to the halving.
Hosts::Hosts() {
    pl::InitializeCriticalSection(&mLock);
}

Hosts::~Hosts() {
    pl::DeleteCriticalSection(&mLock);
}

int32_t Hosts::QueryInterface(const QnGuid& iid, void** out) {
    return QnAnswerOwn<IHosts>(this, kQnIidHosts, iid, out);
}

int32_t Hosts::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t Hosts::Release() {
    // Kept in a local because mRefs is gone once the object is deleted.
    int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

bool Hosts::Get(uint16_t index, uint32_t* out) {
    QnGlobalLock hold(&mLock);
    if (index >= mAddresses.size()) return false;
    *out = mAddresses[index];
    return true;
}

void Hosts::Add(uint32_t address) {
    QnGlobalLock hold(&mLock);
    mAddresses.push_back(address);
    mSorted = false;
}

void Hosts::Sort() {
    QnGlobalLock hold(&mLock);
    if (mSorted) return;
    std::sort(mAddresses.begin(), mAddresses.end());
    mSorted = true;
}

bool Hosts::Contains(uint32_t address) {
    QnGlobalLock hold(&mLock);
    // Sort enters mLock a second time on this thread, which a critical section allows; holding it
    // throughout keeps another thread's Add from landing between sort and search.
    Sort();
    auto it = std::lower_bound(mAddresses.begin(), mAddresses.end(), address);
    return it != mAddresses.end() && *it == address;
}

void Hosts::Remove(uint32_t address) {
    QnGlobalLock hold(&mLock);
    // The sorted mark can stay, since removal keeps the order: 1, 2, 2, 5 without 2 is 1, 5.
    mAddresses.erase(std::remove(mAddresses.begin(), mAddresses.end(), address), mAddresses.end());
}

void Hosts::Clear() {
    QnGlobalLock hold(&mLock);
    mAddresses.clear();
}

uint16_t Hosts::Count() {
    QnGlobalLock hold(&mLock);
    return uint16_t(mAddresses.size());
}

bool CreateHosts(IHosts** out) {
    if (out == nullptr) return false;
    *out = new (std::nothrow) Hosts();
    return *out != nullptr;
}
