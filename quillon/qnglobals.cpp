// The host table, the local address list and the service names.
//
// QnHostsLock guards the table and every change of a Hosts list made here;
// it is taken before a Hosts list's own lock, never after. The local address
// list has a lock of its own, held while it is built.

#include "quillon/qnglobals.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/sync.h"
#include "quillon/qnsockseams.h"

// Keeps a use-counted table of host addresses, mirrors it into IHosts lists, and answers whether
// an address belongs to this machine. QnGlobalsModuleInit makes the locks and has to run first;
// QnGlobalsStartup then makes the table, without which adding and removing return false. Both of
// those refill the caller's list in the same pass that changes the table. The local addresses are
// separate: QnIsLocalAddress builds their sorted list on first use and searches it afterwards.
pl::CRITICAL_SECTION QnHostsLock;
QnHostTableData* QnHostTable = nullptr;
const AString* QnClassAds = nullptr;
const AString* QnTimeSync = nullptr;
const AString* QnKarnholdServer = nullptr;

namespace {

// Holds one reference from QnGlobalsStartup to QnGlobalsCleanup.
IHosts* gHosts = nullptr;
bool gModuleStarted = false;

pl::CRITICAL_SECTION gLocalLock;
bool gLocalBuilt = false;
std::vector<uint32_t>* gLocal = nullptr;

constexpr uint32_t kLoopback = 0x0100007Fu; // 127.0.0.1 as stored

} // namespace

bool QnGlobalsStartup() {
    QnGlobalLock hold(&QnHostsLock);
    if (QnHostTable != nullptr) return true;
    auto* table = new (std::nothrow) QnHostTableData;
    if (table == nullptr) return false;
    std::memset(table, 0, sizeof *table);
    IHosts* hosts = nullptr;
    // Nothing is published until both objects exist, so a failure here leaves the state as it was
    // and a later call can try again.
    if (!CreateHosts(&hosts)) {
        delete table;
        return false;
    }
    QnHostTable = table;
    gHosts = hosts;
    return true;
}

void QnGlobalsCleanup() {
    QnGlobalLock hold(&QnHostsLock);
    delete QnHostTable;
    QnHostTable = nullptr;
    if (gHosts != nullptr) gHosts->Release();
    gHosts = nullptr;
}

// Lends the pointer without adding a reference; it is null outside the span from QnGlobalsStartup
// to QnGlobalsCleanup.
IHosts* QnGetHosts() {
    return gHosts;
}

// True means the address was not in the table before. With A and B stored, adding B raises its use
// count and returns false, while adding C lists A, B, C and returns true.
bool QnAddHostAddress(uint32_t address, IHosts* hosts) {
    QnGlobalLock hold(&QnHostsLock);
    if (QnHostTable == nullptr || hosts == nullptr) return false;
    QnHostTableData& t = *QnHostTable;
    hosts->Clear();
    bool known = false;
    for (uint32_t i = 0; i < t.count; ++i) {
        hosts->Add(t.entries[i].address);
        if (t.entries[i].address == address) {
            ++t.entries[i].uses;
            known = true;
        }
    }
    if (!known && t.count < kQnHostTableSize) {
        hosts->Add(address);
        t.entries[t.count] = {address, 1};
        ++t.count;
    }
    return !known;
}

bool QnRemoveHostAddress(uint32_t address, IHosts* hosts) {
    QnGlobalLock hold(&QnHostsLock);
    if (QnHostTable == nullptr || hosts == nullptr) return false;
    QnHostTableData& t = *QnHostTable;
    hosts->Clear();
    bool removed = false;
    for (uint32_t i = 0; i < t.count;) {
        QnHostEntry& e = t.entries[i];
        // The count drops only for the matching entry, because the earlier tests short-circuit. An
        // entry going from 2 uses to 1 stays and is listed as usual.
        if (e.address == address && !removed && --e.uses == 0) {
            // Closes the gap and keeps the order. With 5 entries and i at 2, two entries move
            // down; i then stays put because the next entry is now in that slot.
            std::memmove(&t.entries[i], &t.entries[i + 1], (t.count - i - 1) * sizeof(QnHostEntry));
            --t.count;
            removed = true;
            continue;
        }
        hosts->Add(e.address);
        ++i;
    }
    return removed;
}

void QnSyncHosts() {
    QnGlobalLock hold(&QnHostsLock);
    if (QnHostTable == nullptr || gHosts == nullptr) return;
    if (gHosts->Count() == QnHostTable->count) return;
    gHosts->Clear();
    for (uint32_t i = 0; i < QnHostTable->count; ++i)
        gHosts->Add(QnHostTable->entries[i].address);
}

bool QnIsLocalAddress(uint32_t address) {
    QnGlobalLock hold(&gLocalLock);
    if (!gLocalBuilt) {
        auto* list = new (std::nothrow) std::vector<uint32_t>;
        if (list != nullptr) {
            const QnSocketSeams& s = QnSock();
            char name[260] = {};
            if (s.gethostname(name, sizeof name) == 0) {
                // A name that fills the buffer may arrive without a terminator.
                name[sizeof name - 1] = 0;
                const QXHostEnt* h = s.gethostbyname(name);
                // Only 4-byte addresses fit the copy into a uint32_t below.
                if (h != nullptr && h->h_length == 4 && h->h_addr_list != nullptr) {
                    // Bounded: a host entry lists a handful of addresses.
                    for (uint32_t i = 0; i < 64 && h->h_addr_list[i] != nullptr; ++i) {
                        uint32_t a = 0;
                        std::memcpy(&a, h->h_addr_list[i], 4);
                        list->push_back(a);
                    }
                }
            }
            std::sort(list->begin(), list->end());
            gLocal = list;
            // Set even when the lookup found nothing, so a failed lookup is not repeated on each
            // call. Only a failed allocation leaves it false and is retried.
            gLocalBuilt = true;
        }
    }
    // Answered without the list, so loopback counts as local even when no list could be made.
    if (address == kLoopback) return true;
    if (gLocal == nullptr) return false;
    auto it = std::lower_bound(gLocal->begin(), gLocal->end(), address);
    return it != gLocal->end() && *it == address;
}

void QnGlobalsModuleInit() {
    if (gModuleStarted) return;
    pl::InitializeCriticalSection(&QnHostsLock);
    pl::InitializeCriticalSection(&gLocalLock);
    QnClassAds = new AString("QnClassAds");
    QnTimeSync = new AString("QnTimeSync");
    QnKarnholdServer = new AString("QnKarnholdServer");
    gModuleStarted = true;
}

void QnGlobalsModuleUninit() {
    if (!gModuleStarted) return;
    gModuleStarted = false;
    // This and the next call take the two locks, so the locks are deleted last.
    QnGlobalsCleanup();
    QnForgetLocalAddressesForTests();
    delete QnClassAds;
    delete QnTimeSync;
    delete QnKarnholdServer;
    QnClassAds = QnTimeSync = QnKarnholdServer = nullptr;
    pl::DeleteCriticalSection(&gLocalLock);
    pl::DeleteCriticalSection(&QnHostsLock);
}

void QnForgetLocalAddressesForTests() {
    QnGlobalLock hold(&gLocalLock);
    delete gLocal;
    gLocal = nullptr;
    gLocalBuilt = false;
}
