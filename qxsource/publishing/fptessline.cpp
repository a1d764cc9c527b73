// Front-panel publishing bindings.
//
// A binding is reached from the connection's threads, posted procedures,
// the retry timer and the update queue only through its cookies (binding
// jar, retry jar), looked up under the jars' lock; bindings are created,
// activated, disconnected and destroyed on the main thread, so an object a
// main-thread procedure found stays alive for that procedure. m_lock guards
// the cached value between the connection's threads and the main thread.
//
// The publish guard is one atomic flag: a publish that finds it set (one
// runs on another thread, or a publish re-entered from its own reports) is
// dropped and reported, never queued.

#include "qxsource/publishing/fptessline.h"

#include "qxsource/publishing/fptlseams.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/kqtl.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/strings.h"
#include "qxapi/thread.h"
#include "qxapi/timemgr.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpbindingseams.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kRetryToken = 395;
// Only this many leading characters of a status text are searched, so a marker that starts later,
// or is cut off at character 255, does not count as a handshake report.
constexpr int32 kStatusTextScan = 255;
// Milliseconds between looks at a connection. FPTesslineInit may replace it from the
// configuration, and FPTesslineSetRetryInterval may change it later; a timer already armed keeps
// its old due time.
std::atomic<int32> gRetryInterval{25000};
std::atomic_flag gPublishGuard = ATOMIC_FLAG_INIT;

// A jar made on first use and disposed when its last cookie goes.
struct Jar {
    MCCookieJar jar = nullptr;
    int32 live = 0;
};
std::mutex gJarLock;
Jar gBindingJar;
Jar gRetryJar;

// Stores the object's address under a new cookie, which JarFind trades back for the pointer.
// Answers 0 when the jar or the cookie cannot be made, and live counts only cookies that really
// exist.
MCCookie JarAdd(Jar& j, void* object) {
    std::lock_guard<std::mutex> hold(gJarLock);
    if (!j.jar) j.jar = MCNewJar();
    if (!j.jar) return 0;
    const MCCookie c = MCNewCookie(j.jar, &object);
    if (c) ++j.live;
    return c;
}

// The lock covers the lookup only, not the use of the pointer it returns. A null answer is the
// normal result for a binding that has been disconnected since the cookie was handed out.
void* JarFind(Jar& j, MCCookie c) {
    std::lock_guard<std::mutex> hold(gJarLock);
    void* p = nullptr;
    if (!j.jar || !c || MCGetCookieInfo(j.jar, c, &p) != kMgErrNone) return nullptr;
    return p;
}

void JarRemove(Jar& j, MCCookie c) {
    std::lock_guard<std::mutex> hold(gJarLock);
    if (!j.jar) {
        DWarn("Freeing Front Panel Tessline cookies without a cookiejar");
        return;
    }
    if (MCDisposeCookie(j.jar, c, nullptr) != kMgErrNone) {
        DWarn("Error encountered when dispossing Front Panel Tessline cookie");
        return;
    }
    if (--j.live < 0) DWarn("cookie count in fptessline cookie jar less than 0!");
    // The last cookie takes the jar with it. With two bindings active live is 2; disconnecting
    // both brings it to 0, the jar is disposed, and the next JarAdd makes a new one.
    if (j.live <= 0) {
        int32 n = 0;
        MCJarSize(j.jar, &n);
        if (n) DWarn("disposing fptessline cookie jar with cookies in it!");
        MCDisposeJar(j.jar);
        j.jar = nullptr;
        j.live = 0;
    }
}

// Both directions are tested before either alone, because a two-way binding would also satisfy the
// single tests. A binding with neither flag gets mode 0.
uInt32 ModeOf(int32 flags) {
    const bool pub = flags & kFPTLPublish;
    const bool sub = flags & kFPTLSubscribe;
    return pub && sub ? 0x07 : pub ? 0x45 : sub ? 0x03 : 0;
}

// Tells the texts of the write handshake from real connection reports, so that OnStatusChanged can
// drop them without touching the binding's state or its status text.
bool IsHandshakeText(const std::string& t) {
    const std::string head = t.substr(0, kStatusTextScan);
    return head.find("Write begin: ") != std::string::npos || head.find("Write end: ") != std::string::npos ||
           head.find("Write ack: ") != std::string::npos;
}

QXDataSpaceHeader* MainDS(VIRec* vi) {
    return vi && vi->mainDS && *vi->mainDS ? reinterpret_cast<QXDataSpaceHeader*>(*vi->mainDS) : nullptr;
}

void PostedStatus(int32 cookie, int32 state, int32 hr, int32 text);
void PostedUpdateControl(int32 cookie, int32, int32, int32);
void PostedPublishCached(int32 cookie, int32, int32, int32);
void RetryHandler(void* arg);
void RunStateNote(VIRec* vi, int32 kind, int32 arg, void*);

} // namespace

// One control's connection. FPTLBindingsCreate makes it, Activate gives it cookies, timer, variant
// and lock, and Disconnect takes them all back, so it can be activated again on the VI's next run.
// Both directions share m_variant: OnDataUpdated leaves received values there for
// TransferToControl, and SetCacheValue leaves values there that could not be sent yet.
class FPTessline final : public TLBaseClass {
public:
    FPTessline(LStrHandle url, int32 flags) : m_flags(flags) {
        // The URL is copied into a string of its own, so the handle stays with the binding table,
        // which disposes it separately.
        const int32 n = url && *url ? (*url)->cnt : 0;
        m_urlText = n ? std::string(reinterpret_cast<const char*>((*url)->str), size_t(n)) : std::string();
    }
    // Disconnect has to come before the last Release: a cookie still in a jar would lead a posted
    // procedure or the retry timer to a destroyed object.
    ~FPTessline() override {
        if (m_cookie) DWarn("Destroying front panel tessline with unexpected cookie.");
        if (m_retryCookie) DWarn("Destroying front panel tessline with occurrence cookie still valid.");
    }

    // ---- Activation (main thread) ----

    MgErr Activate() {
        // Each resource is made only when absent, so activating a binding that is already active
        // reuses its lock, variant, cookies and timer rather than making a second set.
        if (!m_lock && ThMutexCreate(&m_lock, "FPTessline") != kMgErrNone) return 2;
        if (!m_variant) m_variant = NewQxVariant();
        if (!m_variant) return 2;
        if (!m_retryOcc) m_retryOcc = AllocOccur();
        if (!m_retryOcc) return kMgErrNone;
        if (!m_cookie) m_cookie = JarAdd(gBindingJar, this);
        if (!m_retryCookie) m_retryCookie = JarAdd(gRetryJar, this);
        if (!m_cookie || !m_retryCookie) return 2;
        // The handler's argument is the retry cookie and not the object's address. A timer that
        // fires after Disconnect then finds nothing in the retry jar and does no harm.
        if (!m_retryHdlr)
            m_retryHdlr =
                AllocOccurHdlr(m_retryOcc, &RetryHandler, reinterpret_cast<void*>(uintptr_t(m_retryCookie)), nullptr);
        // These are reset before connecting because reports can already arrive during the Connect
        // call and must not be wiped afterwards.
        m_wasActive = 0;
        m_heard = 0;
        // A two-way binding starts with publishing held back, so the control's own value, which
        // RunStateOnMainThread offers right after activation, does not go out before a value from
        // the server has been handled. TransferToControl arranges the release.
        m_suppressPublish.store(BothWays() ? 1 : 0);
        // A result of 0 does not settle how the connection ends up; that comes later as a status
        // report. The timer makes Retry look at the reported state one interval from now.
        if (ConnectBinding() == 0) ArmRetry();
        return kMgErrNone;
    }

    KQResult ConnectBinding() {
        // While this is set, a value delivered on the main thread from inside Connect goes through
        // the update queue instead of straight into the control.
        m_connecting = 1;
        CKQStr url(m_urlText.c_str(), int32(m_urlText.size()));
        const uInt32 mode = ModeOf(m_flags);
        KQResult hr = Connect(&url, mode | kKQTLModeLossyWrites, 0);
        // The lossy-writes mode is preferred. Only the general failure code leads to a second
        // attempt without it; other errors go straight back to the caller.
        if (hr == kE_FAIL) hr = Connect(&url, mode, 0);
        m_connecting = 0;
        return hr;
    }

    void ArmRetry() {
        if (!m_retryHdlr || !m_retryOcc) return;
        // The handler is put on the occurrence before the timer is set, so even a very short
        // interval finds it waiting. Each call arms one turn: at clock 100000 with the default
        // interval the occurrence is due at 125000.
        OnOccurrence(m_retryHdlr, 1);
        OccurAtTime(m_retryOcc, MilliSecs() + uInt32(gRetryInterval.load()));
    }

    // The connection's reports reach m_state through the main thread's
    // queue: a timer that fires before the first report of this activation
    // is heard finds the state of the last one (or the initial unconnected
    // state) and waits for another turn instead of stopping the retries.
    void Retry() {
        // An error leads to a new attempt and another turn, and a connection still pending just
        // gets another turn. An active connection ends the chain, which StatusOnMainThread starts
        // again if that connection later fails.
        if (m_state == kKQTLStateError) {
            ConnectBinding();
            ArmRetry();
        } else if (m_state == kKQTLStateConnecting || !m_heard) {
            ArmRetry();
        }
    }

    KQResult Disconnect() override {
        // The connection is closed first, while the lock and the variant its callbacks use still
        // exist. Removing the cookies next makes procedures already posted find no binding.
        const KQResult hr = TLBaseClass::Disconnect();
        if (m_cookie) JarRemove(gBindingJar, m_cookie);
        m_cookie = 0;
        if (m_retryCookie) JarRemove(gRetryJar, m_retryCookie);
        m_retryCookie = 0;
        if (m_retryOcc) {
            // The timed set and the waiting handler are both cancelled before the occurrence they
            // refer to is freed.
            OccurCancelTimed(m_retryOcc);
            if (m_retryHdlr) CancelOnOccur(m_retryHdlr);
            DeallocOccur(m_retryOcc);
        }
        if (m_retryHdlr) DeallocOccurHdlr(m_retryHdlr);
        m_retryOcc = 0;
        m_retryHdlr = 0;
        // m_state keeps its last value through all this, which is why Activate clears m_heard and
        // Retry consults it.
        if (m_variant) QxVariantDestroy(m_variant);
        m_variant = nullptr;
        ThMutexDestroy(m_lock);
        m_lock = nullptr;
        return hr;
    }

    // ---- Status ----

    KQResult OnStatusChanged(int32 cookie, int32 state, KQResult hr, IKQStr* text) override {
        std::string t;
        if (text && text->GetBuffer() && text->GetLength() > 0) t.assign(text->GetBuffer(), size_t(text->GetLength()));
        if (IsHandshakeText(t)) return kS_OK;
        if (!ThIsMainThread()) {
            // The posted procedure runs after this call has returned, so the text travels as a
            // heap copy that PostedStatus deletes. If posting fails the copy is deleted here and
            // the report is lost. The address is passed in an int32, so it must fit in 32 bits.
            auto* copy = new (std::nothrow) std::string(t);
            if (copy &&
                WPostProcEvent(&PostedStatus, 0, 0, int32(m_cookie), state, hr, int32(uintptr_t(copy))) != kMgErrNone)
                delete copy;
            (void)cookie;
            return kS_OK;
        }
        StatusOnMainThread(state, hr, t);
        return kS_OK;
    }

    // All changes to m_state, m_heard and the status text happen here on the main thread,
    // whichever thread the report came from.
    void StatusOnMainThread(int32 state, KQResult hr, const std::string& text) {
        m_statusText = text;
        m_heard = 1;
        if (m_vi) gFPTLSeams.Now().status(m_vi, m_controlKey, state, hr, m_statusText.c_str());
        m_state = state;
        if (state == kKQTLStateActive) {
            m_wasActive = 1;
            // A publish-only binding now sends the value that SetCacheValue kept while there was
            // no connection. Two-way bindings are left out, and posting lets the report finish
            // before the write begins.
            if ((m_flags & kFPTLPublish) && !(m_flags & kFPTLSubscribe) && (m_flags & kFPTLEnabled))
                WPostProcEvent(&PostedPublishCached, 0, 0, int32(m_cookie), 0, 0, 0);
        } else if (state == kKQTLStateError && m_wasActive) {
            // Clearing the flag makes only the first error after an active spell arm the timer;
            // repeated error reports would otherwise each add a turn. Errors before the first
            // active report are left to the timer Activate started.
            m_wasActive = 0;
            ArmRetry();
        }
    }

    // The base class supplies the cookie and the error, but state and text are replaced by the
    // ones last handled on the main thread, so callers see what the panel was told.
    KQResult GetStatus(int32* cookieOut, int32* stateOut, KQResult* errorOut, IKQStr* text) override {
        const KQResult hr = TLBaseClass::GetStatus(cookieOut, stateOut, errorOut, text);
        if (KQSucceeded(hr)) {
            if (text) {
                CKQStr s(m_statusText.c_str(), int32(m_statusText.size()));
                s.CopyToBuffer(text);
            }
            if (stateOut) *stateOut = m_state;
        }
        return hr;
    }

    // ---- Values ----

    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        if (!(m_flags & kFPTLSubscribe) || !(m_flags & kFPTLEnabled) || !m_variant || !value) return kS_OK;
        {
            ThMutexLock hold(m_lock);
            const uChar* bytes = value->GetBuffer();
            const int32 n = value->GetSize();
            // Each value overwrites the one before. If three arrive before the main thread gets
            // its turn, the first posted transfer takes the third value and clears the variant,
            // and the other two find it empty.
            if (bytes && n > 0) m_variant->SetFromFlexBytes(bytes, n);
        }
        if (!ThIsMainThread()) {
            WPostProcEvent(&PostedUpdateControl, 0, 0, int32(m_cookie), 0, 0, 0);
        } else if (m_state == kKQTLStateActive) {
            // Inside Connect the transfer is deferred through the update queue, so the control is
            // not changed while the connection call is still on the stack.
            if (!m_connecting)
                TransferToControl();
            else if (QXDataSpaceHeader* ds = MainDS(m_vi))
                FPUpdateQueuePost(ds, m_controlKey, 0, kUQBindingTransfer);
        }
        return kS_OK;
    }

    // The received value into the control (main thread).
    void TransferToControl() {
        // Flags and variant are checked again because the call may come from a posted procedure or
        // the update queue, well after the value arrived.
        if (!(m_flags & kFPTLSubscribe) || !(m_flags & kFPTLEnabled) || !m_variant) return;
        QXDataSpaceHeader* ds = MainDS(m_vi);
        QXDCOEntry* e = ds ? DCOEntryAt(ds, m_controlKey) : nullptr;
        const TD* td = e ? DCOTypeOf(ds, e) : nullptr;
        if (!td) return;
        // Writing the control can lead back into FPTLPublishValue. This flag makes that call drop
        // the value, so a received value is not echoed to its source.
        m_updating = 1;
        // The buffer starts zeroed, and the 8 extra bytes keep it non-empty even for a type of
        // size 0; a 4-byte type gets 12 bytes.
        std::vector<uChar> value(size_t(DataSize(td) > 0 ? DataSize(td) : 0) + 8, 0);
        MgErr err;
        {
            // The lock is held just long enough to take the value and empty the variant. The
            // control is updated after its release, so the connection's thread can store the next
            // value meanwhile.
            ThMutexLock hold(m_lock);
            err = m_variant->IsEmpty() ? MgErr(kMgErrVariantNoConvert) : m_variant->GetContents(value.data(), td);
            m_variant->Clear();
        }
        if (!err) {
            DCOValueArrivedFrom(ds, m_controlKey, value.data(), 1);
            DeflateValue(td, value.data());
        }
        if (!err || err == kMgErrVariantNoConvert) {
            // m_updating ends with this method, but updates queued for the control may run later,
            // so a two-way binding stays suppressed until its own queue entry calls EndSuppress.
            // An empty or unconvertible value takes this path too; otherwise the hold set by
            // Activate would remain with nothing to lift it.
            m_suppressPublish.store(BothWays() ? 1 : 0);
            if (m_suppressPublish.load()) FPUpdateQueuePost(ds, m_controlKey, 0, kUQBindingEndSuppress);
        }
        m_updating = 0;
    }

    void EndSuppress() { m_suppressPublish.store(0); }

    void SetCacheValue(QxVariant* v) {
        if (!v) {
            DWarn("FPTessline::SetCacheValue: Why are we passing in a NULL qx variant?");
            return;
        }
        if (!(m_flags & kFPTLPublish) || !(m_flags & kFPTLEnabled)) {
            DWarn("FPTessline::SetCacheValue: Method called when mode is not publish.");
            return;
        }
        // With an active connection the value goes out at once. Otherwise a copy replaces the
        // cached one, so only the latest value waits for the connection; the caller keeps
        // ownership of v in both cases.
        if (m_state == kKQTLStateActive) {
            PublishVariant(v);
        } else if (m_variant) {
            ThMutexLock hold(m_lock);
            m_variant->Assign(v);
        }
    }

    void PublishCached() {
        if (!m_variant) return;
        // Publishing works from a private copy so that m_lock is free during the write, whose
        // reports may come back through OnDataUpdated and want it.
        QxVariant* copy = NewQxVariant();
        if (!copy) return;
        {
            ThMutexLock hold(m_lock);
            copy->Assign(m_variant);
        }
        if (!copy->IsEmpty()) PublishVariant(copy);
        QxVariantDestroy(copy);
    }

    // The variant is flattened into one container, whose bytes are then read into a second one
    // through a stream; the second is what the connection gets. Any failure on the way means
    // nothing is published.
    void PublishVariant(QxVariant* v) {
        auto* raw = new (std::nothrow) CZPFlex();
        if (!raw) return;
        if (FlattenToFlex(v, raw) == kMgErrNone) {
            // A container takes a block only through its stream reader.
            struct Bytes final : ISequentialStream {
                const uChar* p;
                uInt32 left;
                KQResult QueryInterface(const KQGUID&, void** out) override {
                    if (out) *out = nullptr;
                    return kE_NOINTERFACE;
                }
                // The reader lives on the stack for the length of the Load call, so reference
                // counting has no effect on it and Load must not keep it.
                uInt32 AddRef() override { return 1; }
                uInt32 Release() override { return 1; }
                KQResult Read(void* buf, uInt32 n, uInt32* got) override {
                    const uInt32 k = n < left ? n : left;
                    if (k) std::memcpy(buf, p, k);
                    p += k;
                    left -= k;
                    if (got) *got = k;
                    // A short read is a success code other than kS_OK. With 10 bytes left, a first
                    // request for 8 gets 8 and kS_OK; a second request for 8 gets 2 and the answer
                    // 1.
                    return k == n ? kS_OK : 1;
                }
                KQResult Write(const void*, uInt32, uInt32*) override { return kE_FAIL; }
            } in;
            in.p = raw->GetBuffer();
            in.left = uInt32(raw->GetSize());
            if (auto* flex = new (std::nothrow) CZPFlex()) {
                if (KQSucceeded(flex->Load(&in))) SetFlexData(flex);
                flex->Release();
            }
        }
        raw->Release();
    }

    bool BothWays() const { return (m_flags & kFPTLPublish) && (m_flags & kFPTLSubscribe); }

    std::string m_urlText;
    int32 m_flags;
    // A key of -1 means no control: FPTLFindBinding refuses it and FPTLBindingsSetActive passes
    // over it.
    int32 m_controlKey = -1;
    MCCookie m_cookie = 0;
    // Not owned. FPTLBindingsCreate sets it, and the binding has to be disposed before the VI
    // goes.
    VIRec* m_vi = nullptr;
    std::atomic<int32> m_updating{0};
    // Unlike m_updating, which covers one transfer, this can stay set across turns of the main
    // thread until the update queue lifts it.
    std::atomic<int32> m_suppressPublish{0};
    ThMutex m_lock = nullptr;
    QxVariant* m_variant = nullptr;
    Occurrence m_retryOcc = 0;
    OccurHdlr m_retryHdlr = 0;
    std::atomic<int32> m_state{kKQTLStateUnconnected};
    std::string m_statusText = "Unconnected.";
    int32 m_wasActive = 1;
    MCCookie m_retryCookie = 0;
    std::atomic<int32> m_connecting{0};
    std::atomic<int32> m_heard{0}; // a report came since the last activation
};

namespace {

FPTessline* Binding(int32 cookie) {
    return static_cast<FPTessline*>(JarFind(gBindingJar, MCCookie(cookie)));
}

void PostedStatus(int32 cookie, int32 state, int32 hr, int32 text) {
    // Going through uInt32 first keeps an address with its top bit set from being sign-extended
    // where pointers are wider. The text is deleted even when the binding has gone, since nobody
    // else owns it.
    auto* t = reinterpret_cast<std::string*>(uintptr_t(uInt32(text)));
    if (FPTessline* b = Binding(cookie)) b->StatusOnMainThread(state, hr, *t);
    delete t;
}

void PostedUpdateControl(int32 cookie, int32, int32, int32) {
    if (FPTessline* b = Binding(cookie)) b->TransferToControl();
}

void PostedPublishCached(int32 cookie, int32, int32, int32) {
    if (FPTessline* b = Binding(cookie)) b->PublishCached();
}

void RetryHandler(void* arg) {
    auto* b = static_cast<FPTessline*>(JarFind(gRetryJar, MCCookie(uintptr_t(arg))));
    if (b) b->Retry();
}

// Goes through the table seam, so whatever table source is installed there also decides what the
// update queue's calls reach.
FPTessline* BindingOfKey(VIRec* vi, int32 key) {
    FPTLBinding* e = FPTLFindBinding(gFPTLSeams.Now().tableOf(vi), key, -1);
    return e ? e->binding : nullptr;
}

void SeamTransfer(VIRec* vi, int32 key) {
    if (FPTessline* b = BindingOfKey(vi, key)) b->TransferToControl();
}

void SeamEndSuppress(VIRec* vi, int32 key) {
    if (FPTessline* b = BindingOfKey(vi, key)) b->EndSuppress();
}

int32 GetBE32(const uChar* p) {
    // The bytes are widened to unsigned before shifting, because a first byte of 0x80 or more
    // would overflow a signed shift. The bytes 00 00 01 04 give 260.
    return int32(uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | uInt32(p[3]));
}

} // namespace

const FPBindingSeams kFPTLBindingSeams = {SeamTransfer, SeamEndSuppress};

// ---- The table ----

int32 FPTLBindingsLoad(UHandle stored, FPTLBindingTableHandle* out) {
    if (!out) return 1;
    *out = nullptr;
    if (!stored || !*stored) return 1;
    const int32 size = DSGetHandleSize(stored);
    const uChar* p = *stored;
    if (size < 4) return 1;
    // All numbers are big-endian. After the count, each entry holds a 4-byte URL length, the URL,
    // then flags, control key, secondary id and a 4-byte pointer slot that is skipped. One entry
    // with a 3-byte URL makes 4 + 4 + 3 + 16 = 27 bytes.
    const int32 count = GetBE32(p);
    // Every entry takes at least 20 bytes: a count the bytes cannot hold is
    // refused before anything is allocated.
    if (count < 0 || count > (size - 4) / 20) return 1;
    int32 at = 4;
    std::vector<FPTLBinding> entries;
    entries.reserve(size_t(count));
    bool bad = false;
    for (int32 i = 0; i < count && !bad; ++i) {
        if (size - at < 4) {
            bad = true;
            break;
        }
        const int32 len = GetBE32(p + at);
        // The length is compared with what remains rather than added to the position, so a huge
        // value cannot overflow. In the 27-byte example the limit is 27 - 4 - 4 - 16 = 3; with too
        // few bytes left it turns negative and refuses every length.
        if (len < 0 || len > size - at - 4 - 16) {
            bad = true;
            break;
        }
        FPTLBinding e{};
        if (LStrFromPtr(&e.url, len, p + at + 4) != kMgErrNone) {
            bad = true;
            break;
        }
        const uChar* q = p + at + 4 + len;
        e.flags = GetBE32(q);
        e.controlKey = GetBE32(q + 4);
        e.secondaryId = GetBE32(q + 8);
        e.binding = nullptr; // a stored pointer means nothing
        entries.push_back(e);
        at += 4 + len + 16;
    }
    if (!bad && at != size) bad = true; // bytes left over
    FPTLBindingTableHandle t = nullptr;
    if (!bad) {
        // Room for one entry is kept even when the count is 0, so an empty but well-formed block
        // still yields a valid table.
        t = reinterpret_cast<FPTLBindingTableHandle>(
            DSNewHandle(int32(4 + sizeof(FPTLBinding) * (entries.empty() ? 1 : entries.size()))));
        if (!t) bad = true;
    }
    if (bad) {
        // Entries read before the failure already own URL handles, which no table will take over,
        // so they are disposed here.
        for (FPTLBinding& e : entries)
            DSDisposeHandle(reinterpret_cast<UHandle>(e.url));
        return 1;
    }
    (*t)->count = int32(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        (*t)->entries[i] = entries[i];
    *out = t;
    return 0;
}

int32 FPTLBindingsCreate(VIRec* vi, FPTLBindingTableHandle table) {
    if (!vi || !table || !*table) return 1;
    QXDataSpaceHeader* ds = MainDS(vi);
    const int32 objects = ds ? DCOCount(ds) : 0;
    for (int32 i = 0; i < (*table)->count; ++i) {
        FPTLBinding& e = (*table)->entries[i];
        // A key of -1 is let through and gets a binding that is not activated. With 5 data objects
        // the valid keys are 0 to 4; without a data space the count is 0 and every other key is
        // refused.
        if (e.controlKey != -1 && (e.controlKey < 0 || e.controlKey >= objects)) {
            // The key would index past the VI's front-panel data objects.
            DWarn("front panel tessline: control key %ld names no front panel data object", long(e.controlKey));
            e.binding = nullptr;
            continue;
        }
        auto* b = new (std::nothrow) FPTessline(e.url, e.flags);
        // Bindings made so far stay in the table and the remaining entries keep their null
        // pointer, which activation, publishing and disposal all check for.
        if (!b) return 2;
        b->m_controlKey = e.controlKey;
        b->m_vi = vi;
        e.binding = b;
    }
    return 0;
}

int32 FPTLBindingsSetActive(VIRec* vi, FPTLBindingTableHandle table, int32 active) {
    if (!vi) return -1;
    if (!table || !*table) return 0;
    for (int32 i = 0; i < (*table)->count; ++i) {
        FPTLBinding& e = (*table)->entries[i];
        // Disabled entries and those without a control are skipped in both directions, so they are
        // neither connected nor disconnected here.
        if (!e.binding || !(e.flags & kFPTLEnabled) || e.controlKey == -1) continue;
        if (active)
            e.binding->Activate();
        else
            e.binding->Disconnect();
    }
    return 0;
}

void FPTLPublishValue(FPTLBindingTableHandle table, int32 controlKey, const TD* type, const void* data) {
    if (gPublishGuard.test_and_set(std::memory_order_acquire)) {
        DPrintf("Skipping Backlogged FP publish");
        return;
    }
    FPTLBinding* e = FPTLFindBinding(table, controlKey, -1);
    FPTessline* b = e ? e->binding : nullptr;
    // Drops the value during a transfer into the control, while a two-way binding waits for its
    // suppression to end, and for bindings that do not publish. No path between taking the guard
    // and clearing it returns early, since a guard left set would block publishing for all VIs.
    if (b && !b->m_suppressPublish.load() && !b->m_updating.load() && (b->m_flags & kFPTLPublish) &&
        (b->m_flags & kFPTLEnabled)) {
        if (QxVariant* v = NewQxVariant()) {
            if (v->SetContents(data, type, false) == kMgErrNone) b->SetCacheValue(v);
            QxVariantDestroy(v);
        }
    }
    gPublishGuard.clear(std::memory_order_release);
}

void FPTLBindingsDispose(FPTLBindingTableHandle* table) {
    if (!table || !*table) return;
    FPTLBindingTableHandle t = *table;
    if (*t) {
        for (int32 i = 0; i < (*t)->count; ++i) {
            FPTLBinding& e = (*t)->entries[i];
            if (e.binding) {
                // Disconnect takes the cookies out of the jars, which the destructor expects,
                // before Release gives up the table's reference.
                e.binding->Disconnect();
                e.binding->Release();
                e.binding = nullptr;
            }
            DSDisposeHandle(reinterpret_cast<UHandle>(e.url));
            e.url = nullptr;
        }
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(t));
    *table = nullptr;
}

FPTLBinding* FPTLFindBinding(FPTLBindingTableHandle table, int32 controlKey, int32) {
    // The first entry with the key wins, so a second entry for the same control is not reachable
    // by key. The last parameter plays no part in the search.
    if (!table || !*table || controlKey == -1) return nullptr;
    for (int32 i = 0; i < (*table)->count; ++i)
        if ((*table)->entries[i].controlKey == controlKey) return &(*table)->entries[i];
    return nullptr;
}

// Publishes that cannot run are dropped and not queued, so there is nothing to release.
void FPTLPendingQueueDispose() {}

MgErr FPTesslineInit() {
    int32 t = 0;
    // The built-in interval stands when the token has no name or the configuration holds no value
    // for it.
    if (ConstPStr key = GetConfigTokenName(kRetryToken); key && CfgRead(kCfgInt32, key, &t) == kMgErrNone)
        gRetryInterval = t;
    if (AddVIStateNoteObserver(&RunStateNote, nullptr) != kMgErrNone)
        DWarn("front panel tessline: the run-state notes cannot be heard; bindings stay unconnected");
    return kMgErrNone;
}

void FPTesslineUninit() {
    RemoveVIStateNoteObserver(&RunStateNote, nullptr);
}

int32 FPTesslineSetRetryInterval(int32 ms) {
    return gRetryInterval.exchange(ms);
}

int32 FPTesslineState(const FPTessline* b) {
    return b ? b->m_state.load() : 0;
}

int32 FPTesslineSuppressing(const FPTessline* b) {
    return b ? b->m_suppressPublish.load() : 0;
}

const char* FPTesslineStatusText(const FPTessline* b) {
    // The pointer leads into the binding's own string and holds only until the next status report
    // replaces the text or the binding is destroyed.
    return b ? b->m_statusText.c_str() : "";
}

namespace {

FPTLBindingTableHandle StoredTable(VIRec* vi) {
    return vi ? vi->fptlBindings : nullptr;
}

} // namespace

const FPTLSeams kFPTLSeamsLeast = {&FPTLStatusToHost, &StoredTable};
// Constant initialization makes the default seams available before any dynamic initializer runs,
// whatever the order of the modules.
constinit QXSeam<FPTLSeams> gFPTLSeams{&kFPTLSeamsLeast};

// ---- The connection to VIs ----

void FPTLVIBindingsLoad(VIRec* vi, const uChar* stored, int32 size) {
    // A VI that already has a table keeps it; replacing it here would lose the live bindings it
    // owns.
    if (!vi || vi->fptlBindings) return;
    UHandle h = DSNewHandle(size > 0 ? size : 0);
    if (!h) return;
    if (size > 0 && stored) std::memcpy(*h, stored, size_t(size));
    FPTLBindingTableHandle t = nullptr;
    const int32 r = FPTLBindingsLoad(h, &t);
    DSDisposeHandle(h);
    if (r != 0) {
        DWarn("front panel tessline: the stored bindings do not match their size; the VI keeps none");
        return;
    }
    // The table is attached to the VI before the bindings are created, so FPTLVIBindingsDispose
    // finds it even if creation stops halfway.
    vi->fptlBindings = t;
    FPTLBindingsCreate(vi, t);
}

void FPTLVIBindingsDispose(VIRec* vi) {
    if (vi) FPTLBindingsDispose(&vi->fptlBindings);
}

namespace {

// The current value of a front-panel data object (its transfer copy, which
// every writer fills first) through the object's binding.
void PublishObjectValue(QXDataSpaceHeader* ds, FPTLBindingTableHandle t, int32 key) {
    const FPTLBinding* b = FPTLFindBinding(t, key, -1);
    // Both flags must be set. This early test spares the copying of a value that FPTLPublishValue
    // would refuse anyway.
    if (!b || !b->binding || (b->flags & (kFPTLPublish | kFPTLEnabled)) != (kFPTLPublish | kFPTLEnabled)) return;
    QXDCOEntry* e = ds ? DCOEntryAt(ds, key) : nullptr;
    const TD* td = e ? DCOTypeOf(ds, e) : nullptr;
    if (!td) return;
    std::vector<uChar> value(size_t(DataSize(td) > 0 ? DataSize(td) : 0) + 8, 0);
    if (TransferDCOValue(ds, key, value.data(), 2, nullptr, nullptr) != kMgErrNone) return;
    FPTLPublishValue(t, key, td, value.data());
    DeflateValue(td, value.data());
}

void RunStateOnMainThread(VIRec* vi, int32 running) {
    FPTLBindingTableHandle t = vi->fptlBindings;
    if (!t || !*t) return;
    // Activation comes before the values are offered because it creates the variant that holds
    // them. A publish-only control's value is cached there until the connection reports active and
    // PublishCached sends it; offered earlier, it would have nowhere to go.
    FPTLBindingsSetActive(vi, t, running);
    if (!running) return;
    QXDataSpaceHeader* ds = MainDS(vi);
    for (int32 i = 0; i < (*t)->count; ++i)
        PublishObjectValue(ds, t, (*t)->entries[i].controlKey);
}

// The VI may have gone while the note waited: only a VI still listed is
// touched.
void PostedRunState(int32 viWord, int32 running, int32, int32) {
    auto* vi = reinterpret_cast<VIRec*>(uintptr_t(uInt32(viWord)));
    if (vi && IsVIInMemory(vi)) RunStateOnMainThread(vi, running);
}

void RunStateNote(VIRec* vi, int32 kind, int32 arg, void*) {
    if (!vi || !vi->fptlBindings) return;
    int32 running;
    // A broadcast note counts as the start of a run. A state change matters only when its low four
    // bits say idle, which ends the run; other notes leave the bindings alone.
    if (kind == kVINoteBroadcast)
        running = 1;
    else if (kind == kVINoteStateChange && uInt32(arg & 0xF) == kVIStateIdle)
        running = 0;
    else
        return;
    if (ThIsMainThread())
        RunStateOnMainThread(vi, running);
    else
        WPostProcEvent(&PostedRunState, 0, 0, int32(uintptr_t(vi)), running, 0, 0);
}

} // namespace

void FPTLPublishDCO(QXDataSpaceHeader* ds, int32 dcoIndex) {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    // Keys are resolved against the VI's main data space, so values living in any other data space
    // of the VI are not published.
    if (!vi || !vi->fptlBindings || MainDS(vi) != ds) return;
    PublishObjectValue(ds, vi->fptlBindings, dcoIndex);
}

void FPTLStatusToHost(VIRec* vi, int32 controlKey, int32 state, int32 hr, const char* text) {
    UHandle ds = vi ? vi->mainDS : nullptr;
    if (!ds || !RQXVIHasChannel(ds)) return;
    const int32 n = text ? int32(std::strlen(text)) : 0;
    // The text is copied without its terminating null and its length passed beside it. An empty or
    // null text is still reported, as a null pointer with length 0, but if the copy cannot be made
    // the whole update is dropped.
    UPtr p = n > 0 ? DSNewPtr(n) : nullptr;
    if (n > 0 && !p) return;
    if (n > 0) std::memcpy(p, text, size_t(n));
    RQXSendFPTLStatusUpdate(ds, controlKey, state, hr, p, n);
}
