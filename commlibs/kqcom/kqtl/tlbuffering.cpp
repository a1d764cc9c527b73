// The client-side packet queue: a list of value copies, oldest first, kept
// within a packet and a byte limit by dropping the oldest on entry.
//
// Invariants:
//  1. Once constructed the list is never empty: the newest value taken out
//     stays as the retained value (mHasData 0), so a reader asking again
//     gets the last value.
//  2. mPackets and mBytes count the list while mHasData is 1; with only the
//     retained value they are 1 and its size.
//  3. Limits are enforced on entry, so the queue never holds more than the
//     byte limit plus one value. The byte limit is checked against mHeld,
//     the memory the values take (flattened size plus the cost of holding
//     each), kept alongside mBytes.
// No lock of its own: the owner serialises every call.

#include "commlibs/kqcom/kqtl/tlbuffering.h"

#include <atomic>

#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "qxapi/debug.h"

namespace {

constexpr KQTLFlexServices kExportServices{&KQTLCZPFlexCreate, &KQTLCZPFlexCopy, &KQTLCZPFlexDelete,
                                           &KQTLCZPFlexGetSize, &KQTLCZPFlexSetAttribute};
std::atomic<const KQTLFlexServices*> gServices{nullptr};

const KQTLFlexServices& Services() {
    const KQTLFlexServices* s = gServices.load(std::memory_order_acquire);
    return s ? *s : kExportServices;
}

void Warn(int32 line, const char* text) {
    DBWarn("TLBuffering", line, text);
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
bool SameNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return i == a.size() && !b[i];
}

// What one allocation costs beyond the bytes asked for: the allocator's
// header and its rounding.
constexpr int64 kAllocationCost = 16;

} // namespace

void KQTLBindFlexServices(const KQTLFlexServices* services) {
    gServices.store(services ? services : &kExportServices, std::memory_order_release);
}

// ---- TLBuffering ----

TLBuffering::TLBuffering() {
    CZPFlex* v = nullptr;
    Services().create(&v);
    Append(v);
    mPackets = 1;
    mBytes = SizeOf(v);
    mHeld = Held(mBytes);
    mHasData = 0;
}

TLBuffering::~TLBuffering() {
    FreeAll();
}

int32 TLBuffering::SizeOf(CZPFlex* value) {
    int32 n = 0;
    if (value) Services().getSize(value, &n);
    return n;
}

int64 TLBuffering::Held(int64 size) {
    // The value object, its block and the list node, each one allocation.
    return int64(sizeof(CZPFlex)) + int64(sizeof(Node)) + 3 * kAllocationCost + (size < 0 ? 0 : size);
}

void TLBuffering::Append(CZPFlex* value) {
    if (!value) return;
    Node* n = new Node{value, mTail, nullptr};
    (mTail ? mTail->next : mHead) = n;
    mTail = n;
    mListCount++;
}

CZPFlex* TLBuffering::PopFront() {
    Node* n = mHead;
    if (!n) return nullptr;
    mHead = n->next;
    (mHead ? mHead->prev : mTail) = nullptr;
    mListCount--;
    CZPFlex* v = n->value;
    delete n;
    return v;
}

void TLBuffering::FreeAll() {
    while (CZPFlex* v = PopFront())
        Services().destroy(v);
}

void TLBuffering::Reset(int32 full) {
    if (full) {
        mHasData = 0;
        CZPFlex* v = nullptr;
        Services().create(&v);
        Append(v);
    }
    while (mListCount > 1)
        Services().destroy(PopFront());
    if (mListCount != 1) {
        Warn(__LINE__, "Tessline buffer inconsistency\n");
        CZPFlex* v = nullptr;
        Services().create(&v);
        Append(v); // invariant 1
    }
    mPackets = 1;
    mBytes = SizeOf(mHead ? mHead->value : nullptr);
    mHeld = Held(mBytes);
}

void TLBuffering::SetOptions(int32 maxBytes, int32 maxPackets, int32 diag) {
    mMaxBytes = maxBytes;
    mMaxPackets = maxPackets;
    mDiag = diag;
    Reset(0);
}

KQResult TLBuffering::Enqueue(CZPFlex* value) {
    if (!value) return kE_POINTER;
    if (!mHasData) {
        if (mPackets != 1) Warn(__LINE__, "Tessline buffering inconsistency\n");
        FreeAll();
        mPackets = 0;
        mBytes = 0;
        mHeld = 0;
    }
    const int64 s = SizeOf(value);
    while (mHead && (int64(mPackets) + 1 > mMaxPackets || mHeld + Held(s) > mMaxBytes)) {
        CZPFlex* old = PopFront();
        const int64 oldSize = SizeOf(old);
        mPackets--;
        mBytes -= oldSize;
        mHeld -= Held(oldSize);
        Services().destroy(old);
    }
    CZPFlex* copy = nullptr;
    const KQResult hr = Services().copy(value, &copy);
    if (KQFailed(hr) || !copy) {
        // Keep invariant 1 even when the copy failed.
        if (!mHead) Reset(1);
        return KQFailed(hr) ? hr : kE_OUTOFMEMORY;
    }
    Append(copy);
    mPackets++;
    mBytes += s;
    mHeld += Held(s);
    mHasData = 1;
    return kS_OK;
}

KQResult TLBuffering::Dequeue(CZPFlex* out) {
    if (!mHead) {
        Warn(__LINE__, "Dequeue: Tessline buffer is empty\n");
        return kS_OK; // the out value stays as it was
    }
    CZPFlex* v = mHead->value;
    const bool unlinked = mPackets >= 2;
    if (unlinked) {
        PopFront();
        const int64 size = SizeOf(v);
        mPackets--;
        mBytes -= size;
        mHeld -= Held(size);
    } else {
        mHasData = 0;
    }
    if (mDiag) {
        CZPFlex* p = new CZPFlex(0);
        CZPFlex* b = new CZPFlex(0);
        p->SetDouble(GetPacketUtilization());
        b->SetDouble(GetByteUtilization());
        Services().setAttribute(v, "Utilization (Packets)", p);
        Services().setAttribute(v, "Utilization (Bytes)", b);
        p->Release();
        b->Release();
    }
    KQResult hr = kS_OK;
    if (out) hr = out->CopyFrom(v);
    if (unlinked) Services().destroy(v);
    return KQFailed(hr) ? hr : kS_OK;
}

double TLBuffering::GetByteUtilization() const {
    return mMaxBytes ? double(mBytes) / double(mMaxBytes) : 0.0;
}

double TLBuffering::GetPacketUtilization() const {
    return mMaxPackets ? double(mPackets) / double(mMaxPackets) : 0.0;
}

TLBuffering* KQTLNewBuffering() {
    KQTLBindFlexServices();
    return new TLBuffering();
}

// ---- The option reader ----

int32 KQTLReadBufferOptions(const char* url, KQTLBufferOptions* options, std::string* rest, int32* noblock) {
    *options = KQTLBufferOptions{};
    rest->clear();
    const std::string text = url ? url : "";
    if (text.empty()) return 0;
    const size_t q = text.find('?');
    *rest = text.substr(0, q);
    if (q == std::string::npos) return 0;
    int32 given = 0;
    bool first = true;
    size_t at = q + 1;
    for (;;) {
        const size_t amp = text.find('&', at);
        const std::string token = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        const size_t eq = token.find('=');
        const std::string name = token.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
        if (SameNoCase(name, "maxbytes") || SameNoCase(name, "maxpackets")) {
            const int32 n = CKQStr(value.c_str()).ToLong();
            if (n > 0) (SameNoCase(name, "maxbytes") ? options->maxBytes : options->maxPackets) = n;
            given = 1;
        } else if (SameNoCase(name, "diag")) {
            if (value == "true") options->diag = 1;
        } else if (SameNoCase(name, "noblock")) {
            if (noblock) *noblock = value == "true" ? 1 : 0;
        } else {
            *rest += first ? "?" : "&";
            *rest += token;
            first = false;
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return given;
}
