// Records the engine and the host side exchange over the channel: request
// layouts by type, parsed requests, replies to be written, and the
// socket-table replay that ends every negotiation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostproxy {

class ServerChannel;

constexpr uint32_t kProtocolMajor = 2;
constexpr uint32_t kProtocolMinor = 2;
// A reply whose type carries this bit has no payload: the engine's call keeps
// its initial result and error (−1 or null, 10050).
constexpr uint32_t kNoPayloadBit = 0x80000000u;
// At most this many records in one request batch.
constexpr uint32_t kMaxRequestsPerBatch = 10;
// Pieces longer than this (by default) are consumed from the ring but not
// kept; the request is then answered without payload.
constexpr uint32_t kMaxKeptPiece = 16u << 20;

// Request types: (group << 16) | function.
enum RequestType : uint32_t {
    kReqAccept = 0x10002,
    kReqBind = 0x10004,
    kReqCloseSocket = 0x10006,
    kReqConnect = 0x10008,
    kReqGetHostByAddr = 0x1000a,
    kReqGetHostByName = 0x1000c,
    kReqGetHostName = 0x1000e,
    kReqGetSockName = 0x10010,
    kReqGetSockOpt = 0x10012,
    kReqIoctlSocket = 0x10014,
    kReqListen = 0x1001a,
    kReqRecv = 0x1001c,
    kReqRecvFrom = 0x1001e,
    kReqSend = 0x10022,
    kReqSendTo = 0x10024,
    kReqSetSockOpt = 0x10026,
    kReqShutdown = 0x10028,
    kReqSocket = 0x1002a,
    kReqWSACleanup = 0x1002c,
    kReqWSAStartup = 0x1002e,
    kReqGetPeerName = 0x1003a,
    kReqGetServByName = 0x1003c,
    kReqGetServByPort = 0x1003e,
    kReqGetProtoByName = 0x10040,
    kReqGetProtoByNumber = 0x10042,
    kReqPrefetchConfig = 0x20008,
    kReqDaqConfig = 0x20009,
    kReqPrintString = 0x2000c,
    kReqFOpen = 0x20014,
    kReqFClose = 0x20018,
    kReqFReadLine = 0x20020,
    kReqFSeek = 0x20028,
    kReqFTell = 0x2002c,
    kReqFEof = 0x20030,
    kReqUnlink = 0x20034,
    kReqFRead = 0x20036,
};

// How one framed field of a request is laid out.
enum class FieldKind : uint8_t {
    kWord,    // 4 bytes
    kHalf,    // 2 bytes
    kAddress, // 16 bytes (a socket address)
    kString,  // length word, then that many bytes as one piece (absent when <= 0)
    kBytesOf, // one piece whose length is the value of an earlier word field (absent when <= 0)
};

struct FieldSpec {
    FieldKind kind;
    uint8_t lengthField; // kBytesOf: index of the word field giving the length
};

struct RequestLayout {
    uint32_t type;
    const char* name;
    uint8_t count;
    FieldSpec fields[6];
};

// The layout of a request type, null for a type the channel does not know.
const RequestLayout* FindRequestLayout(uint32_t type);

struct RequestField {
    uint32_t word = 0;          // word, half, or the length of a string / byte piece
    std::vector<uint8_t> bytes; // address, string and byte pieces
    bool dropped = false;       // too long to keep: consumed, not kept
};

struct Request {
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t length = 0; // the record's payload length word
    std::vector<RequestField> fields;

    bool Oversized() const;
    uint32_t Word(size_t i) const { return i < fields.size() ? fields[i].word : 0; }
    int32_t Int(size_t i) const { return int32_t(Word(i)); }
    const std::vector<uint8_t>& Bytes(size_t i) const;
    std::string Text(size_t i) const;
};

// Reads one request record's payload by its layout; pieces longer than
// maxPiece are consumed without being kept. Leaves a non-zero status on a
// channel failure.
void ReadRequestPayload(ServerChannel& ch, int32_t& status, const RequestLayout& layout, Request& req,
                        uint32_t maxPiece = kMaxKeptPiece);

// One part of a reply's payload: size bytes on the wire, the stored bytes
// first and zeros after them (zeros are never stored). chunk 0: one framed
// piece; otherwise framed pieces of chunk bytes, the last one shorter.
struct ReplyPiece {
    std::vector<uint8_t> bytes; // the stored bytes, unless they are in word
    uint32_t size = 0;
    uint32_t chunk = 0;
    // A piece of at most 4 stored bytes (the words and halves that make up
    // most replies) keeps them here, without a heap block of their own.
    uint8_t word[4] = {};
    uint8_t wordBytes = 0;
    const uint8_t* Data() const { return wordBytes ? word : bytes.data(); }
    uint32_t Stored() const { return wordBytes ? wordBytes : uint32_t(bytes.size()); }
};

// A reply's pieces in order, where the reply keeps them.
class ReplyPieces {
public:
    ReplyPieces(const ReplyPiece* first, size_t count) : mFirst(first), mCount(count) {}
    const ReplyPiece* begin() const { return mFirst; }
    const ReplyPiece* end() const { return mFirst + mCount; }
    size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    const ReplyPiece& operator[](size_t i) const { return mFirst[i]; }
    const ReplyPiece& at(size_t i) const;

private:
    const ReplyPiece* mFirst;
    size_t mCount;
};

// A reply's payload: the framed pieces in order.
class Reply {
public:
    // A reply without payload (the type goes out with kNoPayloadBit).
    static Reply NoPayload();

    Reply& Word(uint32_t v);
    Reply& Half(uint16_t v);
    Reply& Bytes(const void* p, size_t n); // a null p writes n zeros (and stores none)
    Reply& Text(const std::string& s);     // length word, then the bytes (absent when empty)
    // size bytes in framed pieces of chunk bytes: data, then zeros (data
    // longer than size is cut).
    Reply& Chunked(std::vector<uint8_t> data, uint32_t size, uint32_t chunk);

    bool HasPayload() const { return mPayload; }
    ReplyPieces Pieces() const {
        return mMany.empty() ? ReplyPieces(mFew, mFewCount) : ReplyPieces(mMany.data(), mMany.size());
    }
    // Heap bytes the reply holds (what keeping it costs).
    size_t Footprint() const;
    // Whether the piece list is a heap block of its own.
    bool PiecesOnHeap() const { return mMany.capacity() > 0; }

private:
    void Add(ReplyPiece&& piece);

    // Most replies are a few words: their pieces stay in the reply itself
    // (one allocation with it); a longer list moves to mMany whole.
    static constexpr size_t kFewPieces = 4;
    bool mPayload = true;
    uint8_t mFewCount = 0;
    ReplyPiece mFew[kFewPieces];
    std::vector<ReplyPiece> mMany;
};

void WriteReplyRecord(ServerChannel& ch, int32_t& status, uint32_t type, uint32_t id, const Reply& reply);

// One socket's creation record from the replay.
struct ReplayOption {
    int32_t level = 0;
    int32_t name = 0;
    std::vector<uint8_t> data;
};
struct ReplayIoctl {
    int32_t command = 0;
    uint32_t value = 0;
};
struct ReplaySocket {
    int32_t number = 0;
    int32_t family = 0;
    int32_t type = 0;
    int32_t protocol = 0;
    std::vector<ReplayOption> options;
    std::vector<ReplayIoctl> ioctls;
    bool bound = false;
    uint8_t address[16] = {};
    bool listening = false;
    int32_t backlog = 0;
    // The engine's connect of the socket is on its way (its number came
    // with kReplayConnecting): whatever we hold under the number stays, an
    // unconnected socket as the record says; made from the record only when
    // we hold nothing there.
    bool connecting = false;
};
// The mark a replayed socket number carries while the engine's connect of it
// is unanswered.
constexpr uint32_t kReplayConnecting = 0x40000000u;
struct Replay {
    int32_t startupCount = 0;
    std::vector<ReplaySocket> sockets;
};

// Limits on what a replay may carry; more is a protocol error.
constexpr uint32_t kMaxSockets = 256;
constexpr uint32_t kMaxReplayOptions = 64;
constexpr uint32_t kMaxReplayIoctls = 64;
constexpr uint32_t kMaxReplayOptionData = 4096;

// Reads the replay (inside a begin/end read). A malformed replay (socket
// numbers not ascending or >= 256, counts or lengths beyond the limits, no
// end mark within 256 entries) sets kStatusReset.
void ReadReplay(ServerChannel& ch, int32_t& status, Replay& out);

} // namespace hostproxy
