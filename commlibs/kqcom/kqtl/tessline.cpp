// The publishing connection: one value read from or written to one URL. It
// parses the URL, attaches the protocol of its scheme, passes values between
// protocol, parser and client, queues them when buffering, and reports its
// state and status text to the client.
//
//            Open                 protocol reports
//   Unconnected ----> Connecting -----------------> Active / Idle / Error
//        ^                                               |
//        +------------------- Disconnect ----------------+
//
// | From        | To          | Made by                                   |
// |-------------|-------------|-------------------------------------------|
// | any         | Connecting  | the connect loop, a forwarding value      |
// | Connecting  | Active ...  | the protocol's ProtocolSetStatus          |
// | any         | Error       | bad URL, fragment, unknown scheme, refusal|
// | any         | Unconnected | Disconnect with notification              |
//
// Locking: every operation runs under the process-wide publishing lock,
// taken through a guard (only when the calling thread does not hold it, so
// protocol callbacks re-enter freely); a connection whose scheme is "tcpip"
// takes no lock. The object lock guards only the status text, which GetInfo
// reads without the publishing lock.
//
// Invariants:
//  1. A received "_ForwardURL" value never reopens the connection on the
//     stack of the callback that delivered it: inside the open loop it is
//     taken by the next turn of the loop, outside it by a thread of its own
//     that holds a reference to the connection.
//  2. One Open follows at most KQTLGetForwardLimit() forwards, and a
//     forward to "file:" only from a connection that reads a file: a peer
//     cannot turn a connection into a local file read or truncation.

#include <atomic>
#include <string>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlbuffering.h"
#include "commlibs/kqcom/kqtl/tlparsers.h"

namespace {

bool Live(int32 state) {
    return state == kKQTLStateConnecting || state == kKQTLStateActive || state == kKQTLStateIdle;
}

bool ModeAccepted(uInt32 mode) {
    const uInt32 nibble = mode & kKQTLModeAccessMask;
    return nibble >= 2 && (mode & 0xFFFFFF10u) == 0;
}

std::atomic<int32> gForwardLimit{16};

} // namespace

void KQTLSetForwardLimit(int32 limit) {
    gForwardLimit.store(limit < 0 ? 0 : limit);
}
int32 KQTLGetForwardLimit() {
    return gForwardLimit.load();
}

// Threads of the client still running (pollers and deferred forwards).
std::atomic<int32> gKQTLThreads{0};

class CTessline : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>,
                  public ITessline,
                  public ITesslineProtocolClient {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {
            KQComPlainRow<CTessline, ITessline>(&kIIDUnknown), KQComPlainRow<CTessline, ITessline>(&kIIDTessline),
            KQComPlainRow<CTessline, ITesslineProtocolClient>(&kIIDTesslineProtocolClient), KQComEndRow()};
        return kMap;
    }

    CTessline() : mValue(new CZPFlex(0)) { mBuffer.Reset(1); }

    virtual ~CTessline() {
        Guard hold(this);
        KQTLPtrSpyKill(&mSpies);
        delete mUrl;
        mUrl = nullptr;
        ReleaseParser();
        if (mProtocol) {
            // A protocol that outlived us must not call back a freed client.
            mProtocol->Disconnect();
            mProtocol->Release();
            mProtocol = nullptr;
        }
        if (mClient) mClient->Release();
        mValue->Release();
    }

    // ---- ITessline ----

    KQResult Init(int32 cookie, ITesslineCallback* client) override {
        if (client) client->AddRef();
        if (mClient) mClient->Release();
        mClient = client;
        mCookie = cookie;
        return kS_OK;
    }

    KQResult Open(IKQStr* url, uInt32 mode, int32 flags) override {
        Guard hold(this);
        if (!ModeAccepted(mode)) return kE_FAIL;
        mSynchronousOpen = flags & 1;
        mMode = mode;
        mGivenURL = url ? CKQStr(url) : CKQStr();
        KQTLClientOptions options;
        const std::string rest = KQTLApplyClientOptions(mGivenURL.c_str(), &options);
        if (options.hasMaxPackets) SetMaxPackets(options.maxPackets);
        if (options.hasMaxBytes) SetMaxBytes(options.maxBytes);
        if (options.lossyWrites == 1) mMode |= kKQTLModeLossyWrites;
        if (options.lossyWrites == 0) mMode &= ~uInt32(kKQTLModeLossyWrites);
        mForwards = 0;
        mOpenSerial++;
        mForwardPending = false;
        ConnectLoop(rest);
        return kS_OK;
    }

    KQResult Disconnect() override {
        CKQMutex* lock = KQTLPublishingLock();
        if (!mSynchronousOpen && !NoLock() && !(lock && lock->IsLockedByMe())) return kE_FAIL;
        Guard hold(this);
        DisconnectInternal(true);
        return kS_OK;
    }

    KQResult Update(uInt32 what) override {
        Guard hold(this);
        return UpdateLocked(what);
    }

    KQResult GetValueObject(CZPFlex** out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        mValue->AddRef();
        *out = mValue;
        return kS_OK;
    }

    KQResult SetValueObject(CZPFlex* value) override {
        if (!value) return kE_POINTER;
        Guard hold(this);
        mValue->Release();
        mValue = value;
        mValueReceived = false;
        return kS_OK;
    }

    KQResult SetValue(CZPFlex* value) override {
        if (!value) return kE_POINTER;
        Guard hold(this);
        KQTLPtrSpy spy(&mSpies);
        const uInt32 nibble = mMode & kKQTLModeAccessMask;
        if (nibble == 7 || nibble == 15) {
            if (Live(mState) && mProtocol) mProtocol->SyncWrite(value);
            return kS_OK;
        }
        mValue->CopyFrom(value);
        mValueReceived = false;
        if (mState == kKQTLStateConnecting) {
            mPendingWrite = 1;
            return kS_OK;
        }
        Flush();
        return kS_OK;
    }

    KQResult GetValue(CZPFlex* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        mNewData = 0;
        return out->CopyFrom(mValue);
    }

    KQResult GetInfo(int32* cookie, int32* state, KQResult* lastError, IKQStr* text) override {
        if (cookie) *cookie = mCookie;
        if (state) *state = mState;
        if (lastError) *lastError = mLastError;
        if (text) {
            CKQMutexLock hold(&mObjectLock);
            return mStatusText.CopyToBuffer(text);
        }
        return kS_OK;
    }

    KQResult GetURL(IKQStr* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        return mGivenURL.CopyToBuffer(out);
    }

    KQResult GetMode(uInt32* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        *out = mMode;
        return kS_OK;
    }

    KQResult GetCurrentURL(IKQStr* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        return mCurrentURL.CopyToBuffer(out);
    }

    int32 HasNewData() override {
        Guard hold(this);
        return mNewData || mBuffer.HasData() ? 1 : 0;
    }

    int32 StatusChanged() override {
        Guard hold(this);
        return mStatusChanged;
    }

    KQResult SelectURL(IKQStr* url, int32 a1, int32 a2, int32 a3, int32 a4, int32 a5) override {
        Guard hold(this);
        CKQStr text = url ? CKQStr(url) : CKQStr();
        if (text.IsEmpty()) text = "tltp:";
        CTLURL parsed;
        parsed.Parse(text.c_str());
        if (!parsed.mFragment.IsEmpty()) return kE_INVALIDARG;
        ITesslineProtocol* protocol = nullptr;
        FindProtocol(parsed.mScheme.c_str(), &protocol);
        if (!protocol) return kE_FAIL;
        void* select = nullptr;
        KQResult hr = protocol->QueryInterface(kIIDTesslineSelectURL, &select);
        protocol->Release();
        if (KQFailed(hr) || !select) return kE_NOTIMPL;
        ITesslineSelectURL* s = static_cast<ITesslineSelectURL*>(select);
        s->SetClient(ClientIface());
        hr = s->Select(&parsed, a1, a2, a3, a4, a5);
        s->Release();
        return hr;
    }

    KQResult GetProtocolList(CZPFlex** out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        CZPFlex* list = new CZPFlex(0);
        int32 count = 0;
        const KQTLProtocolListEntry* entries = KQTLProtocolList(&count);
        for (int32 i = 0; i < count; ++i) {
            CZPFlex* elt = new CZPFlex(0);
            CKQStr protocol(entries[i].scheme);
            protocol += ":";
            CKQStr description = KQTLText(entries[i].textId);
            SetAttribute(elt, "Protocol", [&](CZPFlex* v) { v->SetString(&protocol); });
            SetAttribute(elt, "Description", [&](CZPFlex* v) { v->SetString(&description); });
            const int32 browsable = IsBrowsable(entries[i].scheme);
            SetAttribute(elt, "IsBrowsable", [&](CZPFlex* v) { v->SetLong(browsable); });
            CKQStr name;
            name.Format("Elt-%d", i);
            list->SetAttribute(&name, elt);
            elt->Release();
        }
        *out = list;
        return kS_OK;
    }

    KQResult OpenWait(IKQStr* url, uInt32 mode, int32, int32 timeout) override {
        Guard hold(this);
        if (timeout < -1) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextTimeout);
            return kS_OK;
        }
        return Open(url, mode, 1);
    }

    KQResult DisconnectWait(int32 timeout) override {
        Guard hold(this);
        if (timeout < -1) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextTimeout);
            return kS_OK;
        }
        DisconnectInternal(true);
        return kS_OK;
    }

    KQResult ReadBuffered(int32 timeout, int32* flag) override {
        Guard hold(this);
        if (mBufferingMode != kKQTLBufferingOn) {
            if (flag) *flag = 1;
            return kS_OK;
        }
        if (!(mMode & kKQTLModeRead)) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextAccessMode);
            return kS_OK;
        }
        if (timeout < -1) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextTimeout);
            return kS_OK;
        }
        if (mBuffer.HasData()) {
            mBuffer.Dequeue(mValue);
            if (flag) *flag = 0;
            mNewData = 1;
        } else if (!flag || *flag == 0) {
            mBuffer.Dequeue(mValue);
        }
        return kS_OK;
    }

    KQResult WriteValue(CZPFlex* value, int32 timeout) override {
        Guard hold(this);
        if (!(mMode & kKQTLModeWrite)) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextAccessMode);
            return kS_OK;
        }
        if (timeout < -1) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextTimeout);
            return kS_OK;
        }
        if (mState == kKQTLStateActive && value) {
            mValue->CopyFrom(value);
            mValueReceived = false;
            UpdateLocked(kKQTLModeWrite);
        }
        return kS_OK;
    }

    KQResult GetMaxBytes(int32* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        *out = mBuffer.GetMaxBytes();
        return kS_OK;
    }
    KQResult SetMaxBytes(int32 bytes) override {
        Guard hold(this);
        mBuffer.SetOptions(bytes, mBuffer.GetMaxPackets(), 0);
        return kS_OK;
    }
    KQResult GetMaxPackets(int32* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        *out = mBuffer.GetMaxPackets();
        return kS_OK;
    }
    KQResult SetMaxPackets(int32 packets) override {
        Guard hold(this);
        mBuffer.SetOptions(mBuffer.GetMaxBytes(), packets, 0);
        return kS_OK;
    }
    KQResult GetByteUtilization(double* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        *out = mBuffer.GetByteUtilization();
        return kS_OK;
    }
    KQResult GetPacketUtilization(double* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        *out = mBuffer.GetPacketUtilization();
        return kS_OK;
    }
    KQResult GetBufferingMode(int32* out) override {
        if (!out) return kE_POINTER;
        Guard hold(this);
        *out = mBufferingMode;
        return kS_OK;
    }
    KQResult SetBufferingMode(int32 mode) override {
        Guard hold(this);
        if (mState == kKQTLStateUnconnected && (mode == kKQTLBufferingOff || mode == kKQTLBufferingOn))
            mBufferingMode = mode;
        return kS_OK;
    }

    KQResult SetStatusFromCode(int32 state, KQResult hr, int32 textId) override {
        CKQStr text = KQTLText(textId);
        return ProtocolSetStatus(state, hr, &text, 0);
    }

    KQResult SelectParser(IPeekSequentialStream* stream) override {
        Guard hold(this);
        uInt32 cls = 0;
        const char* format = mUrl ? mUrl->mFormat.c_str() : "";
        bool found = false;
        if (!(mUrl && mUrl->mFormatGiven) && stream) {
            found = KQTLFormatClass(format, &cls);
            if (!found) {
                char magic[4] = {};
                uInt32 got = 0;
                stream->Peek(magic, 4, &got);
                if (got == 4) {
                    if (std::string(magic, 4) == "RIFF") {
                        cls = kKQClassRIFFParser;
                        found = true;
                    } else if (std::string(magic, 4) == "1XLF") {
                        cls = kKQClassTLDParser;
                        found = true;
                    } else {
                        found = KQTLFormatClass(mContentType.c_str(), &cls);
                    }
                }
            }
        } else {
            found = KQTLFormatClass(format, &cls);
        }
        KQResult hr = kE_FAIL;
        if (found) {
            ReleaseParser();
            void* parser = nullptr;
            hr = KQComCreateInstance(cls, kIIDTesslineParser, &parser);
            if (KQSucceeded(hr) && parser) {
                mParser = static_cast<ITesslineParser*>(parser);
                CKQStr delimiter;
                if (mUrl && KQTLGetDelimiter(*mUrl, &delimiter)) mParser->SetDelimiter(&delimiter);
            } else if (KQSucceeded(hr)) {
                hr = kE_FAIL;
            }
        }
        if (!found || (KQFailed(hr) && hr != kKQTLEndOfData))
            SetStatusFromCode(kKQTLStateError, kKQTLBadFormat, kKQTLTextBadFormat);
        return found && KQSucceeded(hr) ? kS_OK : kE_FAIL;
    }

    // ---- ITesslineProtocolClient ----

    KQResult OnNewData(CZPFlex* value) override {
        if (!value) return kE_POINTER;
        Guard hold(this);
        if (!(mMode & kKQTLModeNoForward)) {
            CKQStr forward("_ForwardURL");
            if (value->FindAttribute(&forward) == kS_OK) return Forward(value);
        }
        if (!(mMode & kKQTLModeRead)) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextNotALink);
            return kE_FAIL;
        }
        if (mBufferingMode == kKQTLBufferingOn) {
            mBuffer.Enqueue(value);
        } else {
            mValue->CopyFrom(value);
            mValueReceived = true;
        }
        NotifyClient();
        return kS_OK;
    }

    KQResult ProtocolSetStatus(int32 newState, KQResult hr, IKQStr* text, int32 raw) override {
        KQTrace("CTessline::ProtocolSetStatus: lNewState = %d, hr = %d\n", int(newState), int(hr));
        Guard hold(this);
        KQTLPtrSpy spy(&mSpies);
        mState = newState;
        mLastError = hr;
        if (newState == kKQTLStateUnconnected) ReleaseParser();
        if (newState == kKQTLStateActive && mPendingWrite) {
            mPendingWrite = 0;
            Flush();
            if (!spy.IsAlive()) return kS_OK;
        }
        const CKQStr given = text ? CKQStr(text) : CKQStr();
        CKQStr composed = KQTLComposeStatus(newState, hr, given.c_str(), raw);
        {
            CKQMutexLock lock(&mObjectLock);
            mStatusText = composed;
        }
        mStatusChanged = 1;
        if (mClient) mClient->OnStatusChanged(mCookie, newState, hr, &composed);
        return kS_OK;
    }

    KQResult GetUserSession(IKQStr* name, int32 reserved, void** session) override {
        Guard hold(this);
        if (!mClient) return kE_FAIL;
        return mClient->GetUserSession(name, reserved, session);
    }

    KQResult SetContentType(IKQStr* text) override {
        Guard hold(this);
        mContentType = text ? CKQStr(text) : CKQStr();
        return kS_OK;
    }

    KQResult ParseStream(ISequentialStream* stream, int32, int32 flags) override {
        Guard hold(this);
        IPeekSequentialStream* peek = nullptr;
        if (flags & 1) {
            if (stream && KQFailed(KQTLNewPeekStream(stream, &peek))) peek = nullptr;
            if (mParser) mParser->Term();
            ReleaseParser();
            if (KQSucceeded(SelectParser(peek)) && mParser) mParser->Init(ClientIface(), 0, mMode);
        }
        KQResult hr = kE_FAIL;
        if (mParser) {
            ITesslineParser* parser = mParser;
            parser->AddRef();
            hr = parser->Read(peek ? static_cast<ISequentialStream*>(peek) : stream);
            parser->Release();
        }
        if (peek) peek->Release();
        return hr;
    }

    KQResult WriteStream(ISequentialStream* stream, CZPFlex* value) override {
        Guard hold(this);
        if (!mParser) SelectParser(nullptr);
        if (!mParser) return kE_FAIL;
        return mParser->Write(stream, value);
    }

    int32 GetState() override {
        Guard hold(this);
        mStatusChanged = 0;
        return mState;
    }

private:
    // The publishing lock, unless the connection's scheme is "tcpip".
    class Guard {
    public:
        explicit Guard(CTessline* t) : mLock(t->NoLock() ? nullptr : KQTLPublishingLock()) {}

    private:
        CKQMutexLock mLock;
    };

    bool NoLock() const { return mNoLock.load(std::memory_order_relaxed); }
    ITesslineProtocolClient* ClientIface() { return this; }

    template <class Fill> static void SetAttribute(CZPFlex* target, const char* name, Fill fill) {
        CZPFlex* v = new CZPFlex(0);
        fill(v);
        CKQStr n(name);
        target->SetAttribute(&n, v);
        v->Release();
    }

    static int32 IsBrowsable(const char* scheme) {
        ITesslineProtocol* p = nullptr;
        FindProtocol(scheme, &p);
        if (!p) return 0;
        void* s = nullptr;
        const bool yes = KQSucceeded(p->QueryInterface(kIIDTesslineSelectURL, &s)) && s;
        if (s) static_cast<IUnknown*>(s)->Release();
        p->Release();
        return yes ? 1 : 0;
    }

    // The protocol of a scheme: S_OK; kKQTLUnknownScheme with the test
    // scheme's protocol for a scheme not in the map; a class not built in
    // this program answers its creation failure and no protocol.
    static KQResult FindProtocol(const char* scheme, ITesslineProtocol** out) {
        *out = nullptr;
        uInt32 cls = 0;
        const bool known = KQTLSchemeClass(scheme, &cls);
        void* p = nullptr;
        const KQResult hr = KQComCreateInstance(cls, kIIDTesslineProtocol, &p);
        if (KQFailed(hr)) return hr;
        *out = static_cast<ITesslineProtocol*>(p);
        return known ? kS_OK : kKQTLUnknownScheme;
    }

    void ReleaseParser() {
        if (mParser) {
            // A parser still busy with a value on a connection's receiving
            // thread (which holds it) delivers nothing once let go.
            mParser->Term();
            mParser->Release();
            mParser = nullptr;
        }
    }

    void DisconnectInternal(bool notify) {
        mForwardPending = false;
        mOpenSerial++;
        ReleaseParser();
        if (mProtocol) {
            ITesslineProtocol* p = mProtocol;
            mProtocol = nullptr;
            p->Disconnect();
            p->Release();
        }
        if (notify) {
            // A value the peer sent is not kept past the connection: it may
            // be large, and nobody reads it once the connection is closed.
            if (mValueReceived) {
                mValue->Release();
                mValue = new CZPFlex(0);
                mValueReceived = false;
            }
            CKQStr empty;
            ProtocolSetStatus(kKQTLStateUnconnected, kS_OK, &empty, 0);
        }
    }

    KQResult UpdateLocked(uInt32 what) {
        if (!mProtocol) return kS_OK;
        ITesslineProtocol* p = mProtocol;
        p->AddRef();
        KQTLPtrSpy spy(&mSpies);
        KQResult hr = kS_OK;
        if (what & mMode & kKQTLModeRead) hr = p->SyncRead();
        if (spy.IsAlive() && (what & mMode & kKQTLModeWrite)) hr = p->SyncWrite(mValue);
        p->Release();
        if (spy.IsAlive() && hr != mLastError) KQTrace("returning hr different from m_lLastError, why?\n");
        return hr;
    }

    void NotifyClient() {
        mNewData = 1;
        if (mClient && mBufferingMode == kKQTLBufferingOff) mClient->OnDataUpdated(mCookie, mValue);
    }

    void Flush() {
        KQTLPtrSpy spy(&mSpies);
        if (Live(mState) && (mMode & kKQTLModeAutomatic) && (mMode & kKQTLModeWrite)) UpdateLocked(kKQTLModeWrite);
        if (spy.IsAlive()) NotifyClient();
    }

    void ConnectLoop(const std::string& text) {
        KQTLPtrSpy spy(&mSpies);
        mInOpen = 1;
        mReopenRequested = 1;
        mNewData = 0;
        mBuffer.Reset(1);
        std::string next = text;
        while (mReopenRequested) {
            if (mProtocol) {
                if (mState == kKQTLStateUnconnected) {
                    mProtocol->Release();
                    mProtocol = nullptr;
                } else {
                    DisconnectInternal(false);
                }
            }
            mReopenRequested = 0;
            if (!mUrl) mUrl = new CTLURL;
            mUrl->Parse(next.c_str());
            mNoLock.store(mUrl->mScheme == "tcpip", std::memory_order_relaxed);
            if (!mUrl->mValid) {
                SetStatusFromCode(kKQTLStateError, kKQTLBadURL, kKQTLTextBadURL);
            } else {
                mCurrentURL = mUrl->mUrl;
                if (!mUrl->mFragment.IsEmpty()) {
                    SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextAnchor);
                } else {
                    SetStatusFromCode(kKQTLStateConnecting, kS_OK, kKQTLTextParsing);
                    if (!spy.IsAlive()) return;
                    ITesslineProtocol* p = nullptr;
                    const KQResult hr = FindProtocol(mUrl->mScheme.c_str(), &p);
                    mProtocol = p;
                    if (KQFailed(hr)) SetStatusFromCode(kKQTLStateError, hr, kKQTLTextBadProtocol);
                }
            }
            if (!spy.IsAlive()) return;
            if (mProtocol) {
                ITesslineProtocol* p = mProtocol;
                p->AddRef();
                p->Connect(ClientIface(), mUrl, mMode, mSynchronousOpen);
                p->Release();
                if (!spy.IsAlive()) return;
                if (Live(mState) && !(mMode & kKQTLModeNoFirstRead)) UpdateLocked(kKQTLModeRead);
                if (!spy.IsAlive()) return;
            }
            if (mReopenRequested) next = mCurrentURL.Str();
        }
        mInOpen = 0;
    }

    // A received link: see invariants 1 and 2.
    KQResult Forward(CZPFlex* value) {
        CKQStr target;
        value->GetString(&target);
        KQTLPtrSpy spy(&mSpies);
        SetStatusFromCode(kKQTLStateConnecting, kS_OK, kKQTLTextForwarding);
        if (!spy.IsAlive()) return kS_OK; // the client ended the connection from the report
        CTLURL aim;
        aim.Parse(target.c_str());
        const bool fromFile = mUrl && mUrl->mScheme == "file";
        if (aim.mScheme == "file" && !fromFile) {
            SetStatusFromCode(kKQTLStateError, kKQTLAccessDenied, 4);
            return kS_OK;
        }
        if (++mForwards > KQTLGetForwardLimit()) {
            SetStatusFromCode(kKQTLStateError, kE_FAIL, kKQTLTextCantConnectItem);
            return kS_OK;
        }
        mCurrentURL = target;
        if (mInOpen) {
            mReopenRequested = 1;
            return kS_OK;
        }
        if (mForwardPending) return kS_OK; // the thread already on its way takes the newest target
        mForwardPending = true;
        static_cast<ITessline*>(this)->AddRef();
        gKQTLThreads++;
        const KQResult hr = KQCreateHostThread(&ForwardProc, new ForwardJob{this, mOpenSerial}, kKQHostThreadPreferred,
                                               nullptr, nullptr, nullptr);
        if (KQFailed(hr)) {
            // No thread: drop the forward rather than reopen on this stack.
            gKQTLThreads--;
            mForwardPending = false;
            static_cast<ITessline*>(this)->Release();
            SetStatusFromCode(kKQTLStateError, hr, kKQTLTextCantConnectItem);
        }
        return kS_OK;
    }

    struct ForwardJob {
        CTessline* self;
        uInt32 serial;
    };
    static uInt32 ForwardProc(void* arg) {
        ForwardJob* job = static_cast<ForwardJob*>(arg);
        CTessline* t = job->self;
        {
            Guard hold(t);
            // An Open or Disconnect since the link arrived cancels it.
            if (t->mForwardPending && t->mOpenSerial == job->serial && !t->mInOpen) {
                t->mForwardPending = false;
                t->ConnectLoop(t->mCurrentURL.Str());
            }
        }
        delete job;
        static_cast<ITessline*>(t)->Release();
        gKQTLThreads--;
        return 0;
    }

    int32 mInOpen = 0;
    int32 mReopenRequested = 0;
    int32 mState = kKQTLStateUnconnected;
    CKQStr mStatusText;
    uInt32 mMode = kKQTLModeRead;
    KQResult mLastError = kS_OK;
    int32 mNewData = 0;
    int32 mStatusChanged = 0;
    CKQStr mGivenURL;
    CKQStr mCurrentURL;
    CKQStr mContentType;
    int32 mCookie = 0;
    int32 mSynchronousOpen = 0;
    CKQMutex mObjectLock;
    CZPFlex* mValue;
    ITesslineCallback* mClient = nullptr;
    ITesslineProtocol* mProtocol = nullptr;
    ITesslineParser* mParser = nullptr;
    CTLURL* mUrl = nullptr;
    TLBuffering mBuffer;
    int32 mBufferingMode = kKQTLBufferingOff;
    int32 mPendingWrite = 0;
    // The current value is the last one the peer sent (not one the user set).
    bool mValueReceived = false;
    KQTLPtrSpy* mSpies = nullptr;
    // Beyond the connection's own members: forwards followed since Open,
    // a deferred forward on its way, and the count of Opens and
    // Disconnects that cancels one.
    int32 mForwards = 0;
    bool mForwardPending = false;
    uInt32 mOpenSerial = 0;
    std::atomic<bool> mNoLock{false};
};

KQResult KQTLTesslineCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    if (!KQTLIsInitialized()) return kE_FAIL;
    KQTLBindFlexServices();
    return KQComCreator<CTessline>(outer, iid, out);
}
