// Request layouts, request parsing, reply records and the socket-table
// replay. Pure functions over a ServerChannel; no state, no locks. Every
// length and count that comes from the engine is checked before use: pieces
// beyond the kept limit are consumed without being stored, replay counts and
// lengths beyond their limits end the connection (status 2).
#include "hostproxy/messages.h"

#include <algorithm>

#include <cstring>
#include <stdexcept>

#include "hostproxy/channel.h"
#include "hostproxy/trace.h"

namespace hostproxy {

namespace {

// Shorthand for the rows of kLayouts. The 0 is only a filler: the length index is read for
// kBytesOf fields alone.
constexpr FieldSpec W{FieldKind::kWord, 0};
constexpr FieldSpec H{FieldKind::kHalf, 0};
constexpr FieldSpec A{FieldKind::kAddress, 0};
constexpr FieldSpec S{FieldKind::kString, 0};
// The argument is the index of a field in the same row, and it must be smaller than the piece's
// own index because fields are parsed left to right. In "send", B(2) sits at index 3 and takes its
// length from the third word.
constexpr FieldSpec B(uint8_t lengthField) {
    return FieldSpec{FieldKind::kBytesOf, lengthField};
}

// The request fields of every call, in the order the engine writes them.
constexpr RequestLayout kLayouts[] = {
    {kReqAccept, "accept", 1, {W}},
    {kReqBind, "bind", 3, {W, A, W}},
    {kReqCloseSocket, "closesocket", 1, {W}},
    {kReqConnect, "connect", 3, {W, A, W}},
    {kReqGetHostByAddr, "gethostbyaddr", 3, {W, B(0), W}},
    {kReqGetHostByName, "gethostbyname", 1, {S}},
    {kReqGetHostName, "gethostname", 1, {W}},
    {kReqGetSockName, "getsockname", 2, {W, W}},
    {kReqGetSockOpt, "getsockopt", 4, {W, W, W, W}},
    {kReqIoctlSocket, "ioctlsocket", 3, {W, W, W}},
    {kReqListen, "listen", 2, {W, W}},
    {kReqRecv, "recv", 3, {W, W, W}},
    {kReqRecvFrom, "recvfrom", 4, {W, W, W, W}},
    {kReqSend, "send", 4, {W, W, W, B(2)}},
    {kReqSendTo, "sendto", 6, {W, W, W, B(2), A, W}},
    {kReqSetSockOpt, "setsockopt", 5, {W, W, W, W, B(3)}},
    {kReqShutdown, "shutdown", 2, {W, W}},
    {kReqSocket, "socket", 3, {W, W, W}},
    {kReqWSACleanup, "WSACleanup", 0, {}},
    {kReqWSAStartup, "WSAStartup", 1, {H}},
    {kReqGetPeerName, "getpeername", 2, {W, W}},
    {kReqGetServByName, "getservbyname", 2, {S, S}},
    {kReqGetServByPort, "getservbyport", 2, {W, S}},
    {kReqGetProtoByName, "getprotobyname", 1, {S}},
    {kReqGetProtoByNumber, "getprotobynumber", 1, {W}},
    {kReqPrefetchConfig, "proxy_request_prefetchconfig", 1, {W}},
    {kReqDaqConfig, "proxy_request_kqdaqconfig", 1, {W}},
    {kReqPrintString, "proxy_printstring", 1, {S}},
    {kReqFOpen, "proxy_fopen", 2, {S, S}},
    {kReqFClose, "proxy_fclose", 1, {W}},
    {kReqFReadLine, "proxy_freadline", 2, {W, W}},
    {kReqFSeek, "proxy_fseek", 3, {W, W, W}},
    {kReqFTell, "proxy_ftell", 1, {W}},
    {kReqFEof, "proxy_feof", 1, {W}},
    {kReqUnlink, "proxy_unlink", 1, {S}},
    {kReqFRead, "proxy_fread", 4, {W, W, W, W}},
};

// Reads one piece of n bytes (n taken from the wire) into field.bytes, or
// consumes it unkept when it is too long to hold.
void ReadPiece(ServerChannel& ch, int32_t& status, RequestField& field, uint32_t n, uint32_t maxPiece) {
    // A piece of exactly maxPiece bytes is still kept. A longer one must be read off all the same,
    // or the next field would start in the middle of it.
    if (n > maxPiece) {
        field.dropped = true;
        ch.ReadFramed(status, nullptr, n);
        return;
    }
    ch.ReadFramedInto(status, field.bytes, n);
}

// Request::Bytes returns a reference, so its empty answer needs an object that outlives the call.
const std::vector<uint8_t> kNoBytes;

} // namespace

const RequestLayout* FindRequestLayout(uint32_t type) {
    for (const RequestLayout& l : kLayouts)
        if (l.type == type) return &l;
    return nullptr;
}

// Tells a dropped piece from one that was empty on the wire: both have no bytes, but only the
// first sets the flag. The field's word still holds the announced length.
bool Request::Oversized() const {
    for (const RequestField& f : fields)
        if (f.dropped) return true;
    return false;
}

// An index past the last field gives an empty vector. The reference points into the request, so it
// ends when fields is reassigned, as ReadRequestPayload does.
const std::vector<uint8_t>& Request::Bytes(size_t i) const {
    return i < fields.size() ? fields[i].bytes : kNoBytes;
}

// Copies by length, so zero bytes inside the string survive. A dropped string comes back empty;
// Oversized tells the difference.
std::string Request::Text(size_t i) const {
    const std::vector<uint8_t>& b = Bytes(i);
    return std::string(b.begin(), b.end());
}

void ReadRequestPayload(ServerChannel& ch, int32_t& status, const RequestLayout& layout, Request& req,
                        uint32_t maxPiece) {
    // Replaces whatever an earlier parse left in req. If the channel fails midway, the fields not
    // yet reached stay zero and empty.
    req.fields.assign(layout.count, RequestField{});
    for (uint8_t i = 0; i < layout.count && status == kStatusOk; ++i) {
        RequestField& f = req.fields[i];
        const FieldSpec& fspec = layout.fields[i];
        switch (fspec.kind) {
        case FieldKind::kWord:
            f.word = ch.ReadWord(status);
            break;
        case FieldKind::kHalf: {
            uint8_t h[2] = {};
            ch.ReadFramed(status, h, 2);
            // Low byte first: the bytes 02 01 give 0x0102.
            f.word = uint32_t(h[0]) | uint32_t(h[1]) << 8;
            break;
        }
        case FieldKind::kAddress:
            f.bytes.resize(16);
            ch.ReadFramed(status, f.bytes.data(), 16);
            break;
        case FieldKind::kString: {
            f.word = ch.ReadWord(status);
            // The length is taken as signed, so 0xFFFFFFFF is -1 and no piece is read for it,
            // rather than one of 4 GB.
            int32_t n = int32_t(f.word);
            if (status == kStatusOk && n > 0) ReadPiece(ch, status, f, uint32_t(n), maxPiece);
            break;
        }
        case FieldKind::kBytesOf: {
            // The length field always comes earlier in the same record.
            int32_t n = int32_t(req.fields[fspec.lengthField].word);
            // The length is repeated here so that the field describes itself even when its piece
            // is absent or dropped. The loop condition guarantees that the earlier word was read
            // without failure.
            f.word = uint32_t(n);
            if (n > 0) ReadPiece(ch, status, f, uint32_t(n), maxPiece);
            break;
        }
        }
    }
}

// Pieces added to such a reply would never go out, since WriteReplyRecord skips them all.
Reply Reply::NoPayload() {
    Reply r;
    r.mPayload = false;
    return r;
}

Reply& Reply::Word(uint32_t v) {
    uint8_t w[4];
    PutLE32(w, v);
    return Bytes(w, 4);
}

Reply& Reply::Half(uint16_t v) {
    uint8_t h[2] = {uint8_t(v), uint8_t(v >> 8)};
    return Bytes(h, 2);
}

// The checked counterpart of operator[], which does not test the index.
const ReplyPiece& ReplyPieces::at(size_t i) const {
    if (i >= mCount) throw std::out_of_range("reply piece");
    return mFirst[i];
}

// Keeps all pieces in one list at a time, because Pieces() shows either mFew or mMany, never both.
// A view taken earlier must not be used after an Add, which may move the pieces.
void Reply::Add(ReplyPiece&& piece) {
    if (mMany.empty() && mFewCount < kFewPieces) {
        mFew[mFewCount++] = std::move(piece);
        return;
    }
    // Reached with mMany still empty only by the fifth piece: the four inline ones move over
    // first, which keeps the order, and mMany ends with five.
    if (mMany.empty()) {
        mMany.reserve(2 * kFewPieces);
        for (uint8_t i = 0; i < mFewCount; ++i)
            mMany.push_back(std::move(mFew[i]));
        mFewCount = 0;
    }
    mMany.push_back(std::move(piece));
}

// Up to 4 bytes go into the piece itself, more into its vector. With a null p only size is set, so
// nothing is stored and the writer fills with zeros.
Reply& Reply::Bytes(const void* p, size_t n) {
    ReplyPiece piece;
    piece.size = uint32_t(n);
    if (p && n && n <= sizeof(piece.word)) {
        std::memcpy(piece.word, p, n);
        piece.wordBytes = uint8_t(n);
    } else if (p && n) {
        piece.bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    }
    Add(std::move(piece));
    return *this;
}

Reply& Reply::Text(const std::string& s) {
    Word(uint32_t(s.size()));
    if (!s.empty()) Bytes(s.data(), s.size());
    return *this;
}

Reply& Reply::Chunked(std::vector<uint8_t> data, uint32_t size, uint32_t chunk) {
    if (data.size() > size) data.resize(size);
    // Footprint counts capacity, and cutting a vector does not reduce it, so the spare room is
    // given back here.
    data.shrink_to_fit();
    ReplyPiece piece;
    piece.bytes = std::move(data);
    piece.size = size;
    piece.chunk = chunk;
    Add(std::move(piece));
    return *this;
}

// Counts capacities rather than sizes, as that is what the heap holds. Pieces kept inline add only
// their own vectors.
size_t Reply::Footprint() const {
    size_t n = mMany.capacity() * sizeof(ReplyPiece);
    for (const ReplyPiece& p : Pieces())
        n += p.bytes.capacity();
    return n;
}

void WriteReplyRecord(ServerChannel& ch, int32_t& status, uint32_t type, uint32_t id, const Reply& reply) {
    // The bit follows the reply alone, whatever the caller's type carried.
    uint32_t wireType = reply.HasPayload() ? (type & ~kNoPayloadBit) : (type | kNoPayloadBit);
    ch.WriteWord(status, wireType);
    ch.WriteWord(status, id);
    if (reply.HasPayload())
        for (const ReplyPiece& piece : reply.Pieces()) {
            const uint32_t stored = piece.Stored();
            // An unchunked piece is written in one step of its whole size. The minimum of 1 keeps
            // the step from being zero; an empty piece writes nothing.
            const uint32_t step = piece.chunk ? piece.chunk : std::max<uint32_t>(piece.size, 1);
            for (uint32_t off = 0; off < piece.size && status == kStatusOk; off += step) {
                uint32_t len = std::min(step, piece.size - off);
                // With size 10, chunk 4 and 5 stored bytes, the frames are 4 stored, then 1 stored
                // and 3 zeros, then 2 zeros.
                uint32_t have = off < stored ? std::min(len, stored - off) : 0;
                ch.WriteFramed(status, have ? piece.Data() + off : nullptr, have, len - have);
            }
        }
    // The trailer repeats the header in reverse order, id before type.
    ch.WriteWord(status, id);
    ch.WriteWord(status, wireType);
}

void ReadReplay(ServerChannel& ch, int32_t& status, Replay& out) {
    out = Replay{};
    out.startupCount = int32_t(ch.ReadWord(status));
    // Starts below zero so that socket number 0 is accepted first.
    int32_t last = -1;
    for (uint32_t entries = 0; status == kStatusOk; ++entries) {
        const uint32_t word = ch.ReadWord(status);
        if (status != kStatusOk) return;
        // Must come before the bits are taken apart: the end mark also has kReplayConnecting set.
        if (word == 0xFFFFFFFFu) return; // end mark
        const bool connecting = (word & kReplayConnecting) != 0;
        // 0x40000005 is socket 5 with its connect under way. A word with the top bit set turns
        // negative here and fails the order test below.
        const int32_t number = int32_t(word & ~kReplayConnecting);
        // Strictly ascending numbers also rule out duplicates. After 256 entries only the end mark
        // is accepted.
        if (entries >= kMaxSockets || number <= last || number >= int32_t(kMaxSockets)) {
            Trace(0, "replay: bad socket number %d after %d\n", number, last);
            status = kStatusReset;
            return;
        }
        last = number;
        ReplaySocket s;
        s.number = number;
        s.connecting = connecting;
        s.family = int32_t(ch.ReadWord(status));
        s.type = int32_t(ch.ReadWord(status));
        s.protocol = int32_t(ch.ReadWord(status));
        uint32_t options = ch.ReadWord(status);
        if (status == kStatusOk && options > kMaxReplayOptions) {
            Trace(0, "replay: socket %d has %u options\n", number, options);
            status = kStatusReset;
            return;
        }
        for (uint32_t i = 0; i < options && status == kStatusOk; ++i) {
            ReplayOption o;
            o.level = int32_t(ch.ReadWord(status));
            o.name = int32_t(ch.ReadWord(status));
            int32_t length = int32_t(ch.ReadWord(status));
            // The sign is tested first, since the cast would turn a negative length into a huge
            // one.
            if (status == kStatusOk && (length < 0 || uint32_t(length) > kMaxReplayOptionData)) {
                Trace(0, "replay: socket %d option length %d\n", number, length);
                status = kStatusReset;
                return;
            }
            if (length > 0) {
                o.data.resize(size_t(length));
                ch.ReadFramed(status, o.data.data(), uint32_t(length));
            }
            s.options.push_back(std::move(o));
        }
        uint32_t ioctls = ch.ReadWord(status);
        if (status == kStatusOk && ioctls > kMaxReplayIoctls) {
            Trace(0, "replay: socket %d has %u ioctls\n", number, ioctls);
            status = kStatusReset;
            return;
        }
        for (uint32_t i = 0; i < ioctls && status == kStatusOk; ++i) {
            ReplayIoctl c;
            c.command = int32_t(ch.ReadWord(status));
            c.value = ch.ReadWord(status);
            s.ioctls.push_back(c);
        }
        // The address follows only when this flag is non-zero, and the backlog likewise only after
        // a non-zero listening flag. Reading either without its flag would shift everything after
        // it.
        s.bound = ch.ReadWord(status) != 0;
        if (s.bound) ch.ReadFramed(status, s.address, 16);
        s.listening = ch.ReadWord(status) != 0;
        if (s.listening) s.backlog = int32_t(ch.ReadWord(status));
        // A socket is added only once its whole record has been read. After a failure, out may
        // still hold the sockets before it, so status must be checked before using them.
        if (status == kStatusOk) out.sockets.push_back(std::move(s));
    }
}

} // namespace hostproxy
