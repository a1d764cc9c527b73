// The parsers' common base and the flexpacket parser, which frames
// flattened values arriving back to back in a byte stream.
//
// Framing: bytes go into the parser's data hopper in reads of up to 8192
// bytes; each value starts with its total length, so a complete value is
// known from the hopper's head. A length the flattened form cannot have
// (below 6, odd) or above the flexpacket limit means the stream is out of
// frame: nothing after it can be trusted, so the hopper is emptied, Error
// is reported and the Read ends. A value with an intact frame but content
// that fails its validity test is skipped whole, and reading goes on with
// the next one.
//
// No lock: the connection serialises calls on one parser.

#include <atomic>
#include <new>

#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqtl/tlparserint.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"

namespace {

std::atomic<int32> gFlexPacketLimit{KQTLParserLimits{}.flexPacket};
std::atomic<int32> gRiffDataLimit{KQTLParserLimits{}.riffData};
std::atomic<int32> gTabTextLimit{KQTLParserLimits{}.tabText};
std::atomic<int32> gRawTextLimit{KQTLParserLimits{}.rawText};

std::atomic<KQTLValueDecodeHook> gDecodeHook{nullptr};
thread_local KQTLReceiveScope* tReceiveScope = nullptr;

void SetIfPositive(std::atomic<int32>& limit, int32 value) {
    if (value > 0) limit.store(value);
}

} // namespace

void KQTLSetValueDecodeHook(KQTLValueDecodeHook hook) {
    gDecodeHook.store(hook);
}

KQTLReceiveScope::KQTLReceiveScope(const std::atomic<uInt32>* generation, uInt32 expected)
    : mGeneration(generation), mExpected(expected), mOuter(tReceiveScope) {
    tReceiveScope = this;
}

KQTLReceiveScope::~KQTLReceiveScope() {
    Enter();
    tReceiveScope = mOuter;
}

KQTLReceiveScope* KQTLReceiveScope::Current() {
    return tReceiveScope;
}

void KQTLReceiveScope::Leave() {
    // The socket lock is taken inside the publishing lock: let it go first.
    // Without a request thread both are the publishing lock.
    CKQMutex* publishing = KQTLPublishingLock();
    CKQMutex* socket = TLTPThreadSocketLock();
    if (socket && socket != publishing && socket->IsLockedByMe()) {
        socket->Unlock();
        mLeftSocket = true;
    }
    if (publishing && publishing->IsLockedByMe()) {
        publishing->Unlock();
        mLeftPublishing = true;
    }
}

void KQTLReceiveScope::Enter() {
    if (mLeftPublishing) {
        if (CKQMutex* publishing = KQTLPublishingLock()) publishing->Lock();
        mLeftPublishing = false;
    }
    if (mLeftSocket) {
        TLTPSocketJarLock()->Lock();
        mLeftSocket = false;
    }
}

KQTLParserLimits KQTLGetParserLimits() {
    KQTLParserLimits l;
    l.flexPacket = gFlexPacketLimit.load();
    l.riffData = gRiffDataLimit.load();
    l.tabText = gTabTextLimit.load();
    l.rawText = gRawTextLimit.load();
    return l;
}

void KQTLSetParserLimits(const KQTLParserLimits& limits) {
    SetIfPositive(gFlexPacketLimit, limits.flexPacket);
    SetIfPositive(gRiffDataLimit, limits.riffData);
    SetIfPositive(gTabTextLimit, limits.tabText);
    SetIfPositive(gRawTextLimit, limits.rawText);
}

KQResult KQTLReadFull(ISequentialStream* in, void* buf, uInt32 n, uInt32* got) {
    uInt32 total = 0;
    KQResult hr = kS_OK;
    while (total < n) {
        uInt32 part = 0;
        hr = in->Read(static_cast<uChar*>(buf) + total, n - total, &part);
        if (part > n - total) part = n - total;
        total += part;
        if (KQFailed(hr) || part == 0) break;
    }
    if (got) *got = total;
    return hr;
}

// ---- The common base ----

CTL_DataParserCommon::~CTL_DataParserCommon() {
    if (mValue) mValue->Release();
}

KQResult CTL_DataParserCommon::Init(ITesslineProtocolClient* client, int32, uInt32) {
    mClient = client;
    if (!mValue) mValue = new CZPFlex(0);
    return kS_OK;
}

KQResult CTL_DataParserCommon::Term() {
    mClient = nullptr;
    return kS_OK;
}

CZPFlex* CTL_DataParserCommon::Value() {
    if (!mValue) mValue = new CZPFlex(0);
    return mValue;
}

KQResult CTL_DataParserCommon::Deliver() {
    return Deliver(Value());
}

KQResult CTL_DataParserCommon::Deliver(CZPFlex* value) {
    if (!mClient) return kS_OK;
    return mClient->OnNewData(value);
}

void CTL_DataParserCommon::ReportError(KQResult hr) {
    if (!mClient) return;
    CKQStr text = KQTLText(kKQTLTextParseError);
    mClient->ProtocolSetStatus(kKQTLStateError, hr, &text, 0);
}

// ---- The flexpacket parser ----

namespace {

class CTL_FlexPacketParser : public CTL_DataParserCommon {
public:
    static const KQComMapRow* GetInterfaceMap() { return ParserMap<CTL_FlexPacketParser>(); }

    virtual ~CTL_FlexPacketParser() {
        if (mHopper) mHopper->Release();
    }

    KQResult Init(ITesslineProtocolClient* client, int32 reserved, uInt32 mode) override {
        CTL_DataParserCommon::Init(client, reserved, mode);
        if (!mHopper) return KQTLNewDataHopper(&mHopper);
        return kS_OK;
    }

    KQResult Read(ISequentialStream* stream) override {
        if (!stream) return kE_POINTER;
        if (!mHopper && KQFailed(KQTLNewDataHopper(&mHopper))) return kE_OUTOFMEMORY;
        // The parser and the stream live through the call, whatever the
        // client does from its reports.
        AddRef();
        stream->AddRef();
        KQResult hr;
        {
            KQTLClientHold hold(mClient);
            hr = ReadLoop(stream);
        }
        stream->Release();
        Release();
        return hr;
    }

    KQResult Write(ISequentialStream* stream, CZPFlex* value) override {
        if (stream && value) value->Save(stream);
        return kS_OK;
    }

private:
    static constexpr int32 kChunk = 8192;

    KQResult ReadLoop(ISequentialStream* stream) {
        KQResult hr = kS_OK;
        const int32 limit = KQTLGetParserLimits().flexPacket;
        for (;;) {
            uChar* room = nullptr;
            if (KQFailed(mHopper->Reserve(kChunk, &room))) return kE_OUTOFMEMORY;
            uInt32 got = 0;
            const KQResult read = stream->Read(room, kChunk, &got);
            hr = read;
            if (got > uInt32(kChunk)) got = kChunk;
            // A stream may hand over its last bytes together with its end
            // (a file answers end of data on a short read): frame them first.
            mHopper->Commit(int32(got));
            for (;;) {
                if (mHopper->Unread() >= 4) {
                    const int32 length = mHopper->HeadLength();
                    if (length < 6 || (length & 1) || length > limit) {
                        // Out of frame: nothing after this length can be
                        // placed, so drop it all rather than read on.
                        mHopper->Reset();
                        hr = kE_FAIL;
                        ReportError(hr);
                        return hr;
                    }
                }
                if (!mHopper->IsComplete()) break;
                const int32 length = mHopper->HeadLength();
                if (KQTLReceiveScope* scope = KQTLReceiveScope::Current()) {
                    // The connection's own thread: the value is checked and
                    // built outside the locks, then delivered under them.
                    hr = LoadOutsideLocks(scope, length, limit);
                    if (hr == kE_ABORT) return hr;
                    continue;
                }
                const int32 before = mHopper->Unread();
                CZPFlex* value = Value();
                value->SetLoadCap(limit);
                if (KQTLValueDecodeHook hook = gDecodeHook.load()) hook(length);
                hr = value->Load(mHopper);
                // A load that stopped early (memory) must not leave the rest
                // of its value at the head.
                mHopper->Skip(length - (before - mHopper->Unread()));
                if (KQSucceeded(hr)) Deliver();
            }
            if (KQFailed(read) || got == 0) break;
        }
        return hr;
    }

    // The value at the hopper's head (length bytes, all there) into a value
    // of its own, with the locks let go meanwhile; delivered unless its
    // connection moved on (kE_ABORT: the hopper is emptied, nothing after it
    // belongs to the connection now).
    KQResult LoadOutsideLocks(KQTLReceiveScope* scope, int32 length, int32 limit) {
        auto* value = new (std::nothrow) CZPFlex(0);
        if (!value) {
            mHopper->Skip(length);
            return kE_OUTOFMEMORY;
        }
        const int32 before = mHopper->Unread();
        KQResult hr;
        scope->Leave();
        {
            QXFlexWalkStopScope stop(scope->Generation(), scope->Expected());
            if (KQTLValueDecodeHook hook = gDecodeHook.load()) hook(length);
            value->SetLoadCap(limit);
            hr = scope->Abandoned() ? kE_ABORT : value->Load(mHopper);
        }
        scope->Enter();
        if (scope->Abandoned()) {
            value->Release();
            mHopper->Reset();
            return kE_ABORT;
        }
        mHopper->Skip(length - (before - mHopper->Unread()));
        if (KQSucceeded(hr)) Deliver(value);
        value->Release();
        return hr;
    }

    CDataHopper* mHopper = nullptr;
};

} // namespace

KQResult KQTLFlexPacketParserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_FlexPacketParser>(outer, iid, out);
}
