// The client-side packet queue of the publishing client: the values that
// arrive on a connection, kept so that a slow reader loses none of them up
// to a limit in packets and in bytes; beyond it the oldest are dropped.
//
//     TLBuffering* q = KQTLNewBuffering();
//     q->SetOptions(1 << 20, 100, 0);
//     q->Enqueue(v);            // a copy
//     q->Dequeue(out);          // the oldest; the last one stays retained
//     delete q;
//
// The queue has no lock: its owner serialises the calls (the connection
// under the publishing lock). Values are reached only through the flex
// value services, bound to the client's exports.
//
// The byte limit bounds the memory the queue holds: each value counts its
// flattened size plus what holding it costs besides (its value object, its
// list node and their allocations), so many small values cannot take
// several times the limit. GetBytes and the byte utilisation report the
// flattened sizes alone.
#pragma once

#include <cstdint>
#include <string>

#include "commlibs/kqcom/flexdata/flexdata.h"

// The five flex value services the queue uses.
struct KQTLFlexServices {
    KQResult (*create)(CZPFlex** out);
    KQResult (*copy)(CZPFlex* source, CZPFlex** out);
    KQResult (*destroy)(CZPFlex* value);
    KQResult (*getSize)(CZPFlex* value, int32* out);
    KQResult (*setAttribute)(CZPFlex* value, const char* name, CZPFlex* attribute);
};
// Binds the services to the client's exports (idempotent), or to another
// table with static storage (a check that needs sizes no test can allocate).
void KQTLBindFlexServices(const KQTLFlexServices* services = nullptr);

class TLBuffering {
public:
    static constexpr int32 kDefaultMaxBytes = 104857600;
    static constexpr int32 kDefaultMaxPackets = 1;

    TLBuffering();
    virtual void Reset(int32 full);
    virtual void SetOptions(int32 maxBytes, int32 maxPackets, int32 diag);
    virtual KQResult Enqueue(CZPFlex* value);
    virtual KQResult Dequeue(CZPFlex* out);
    virtual int32 HasData() const { return mHasData; }
    virtual int32 GetMaxBytes() const { return mMaxBytes; }
    virtual int32 GetMaxPackets() const { return mMaxPackets; }
    virtual int32 GetDiag() const { return mDiag; }
    virtual double GetByteUtilization() const;
    virtual double GetPacketUtilization() const;
    // The byte sum is 64 bits wide: a limit may be near 2 GiB and one more
    // value must not wrap it.
    virtual int64 GetBytes() const { return mBytes; }
    virtual int32 GetPackets() const { return mPackets; }
    virtual ~TLBuffering();

    TLBuffering(const TLBuffering&) = delete;
    TLBuffering& operator=(const TLBuffering&) = delete;

private:
    struct Node {
        CZPFlex* value;
        Node* prev;
        Node* next;
    };
    void Append(CZPFlex* value);
    CZPFlex* PopFront();
    void FreeAll();
    static int32 SizeOf(CZPFlex* value);
    // The memory a held value of a flattened size takes.
    static int64 Held(int64 size);

    int32 mMaxBytes = kDefaultMaxBytes;
    int32 mMaxPackets = kDefaultMaxPackets;
    int32 mPackets = 0;
    int64 mBytes = 0;
    int64 mHeld = 0;       // the memory the values take, against the byte limit
    Node* mHead = nullptr; // oldest
    Node* mTail = nullptr;
    int32 mListCount = 0;
    int32 mHasData = 0;
    int32 mDiag = 0;
};

// A new queue for a diagram refnum (binds the services on the first call).
TLBuffering* KQTLNewBuffering();

// The queue options of a URL: "maxbytes", "maxpackets", "diag", "noblock"
// are read and removed from the query, the other tokens kept in order.
// 1 when "maxbytes" or "maxpackets" was given, else 0.
struct KQTLBufferOptions {
    int32 maxBytes = TLBuffering::kDefaultMaxBytes;
    int32 maxPackets = TLBuffering::kDefaultMaxPackets;
    int32 diag = 0;
};
int32 KQTLReadBufferOptions(const char* url, KQTLBufferOptions* options, std::string* rest, int32* noblock);
