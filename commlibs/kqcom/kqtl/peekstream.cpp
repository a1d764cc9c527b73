// The peek stream: a byte stream whose first bytes can be looked at and
// then still read. A connection wraps every stream a protocol hands it in
// one, peeks at four bytes to recognise the format and gives the same
// stream to the parser, which reads the peeked bytes first.
//
// No lock: the connection that owns the stream serialises its calls.

#include <algorithm>
#include <cstring>

#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlparsers.h"

namespace {

class CPeekStream : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IPeekSequentialStream {
public:
    static constexpr uInt32 kPeekBytes = 200;

    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {
            KQComPlainRow<CPeekStream, IPeekSequentialStream>(&kIIDUnknown),
            KQComPlainRow<CPeekStream, IPeekSequentialStream>(&kIIDSequentialStream),
            KQComPlainRow<CPeekStream, IPeekSequentialStream>(&kIIDPeekSequentialStream), KQComEndRow()};
        return kMap;
    }

    virtual ~CPeekStream() {
        if (mInner) mInner->Release();
    }

    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        if (mHeld == 0) {
            KQ_ASSERT(mInner);
            return mInner->Read(buf, n, got);
        }
        return ReadHeld(buf, n, got);
    }

    KQResult Write(const void* buf, uInt32 n, uInt32* written) override {
        KQ_ASSERT(mInner);
        return mInner->Write(buf, n, written);
    }

    KQResult SetStream(ISequentialStream* inner) override {
        if (inner) inner->AddRef();
        if (mInner) mInner->Release();
        mInner = inner;
        return kS_OK;
    }

    KQResult Peek(void* buf, uInt32 n, uInt32* got) override {
        if (got) *got = 0;
        if (mHeld) return kKQTLUnexpected;
        KQ_ASSERT(mInner);
        uInt32 arrived = 0;
        const KQResult hr = mInner->Read(mPeek, std::min(n, kPeekBytes), &arrived);
        // A stream that claims more than it was asked for is held to the ask.
        mHeld = std::min(arrived, std::min(n, kPeekBytes));
        mFirst = 0;
        if (mHeld && buf) std::memcpy(buf, mPeek, mHeld);
        if (got) *got = mHeld;
        return hr;
    }

    KQResult ReadHeld(void* buf, uInt32 n, uInt32* got) override {
        const uInt32 take = std::min(n, mHeld);
        if (take) std::memcpy(buf, mPeek + mFirst, take);
        mFirst += take;
        mHeld -= take;
        uInt32 total = take;
        KQResult hr = kS_OK;
        if (n > take) {
            KQ_ASSERT(mInner);
            uInt32 more = 0;
            hr = mInner->Read(static_cast<uChar*>(buf) + take, n - take, &more);
            total += std::min(more, n - take);
        }
        if (got) *got = total;
        return hr;
    }

private:
    uInt32 mHeld = 0;  // peeked bytes not yet read
    uInt32 mFirst = 0; // where they start in mPeek
    uChar mPeek[kPeekBytes] = {};
    ISequentialStream* mInner = nullptr;
};

} // namespace

KQResult KQTLPeekStreamCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CPeekStream>(outer, iid, out);
}

KQResult KQTLNewPeekStream(ISequentialStream* inner, IPeekSequentialStream** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    void* made = nullptr;
    const KQResult hr = KQTLPeekStreamCreator(nullptr, kIIDPeekSequentialStream, &made);
    if (KQFailed(hr)) return hr;
    *out = static_cast<IPeekSequentialStream*>(made);
    (*out)->SetStream(inner);
    return kS_OK;
}
