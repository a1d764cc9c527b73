// The RT proxy channel's wire form as the tests build and check it, written
// from the window layout alone: it shares no code with the engine's channel
// (qxsource/rtproxychannel) or the host side's (hostproxy/channel), so that
// neither can share a mistake with its tests. The CRC is computed bit by bit,
// independently of both channels' tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxpeer {

using Bytes = std::vector<uint8_t>;

// Window layout.
constexpr uint32_t kWin = 0x8000;
constexpr uint32_t kServerFlag = 1184, kClientFlag = 1188, kOwnerA = 1192, kOwnerB = 1196;
constexpr uint32_t kRing = 15248;
constexpr uint32_t kRingA = 1248, kRingB = 1248 + kRing;

// CRC-32 of the channel (polynomial 0x51585254, most significant bit first,
// inverted at both ends), one bit at a time.
inline uint32_t BitCrc(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= uint32_t(p[i]) << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x51585254u : c << 1;
    }
    return ~c;
}
inline uint32_t BitCrc(const Bytes& b) {
    return BitCrc(b.data(), b.size());
}

inline Bytes LE(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline uint32_t FromLE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One framed message being built: each piece is data, zero padding to 4 and
// the CRC of the data.
class Message {
public:
    Message& Piece(const Bytes& data) {
        if (data.empty()) return *this;
        mStream.insert(mStream.end(), data.begin(), data.end());
        mStream.resize((mStream.size() + 3) & ~size_t(3), 0);
        Bytes crc = LE(BitCrc(data));
        mStream.insert(mStream.end(), crc.begin(), crc.end());
        return *this;
    }
    Message& Word(uint32_t v) { return Piece(LE(v)); }
    Message& Text(const std::string& s) {
        Word(uint32_t(s.size()));
        return Piece(Bytes(s.begin(), s.end()));
    }
    // A request record whose payload is the given pieces.
    Message& Record(uint32_t type, uint32_t id, const std::vector<Bytes>& payload, uint32_t trailId,
                    uint32_t trailType) {
        uint32_t length = 0;
        for (const Bytes& p : payload)
            length += uint32_t(p.size());
        Word(type).Word(id).Word(length);
        for (const Bytes& p : payload)
            Piece(p);
        return Word(trailId).Word(trailType);
    }
    Message& Record(uint32_t type, uint32_t id, const std::vector<Bytes>& payload) {
        return Record(type, id, payload, id, type);
    }
    Bytes& Stream() { return mStream; }
    const Bytes& Stream() const { return mStream; }

private:
    Bytes mStream;
};

} // namespace qxpeer
