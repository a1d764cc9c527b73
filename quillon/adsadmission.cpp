// Admission of connection requests by an ads manager.

#include "quillon/adsadmission.h"

#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/qnsocket.h"
#include "quillon/qnsystem.h"
#include "quillon/realsocket.h"

namespace {

// Turns the raw bytes of a connection request into a checked QnConnectRequest and later writes the
// positive reply. QnAdmitConnect reads the fixed fields, steps over the items and, for the
// extended form, walks one cursor through name, service, versions and product, with ReadText
// moving it past a text. The reply writer relies on the extended flag and version settled there,
// so admission has to come first. Nothing is kept between calls; this constant table is the sole
// shared data, and 0 cannot be listed in it because 0 means no common version.
const uint16_t kServerVersions[] = {kQuillonVersionBase, 0x0101};

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    // The casts come before the shifts: a plain uint8_t would be promoted to int, and a top byte
    // of 0x80 or more shifted by 24 would not fit in it.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// One packed text at *cursor as wide text (empty for length 0): 0 and the
// cursor moved; kQnErrMalformed when it would run past end; E_FAIL when its
// header is invalid or it has no wide form.
int32_t ReadText(const uint8_t** cursor, const uint8_t* end, std::u16string* out) {
    const uint8_t* p = *cursor;
    if (p >= end) return kQnErrMalformed;
    if (!PackedIsValid(p)) return kQnEFail;
    const uint32_t header = PackedHeaderSize(p);
    if (header == 0) return kQnEFail;
    if (uint32_t(end - p) < header) return kQnErrMalformed;
    const uint32_t total = PackedTotalSize(p);
    if (total == 0) return kQnEFail;
    if (uint32_t(end - p) < total) return kQnErrMalformed;
    char16_t* wide = nullptr;
    if (!PackedString::ToWide(cursor, end, &wide)) return kQnEFail;
    // The wide text is an array this function has to free. A null result is accepted just for a
    // text of length 0; with a non-zero length it means there is no wide form.
    if (wide != nullptr) {
        out->assign(wide);
        delete[] wide;
    } else if (PackedLength(p) != 0) {
        return kQnEFail;
    } else {
        out->clear();
    }
    return 0;
}

} // namespace

const uint16_t* QnServerVersions(uint32_t* count) {
    *count = uint32_t(sizeof kServerVersions / sizeof kServerVersions[0]);
    return kServerVersions;
}

uint16_t QnNegotiateVersion(const uint8_t* list, uint32_t count) {
    // Starting at 0 lets one comparison both find a first match and keep the highest. For the
    // bytes 01 01 05 02 the values are 0x0101 and 0x0205; the second is not in the table, so
    // 0x0101 is returned.
    uint16_t best = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t v = Get16(list + 2 * i);
        for (uint16_t mine : kServerVersions)
            if (v == mine && v > best) best = v;
    }
    return best;
}

int32_t QnAdmitConnect(const uint8_t* bytes, uint32_t length, const QnProductSet& accepted, QnConnectRequest* out) {
    if (bytes == nullptr || length < kQuillonConnectMin) return kQnErrMalformed;
    // Filled locally and moved to *out at the very end, so a refused request leaves the caller's
    // structure untouched.
    QnConnectRequest r;
    r.extended = (bytes[1] & 0x40) != 0;
    r.attempt = Get16(bytes + 2);
    r.clientSocketId = Get32(bytes + 4);
    r.clientChannelId = Get32(bytes + 8);
    r.newChannel = bytes[12];
    const uint32_t items = Get16(bytes + 13);
    // The cursor is kept as an offset so that n items cannot wrap it.
    const uint64_t start = uint64_t(kQuillonConnectMin) + 16u * uint64_t(items);
    // With two items the variable part starts at 15 + 32 = 47, so a datagram of 46 bytes is
    // refused and one of 47 passes.
    if (start > length) return kQnErrMalformed;
    const uint8_t* end = bytes + length;
    const uint8_t* cursor = bytes + start;
    r.product = kQnDefaultProduct;
    r.version = kQuillonVersionBase;
    if (r.extended) {
        std::u16string name, service;
        if (int32_t rc = ReadText(&cursor, end, &name); rc != 0) return rc;
        if (int32_t rc = ReadText(&cursor, end, &service); rc != 0) return rc;
        if (end - cursor < 2) return kQnErrMalformed;
        const uint32_t m = Get16(cursor);
        // The two bytes of the count are taken off first: m = 3 needs 6 more bytes. The largest m,
        // 65535, gives 131070, so the product cannot overflow.
        if (uint32_t(end - cursor - 2) < 2 * m) return kQnErrMalformed;
        const uint8_t* versions = cursor + 2;
        cursor += 2 + 2 * m;
        r.key = MakeAdKey(name, service);
        if (cursor < end) {
            if (int32_t rc = ReadText(&cursor, end, &r.product); rc != 0) return rc;
            if (r.product.empty()) return kQnEFail;
        }
        if (!accepted.empty() && accepted.count(r.product) == 0) return kQnEFail;
        if (QnAvailableMemory() < kQnAdmitMinMemory) return kQnEOutOfMemory;
        // No shared version: refused as a request this server cannot read,
        // which makes the client fall back to the plain form.
        r.version = QnNegotiateVersion(versions, m);
        if (r.version == 0) return kQnErrMalformed;
    } else {
        // The plain form names no product, so the default one is checked; a server whose accepted
        // names lack it refuses plain requests.
        if (!accepted.empty() && accepted.count(r.product) == 0) return kQnEFail;
        if (QnAvailableMemory() < kQnAdmitMinMemory) return kQnEOutOfMemory;
    }
    *out = std::move(r);
    return 0;
}

uint32_t QnWriteConnectedReply(uint8_t* request, const QnConnectRequest& admitted, uint32_t socketId,
                               uint32_t channelId) {
    request[0] = QUILLON_CONNECTED;
    if (admitted.extended) request[1] |= 0x40;
    Put32(request + 4, socketId);
    Put32(request + 8, channelId);
    if (!admitted.extended) return kQuillonConnectedSize;
    request[12] = uint8_t(admitted.version);
    request[13] = uint8_t(admitted.version >> 8);
    return kQuillonConnectedExtendedSize;
}
