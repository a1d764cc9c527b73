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
#include <string_view>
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
// Keys are looked up as they are built, without a string of their own.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
using NameTable = std::unordered_map<std::string, std::shared_ptr<Entry>, KeyHash, std::equal_to<>>;
NameTable* gTable = nullptr; // made on first use, under gLock

NameTable& Table() {
    if (!gTable) gTable = new NameTable();
    return *gTable;
}

// "n" and the lower-case name: in place up to a host name's length.
class NameKey {
public:
    explicit NameKey(std::string_view name) {
        if (name.size() + 1 > sizeof mBuf) {
            mLong = "n" + std::string(name);
            for (size_t i = 1; i < mLong.size(); ++i)
                mLong[i] = LowerChar(mLong[i]);
            mView = mLong;
            return;
        }
        mBuf[0] = 'n';
        for (size_t i = 0; i < name.size(); ++i)
            mBuf[i + 1] = LowerChar(name[i]);
        mView = std::string_view(mBuf, name.size() + 1);
    }
    std::string_view View() const { return mView; }

private:
    static char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
    char mBuf[260];
    std::string mLong;
    std::string_view mView;
};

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

// Looks key up, asking when needed, waiting at most waitMs; read sees a
// found entry, under the lock.
template <class Read>
QxNameState Lookup(std::string_view key, Asker ask, int32 waitMs, Read&& read, bool* late = nullptr,
                   QxNameNow* shared = nullptr) {
    if (late) *late = false;
    std::unique_lock<std::mutex> hold(gLock);
    if (shared && !shared->set) {
        shared->time = Clock::now();
        shared->set = true;
    }
    const auto now = shared ? shared->time : Clock::now();
    auto& table = Table();
    auto it = table.find(key);
    // The usual case, an answer within its life, is read where it lies.
    if (it != table.end() && it->second->state != QxNameState::kPending) {
        const Entry& f = *it->second;
        const int32 life = f.state == QxNameState::kFound ? gParams.foundMs : gParams.missingMs;
        if (now - f.answered < std::chrono::milliseconds(life)) {
            if (f.state == QxNameState::kFound) read(f);
            return f.state;
        }
    }
    std::shared_ptr<Entry> e;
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
        const std::string keyText(key);
        e = std::make_shared<Entry>();
        e->asked = now;
        table[keyText] = e;
        ++gInFlight;
        auto* box = new std::shared_ptr<Entry>(e);
        hold.unlock();
        const bool sent = ask(keyText, box);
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
    if (e->state == QxNameState::kFound) read(*e);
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
    const NameKey key(name);
    const QxNameState s = Lookup(
        key.View(), AskName, waitMs,
        [&](const Entry& e) {
            if (addrs) *addrs = e.addrs;
        },
        late);
    if (addrs && s != QxNameState::kFound) addrs->clear();
    return s;
}

QxNameState QxAccessNamesForwardHas(std::string_view name, uInt32 addr, bool* has, QxNameNow* now) {
    *has = false;
    const NameKey key(name);
    return Lookup(
        key.View(), AskName, 0,
        [&](const Entry& e) {
            for (uInt32 a : e.addrs)
                *has = *has || a == addr;
        },
        nullptr, now);
}

QxNameState QxAccessNamesReverse(uInt32 addr, std::string* name, int32 waitMs, QxNameNow* now) {
    char key[5] = {'a'};
    std::memcpy(key + 1, &addr, 4);
    const QxNameState s = Lookup(
        std::string_view(key, 5), AskAddr, waitMs,
        [&](const Entry& e) {
            if (name) *name = e.name;
        },
        nullptr, waitMs > 0 ? nullptr : now);
    if (name && s != QxNameState::kFound) name->clear();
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
