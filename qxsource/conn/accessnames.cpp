// The access checks' name cache. A check never waits on the network: it
// looks its question up here; a question not asked yet is sent to the host
// side as a detached proxy request (the host side resolves on its own
// threads) and the check goes on with "pending". The answer arrives on a
// proxy thread, which stores it and wakes whoever waits with a bound.
//
// Invariants:
//  1. At most maxInFlight questions are in flight; beyond that a new
//     question is missing at once (the proxy's wake slots stay free for the
//     engine's own calls).
//  2. An answer still pending after boundMs counts as missing; the question
//     is not asked again until its answer (late) arrives.
//  3. An answer is used for foundMs (missingMs when missing), then asked again.
//
// Locking: gLock guards the table and every entry; it is never held while
// a request is submitted, and the proxy thread takes it alone.

#include "qxsource/conn/accessnames.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rtproxy/rtproxysock.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    QxNameState state = QxNameState::kPending;
    Clock::time_point asked;
    Clock::time_point answered;
    std::vector<uInt32> addrs;
    std::string name;
};

std::mutex gLock;
std::condition_variable gAnswered;
QxNameParams gParams;
uInt32 gAnswers = 0;
int32 gInFlight = 0;
std::unordered_map<std::string, std::shared_ptr<Entry>>* gTable = nullptr; // made on first use, under gLock

std::unordered_map<std::string, std::shared_ptr<Entry>>& Table() {
    if (!gTable) gTable = new std::unordered_map<std::string, std::shared_ptr<Entry>>();
    return *gTable;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The proxy thread's delivery: the context is a heap copy of the entry's
// shared pointer, so that a flushed table never leaves it dangling.
void Deliver(void* context, int32 error, const QXHostEnt* he) {
    std::unique_ptr<std::shared_ptr<Entry>> box(static_cast<std::shared_ptr<Entry>*>(context));
    std::lock_guard<std::mutex> hold(gLock);
    Entry& e = **box;
    e.addrs.clear();
    e.name.clear();
    if (error == 0 && he) {
        if (he->h_name) e.name.assign(he->h_name, strnlen(he->h_name, 255));
        if (he->h_length == 4 && he->h_addr_list)
            for (int32 i = 0; he->h_addr_list[i] && i < 64; ++i) {
                const uChar* b = reinterpret_cast<const uChar*>(he->h_addr_list[i]);
                e.addrs.push_back(uInt32(b[0]) << 24 | uInt32(b[1]) << 16 | uInt32(b[2]) << 8 | b[3]);
            }
    }
    e.state = error == 0 && he ? QxNameState::kFound : QxNameState::kMissing;
    e.answered = Clock::now();
    --gInFlight;
    ++gAnswers;
    gAnswered.notify_all();
}

// Drops answers that have run out; then, while still too many, the oldest.
void Trim(Clock::time_point now) {
    auto& table = Table();
    if (int32(table.size()) < gParams.maxEntries) return;
    for (auto it = table.begin(); it != table.end();) {
        const Entry& e = *it->second;
        const int32 life = e.state == QxNameState::kFound ? gParams.foundMs : gParams.missingMs;
        if (e.state != QxNameState::kPending && now - e.answered >= std::chrono::milliseconds(life))
            it = table.erase(it);
        else
            ++it;
    }
    while (int32(table.size()) >= gParams.maxEntries) {
        auto oldest = table.end();
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->second->state != QxNameState::kPending &&
                (oldest == table.end() || it->second->answered < oldest->second->answered))
                oldest = it;
        if (oldest == table.end()) return; // all in flight: bounded by maxInFlight
        table.erase(oldest);
    }
}

using Asker = bool (*)(const std::string& question, void* context);

// Keys: "n" and the lower-case name, or "a" and the address's four bytes.
bool AskName(const std::string& key, void* context) {
    return RTProxyGetHostByNameDetached(key.c_str() + 1, Deliver, context);
}

bool AskAddr(const std::string& key, void* context) {
    uInt32 addr = 0;
    std::memcpy(&addr, key.data() + 1, 4);
    const uChar net[4] = {uChar(addr >> 24), uChar(addr >> 16), uChar(addr >> 8), uChar(addr)};
    uInt32 netWord;
    std::memcpy(&netWord, net, 4);
    return RTProxyGetHostByAddrDetached(netWord, Deliver, context);
}

// Looks key up, asking when needed, waiting at most waitMs; copies the entry
// out when found.
QxNameState Lookup(const std::string& key, Asker ask, int32 waitMs, Entry* out, bool* late = nullptr) {
    if (late) *late = false;
    std::unique_lock<std::mutex> hold(gLock);
    const auto now = Clock::now();
    auto& table = Table();
    std::shared_ptr<Entry> e;
    auto it = table.find(key);
    if (it != table.end()) {
        e = it->second;
        const int32 life = e->state == QxNameState::kFound ? gParams.foundMs : gParams.missingMs;
        if (e->state != QxNameState::kPending && now - e->answered >= std::chrono::milliseconds(life)) e.reset();
    }
    if (!e) {
        if (gInFlight >= gParams.maxInFlight) {
            if (late) *late = true;
            return QxNameState::kMissing;
        }
        Trim(now);
        e = std::make_shared<Entry>();
        e->asked = now;
        table[key] = e;
        ++gInFlight;
        auto* box = new std::shared_ptr<Entry>(e);
        hold.unlock();
        const bool sent = ask(key, box);
        hold.lock();
        if (!sent) {
            delete box;
            e->state = QxNameState::kMissing;
            e->answered = Clock::now();
            --gInFlight;
        }
    }
    const auto bound = e->asked + std::chrono::milliseconds(gParams.boundMs);
    if (e->state == QxNameState::kPending && waitMs > 0) {
        auto until = Clock::now() + std::chrono::milliseconds(waitMs);
        if (until > bound) until = bound;
        gAnswered.wait_until(hold, until, [&] { return e->state != QxNameState::kPending; });
    }
    if (e->state == QxNameState::kPending) {
        if (Clock::now() < bound) return QxNameState::kPending;
        if (late) *late = true;
        return QxNameState::kMissing;
    }
    if (out) *out = *e;
    return e->state;
}

} // namespace

void QxAccessNamesSetParams(const QxNameParams& params) {
    std::lock_guard<std::mutex> hold(gLock);
    gParams = params;
}

QxNameParams QxAccessNamesGetParams() {
    std::lock_guard<std::mutex> hold(gLock);
    return gParams;
}

QxNameState QxAccessNamesForward(const std::string& name, std::vector<uInt32>* addrs, int32 waitMs, bool* late) {
    Entry e;
    std::string key = Lower(name);
    key.insert(key.begin(), 'n');
    const QxNameState s = Lookup(key, AskName, waitMs, &e, late);
    if (addrs) *addrs = s == QxNameState::kFound ? e.addrs : std::vector<uInt32>();
    return s;
}

QxNameState QxAccessNamesReverse(uInt32 addr, std::string* name, int32 waitMs) {
    std::string key(5, 'a');
    std::memcpy(&key[1], &addr, 4);
    Entry e;
    const QxNameState s = Lookup(key, AskAddr, waitMs, &e);
    if (name) *name = s == QxNameState::kFound ? e.name : std::string();
    return s;
}

uInt32 QxAccessNamesAnswers() {
    std::lock_guard<std::mutex> hold(gLock);
    return gAnswers;
}

bool QxAccessNamesWaitAnswer(uInt32 seen, int32 ms) {
    std::unique_lock<std::mutex> hold(gLock);
    return gAnswered.wait_for(hold, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return gAnswers != seen; });
}

void QxAccessNamesFlush() {
    std::lock_guard<std::mutex> hold(gLock);
    if (gTable) gTable->clear();
}
