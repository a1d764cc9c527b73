// The publishing bridge's URL reading, text kinds and work queue
// (quillon/rtpoints/qnbridge.h).
#include "quillon/rtpoints/qnbridge.h"

#include <charconv>
#include <cmath>
#include <new>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/qnbase.h"

namespace {

// ASCII case folding only: option names and values are ASCII.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c;
}

// The loop ends at the shorter text and the last test wants both at their end, so "true" matches
// "TRUE" but neither "tru" nor "true1".
bool SameNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return i == a.size() && b[i] == 0;
}

bool SameNoCase(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        const char16_t x = (a[i] >= u'A' && a[i] <= u'Z') ? char16_t(a[i] + 0x20) : a[i];
        const char16_t y = (b[i] >= u'A' && b[i] <= u'Z') ? char16_t(b[i] + 0x20) : b[i];
        if (x != y) return false;
    }
    return i == a.size() && b[i] == 0;
}

// UTF-8 where the bytes form it, each other byte as itself.
void Widen(const std::string& in, std::u16string* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp = c;
        size_t len = 1;
        // Bytes 0xC0, 0xC1 and from 0xF5 up keep length 1, since they could only begin overlong
        // forms or values past U+10FFFF. Like a stray continuation byte, each comes out as one
        // unit of the same number.
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07;
        // The length is checked before the loop reads p[i + k], so a sequence cut off by the end
        // of the text is not read past it.
        bool ok = len == 1 || i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && len > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
        }
        // A failed sequence consumes just its lead byte, and the next byte is tried as a new lead:
        // C3 41 gives U+00C3 and then "A".
        if (!ok) {
            out->push_back(char16_t(c));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // A surrogate pair is needed here. U+1F600 leaves 0xF600, whose upper bits 0x3D give
            // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out->push_back(char16_t(0xD800 + (cp >> 10)));
            out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(char16_t(cp));
        }
        i += len;
    }
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal integer after optional blanks and a sign; what follows the
// digits is ignored; no digits give 0; beyond the int32 range, its ends.
int32_t LeadingInteger(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    // Digits are no longer added once v exceeds 2147483648, so v stays below 2.2e10 and cannot
    // overflow int64 however long the text is. The clamps below then yield the same end of the
    // range.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (s[i] - '0');
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// A decimal number after optional blanks and a sign, with "." as the point
// whatever the locale; what follows is ignored; none gives 0.
double LeadingNumber(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i]))
        ++i;
    // from_chars reads a minus sign itself but rejects a plus, so the plus is skipped here.
    if (i < s.size() && s[i] == '+') ++i;
    double v = 0;
    const auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc()) return 0;
    return v;
}

} // namespace

// Host "srv" and path "/GP/Control/IniFile?updaterate=500" give the name \\srv\GP\Control\IniFile
// and an updateRate of 500. A null host or path counts as empty, and either output pointer may be
// null.
void QnMgrParseURL(const char* host, const char* path, std::u16string* pointName, QnUrlOptions* options) {
    const std::string h = host != nullptr ? host : "";
    const std::string p = path != nullptr ? path : "";
    const size_t q = p.find('?');
    std::u16string name = u"\\\\";
    Widen(h + p.substr(0, q), &name);
    for (size_t i = 2; i < name.size(); ++i)
        if (name[i] == u'/') name[i] = u'\\';
    if (pointName != nullptr) *pointName = name;
    if (options == nullptr) return;
    *options = QnUrlOptions();
    if (q == std::string::npos) return;
    // Each pass reads one name=value pair. Unknown names and unrecognised words leave the options
    // as they are. A later pair overrides an earlier one of the same name, except that
    // blockAndFlush, once set, is not cleared by "false".
    size_t at = q + 1;
    while (at < p.size()) {
        const size_t eq = p.find('=', at);
        if (eq == std::string::npos || eq == at) break; // a name or its value is missing
        const std::string key = p.substr(at, eq - at);
        const size_t amp = p.find('&', eq + 1);
        const std::string value = p.substr(eq + 1, amp == std::string::npos ? std::string::npos : amp - eq - 1);
        if (SameNoCase(key, "updaterate")) {
            options->updateRate = float(LeadingInteger(value));
        } else if (SameNoCase(key, "deadband")) {
            // from_chars also reads "inf" and "nan", and casting a double beyond float's range is
            // undefined, so the value is tested before the cast. "nan" ends as 1e30, because d < 0
            // is false for it.
            const double d = LeadingNumber(value);
            // Out of a float's range stays out of the deadband's range.
            options->deadband = std::isfinite(d) && std::fabs(d) < 1e30 ? float(d) : (d < 0 ? -1e30f : 1e30f);
        } else if (SameNoCase(key, "callback")) {
            if (SameNoCase(value, "quillonThread"))
                options->callbackMode = kQnCallbackQuillonThread;
            else if (SameNoCase(value, "subscribingThread"))
                options->callbackMode = kQnCallbackSubscribingThread;
        } else if (SameNoCase(key, "reportChangesIn")) {
            if (SameNoCase(value, "valueOnly"))
                options->reportChangesIn = kQnChangeValue;
            else if (SameNoCase(value, "valueAndQuality"))
                options->reportChangesIn = kQnChangeValue | kQnChangeQuality;
        } else if (SameNoCase(key, "blockAndFlushOnWrite")) {
            if (SameNoCase(value, "true")) options->blockAndFlush = true;
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
}

// Splits the name after its first two characters: \\srv\GP\Control\IniFile gives srv, GP, Control
// and IniFile. Parts after the fourth are ignored. The result is kQnNarrowTextTag for the listed
// points and 0 for others.
int32_t QnMgrWriteTextTag(const std::u16string& pointName) {
    if (pointName.size() < 2) return 0;
    std::u16string parts[4];
    size_t part = 0;
    for (size_t i = 2; i < pointName.size() && part < 4; ++i) {
        if (pointName[i] == u'\\')
            ++part;
        else if (part < 4)
            parts[part].push_back(pointName[i]);
    }
    if (!SameNoCase(parts[1], u"GP")) return 0;
    // "GP" is compared ignoring case, but the last two parts must match exactly. The first set of
    // names counts only under "Control", the second only elsewhere.
    if (parts[2] == u"Control") {
        for (const char16_t* t : {u"IpAddressTable", u"AddIpAccess", u"IniFile"})
            if (parts[3] == t) return kQnNarrowTextTag;
    } else {
        for (const char16_t* t :
             {u"ConfigurationTable", u"PowerupSettings", u"WatchdogSettings", u"DeadbandConfiguration"})
            if (parts[3] == t) return kQnNarrowTextTag;
    }
    return 0;
}

// ---- Work queue ----------------------------------------------------------------------

// What the queue and its thread share; freed by the last of the two.
struct QnWorkQueue::Shared {
    Shared() {
        pl::InitializeCriticalSection(&lock);
        // Auto-reset: one wait consumes the signal. Several signals may merge into one, which
        // loses nothing because the thread takes the whole list at each wake.
        event = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    }
    ~Shared() {
        DeleteItems(head);
        if (event != nullptr) pl::CloseHandle(event);
        pl::DeleteCriticalSection(&lock);
    }
    static void DeleteItems(QnWorkItem* item) {
        while (item != nullptr) {
            QnWorkItem* next = item->next;
            delete item;
            item = next;
        }
    }
    void Drop() {
        if (QnLockedDecrement(&refs) == 0) delete this;
    }
    pl::CRITICAL_SECTION lock;
    pl::HANDLE event = nullptr;
    QnWorkItem* head = nullptr;
    QnWorkItem* tail = nullptr;
    // The three flags are read and written under the lock. Stop sets stop and abandoned, the
    // thread sets ended, and Start clears stop and ended for the next thread.
    bool stop = false;
    bool ended = false;
    bool abandoned = false;
    // The first reference is the queue's own; the thread object's constructor adds the second.
    int32_t refs = 1;
};

// The notification thread: runs the queued items in order until stopped.
class QnWorkQueue::QnMgrNotifyThread : public QnThread {
public:
    explicit QnMgrNotifyThread(Shared* shared) : mShared(shared) { QnLockedIncrement(&shared->refs); }
    void Run() override {
        Shared* s = mShared;
        for (;;) {
            pl::WaitForSingleObject(s->event, 1000);
            QnWorkItem* list = nullptr;
            bool stop;
            {
                // The whole list is detached under the lock and run outside it, so an item may
                // itself call Dispatch; that work joins a later batch.
                QnGlobalLock lock(&s->lock);
                list = s->head;
                s->head = s->tail = nullptr;
                stop = s->stop;
            }
            // Stop wins over items taken in the same pass: they are deleted without being run. A
            // batch already running is finished first.
            if (stop) {
                Shared::DeleteItems(list);
                break;
            }
            while (list != nullptr) {
                QnWorkItem* next = list->next;
                list->Run();
                delete list;
                list = next;
            }
        }
        bool abandoned;
        {
            // Setting ended and reading abandoned under one lock settles who cleans up: either
            // Stop joins and deletes the thread, or the thread does it itself.
            QnGlobalLock lock(&s->lock);
            s->ended = true;
            abandoned = s->abandoned;
        }
        if (abandoned) {
            // Nobody joins: the thread lets go of everything itself.
            s->Drop();
            delete this;
        }
    }
    Shared* shared() const { return mShared; }

private:
    Shared* mShared;
};

QnWorkQueue::QnWorkQueue() : mShared(new Shared) {}

// If the thread outlasts the five seconds, Stop has already put a new state in mShared, so this
// Drop frees that one and the thread keeps the old.
QnWorkQueue::~QnWorkQueue() {
    if (mThread != nullptr) Stop(5000);
    mShared->Drop();
}

bool QnWorkQueue::Start() {
    if (mThread != nullptr) return true;
    {
        // The state is reused after an orderly Stop; with stop still set, the new thread would
        // quit at its first pass. Items dispatched while no thread ran are still listed and get
        // run.
        QnGlobalLock lock(&mShared->lock);
        mShared->stop = false;
        mShared->ended = false;
    }
    QnMgrNotifyThread* n = new (std::nothrow) QnMgrNotifyThread(mShared);
    if (n == nullptr) return false;
    if (!n->Start(0)) {
        delete n;
        mShared->Drop(); // the thread's share
        return false;
    }
    mThread = n;
    return true;
}

// True means no thread is left; false means it did not end within ms and was abandoned.
bool QnWorkQueue::Stop(uint32_t ms) {
    if (mThread == nullptr) return true;
    {
        QnGlobalLock lock(&mShared->lock);
        mShared->stop = true;
    }
    pl::SetEvent(mShared->event);
    const bool ended = pl::WaitForSingleObject(mThread->Handle(), ms) == pl::WAIT_OBJECT_0;
    if (!ended) {
        Shared* old = mShared;
        bool abandon = false;
        {
            QnGlobalLock lock(&old->lock);
            // The thread may have ended just after the wait timed out. Then it saw no abandoned
            // flag and will not delete itself, so the join below must still happen.
            if (!old->ended) old->abandoned = abandon = true;
        }
        if (abandon) {
            // The old state stays with the thread; a later start gets a new
            // one.
            mThread = nullptr;
            mShared = new Shared;
            old->Drop();
            return false;
        }
    }
    mThread->Join();
    delete mThread;
    mThread = nullptr;
    mShared->Drop(); // the thread's share
    return true;
}

// Takes ownership of the item, which is deleted after its Run or, if the queue stops first,
// without it.
void QnWorkQueue::Dispatch(QnWorkItem* item, int32_t callbackMode) {
    (void)callbackMode;
    if (item == nullptr) return;
    item->next = nullptr;
    {
        QnGlobalLock lock(&mShared->lock);
        if (mShared->tail != nullptr)
            mShared->tail->next = item;
        else
            mShared->head = item;
        mShared->tail = item;
    }
    pl::SetEvent(mShared->event);
}

// Counts the items still waiting; a batch the thread has already taken is not included.
size_t QnWorkQueue::Queued() {
    QnGlobalLock lock(&mShared->lock);
    size_t n = 0;
    for (QnWorkItem* i = mShared->head; i != nullptr; i = i->next)
        ++n;
    return n;
}
