// The first stage of an ads manager's admission of a QUILLON_CONNECT: the
// request's fields read with every length checked against the datagram's
// end, the product checked against the accepted names, the free memory
// checked and the protocol version chosen.
//
// Request layout (all numbers little-endian):
//   0      command (1)
//   1      flags: 0x40 = extended form
//   2-3    attempt number
//   4-7    client socket id
//   8-11   client channel id
//   12     new-channel mark
//   13-14  count n of 16-byte items, skipped
//   15+16n extended form only: packed ad name, packed service, the version
//          list (uint16 count m, m uint16 versions), then optionally the
//          packed product name
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "quillon/adsmap.h"
#include "quillon/qnbase.h"

// Free memory under which no connection is admitted.
constexpr uint32_t kQnAdmitMinMemory = 250000;
// The product a request without one names.
inline constexpr char16_t kQnDefaultProduct[] = u"KQ";
// The shortest QUILLON_CONNECTED: plain 12 bytes, extended 14.
constexpr uint32_t kQuillonConnectedSize = 12;
constexpr uint32_t kQuillonConnectedExtendedSize = 14;

// Accepted product names, compared without regard to letter case.
using QnProductSet = std::set<std::u16string, AdKeyLess>;

struct QnConnectRequest {
    bool extended = false;
    uint16_t attempt = 0;
    uint32_t clientSocketId = 0;
    uint32_t clientChannelId = 0;
    uint8_t newChannel = 0;
    std::u16string key;     // MakeAdKey(name, service); empty in the plain form
    std::u16string product; // "KQ" when the request names none
    uint16_t version = 0;   // the chosen protocol version
};

// The server's versions, ascending.
const uint16_t* QnServerVersions(uint32_t* count);

// The highest version found both in the client's list (count uint16 values
// at list, little-endian, in any order) and in the server's table; 0 when
// they share none.
uint16_t QnNegotiateVersion(const uint8_t* list, uint32_t count);

// Reads and admits a QUILLON_CONNECT of length bytes: 0 and *out filled, or
// the code to refuse it with:
//   0x8ABC0001  the request ends inside its own fields (fixed part, items,
//               name, service, version list or product), or the client's
//               versions and the server's share none
//   E_FAIL      a malformed name, service or product, an empty product, a
//               product not among accepted (when accepted is not empty)
//   E_OUTOFMEMORY  free memory (QnAvailableMemory) below 250,000 bytes
// Nothing past bytes + length is read.
int32_t QnAdmitConnect(const uint8_t* bytes, uint32_t length, const QnProductSet& accepted, QnConnectRequest* out);

// Rewrites an admitted request in place into its QUILLON_CONNECTED: byte 0 =
// 2, bytes 1-3 kept (0x40 set in the extended form), the server socket id at
// 4, the server channel id at 8 and, extended, the version at 12. The request
// must hold at least 15 bytes. Returns the reply's size (12 or 14).
uint32_t QnWriteConnectedReply(uint8_t* request, const QnConnectRequest& admitted, uint32_t socketId,
                               uint32_t channelId);
