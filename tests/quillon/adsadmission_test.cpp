// An ads manager's admission of connection requests: the fields of golden
// requests, every refusal with its code, the chosen version, and every cut
// and a bounded run of mutations of a request read without a byte past its
// end.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "quillon/adsadmission.h"
#include "quillon/qnmemoryseams.h"
#include "quillon/qnsocket.h"
#include "quillon/qnsystem.h"
#include "tests/support/seam_scope.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the one-byte header, the length shifted left by 3, then the text and a zero that the
// length leaves out: "KQ" becomes 0x10, 'K', 'Q', 0. The header has room for lengths up to 31; 32
// << 3 no longer fits in a byte.
void Text(Bytes& d, const std::string& t) {
    d.push_back(uint8_t(t.size() << 3));
    d.insert(d.end(), t.begin(), t.end());
    d.push_back(0);
}

// A request as a client writes it: 15 fixed bytes (attempt 0x0201, socket id
// 0x11223344, channel id 0x55667788, new-channel mark 1), the skipped items,
// then in the extended form the name, the service, the versions and, when
// given, the product (a raw encoding).
struct Req {
    bool extended = true;
    // The number of skipped items, each 16 bytes long.
    uint16_t items = 0;
    std::string name = "Ads", service = "SVC";
    std::vector<uint16_t> versions = {0x0100, 0x0101};
    bool withProduct = true;
    Bytes product = {0x10, 'K', 'Q', 0};
    Bytes rawName = {}; // replaces the name's encoding when not empty
};

Bytes Build(const Req& q, uint32_t* versionsEnd = nullptr) {
    // Numbers of more than one byte go low byte first. These 13 bytes put the item count at
    // offsets 13 and 14, which the test of huge item counts overwrites directly.
    Bytes d = {1, uint8_t(q.extended ? 0x40 : 0), 0x01, 0x02, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 1};
    d.push_back(uint8_t(q.items));
    d.push_back(uint8_t(q.items >> 8));
    // A filler unlike the rest of the request, so a parser that fails to skip the items does not
    // find a plausible name in them.
    d.insert(d.end(), 16u * q.items, 0xEE);
    if (!q.extended) return d;
    if (q.rawName.empty())
        Text(d, q.name);
    else
        d.insert(d.end(), q.rawName.begin(), q.rawName.end());
    Text(d, q.service);
    d.push_back(uint8_t(q.versions.size()));
    d.push_back(uint8_t(q.versions.size() >> 8));
    for (uint16_t v : q.versions) {
        d.push_back(uint8_t(v));
        d.push_back(uint8_t(v >> 8));
    }
    // The product is optional, so a request may also end here. The test of cuts needs this offset
    // to know which shortened request is still valid.
    if (versionsEnd != nullptr) *versionsEnd = uint32_t(d.size());
    if (q.withProduct) d.insert(d.end(), q.product.begin(), q.product.end());
    return d;
}

// Global because the seam's function takes no argument that could carry the figure.
uint64_t gMemory = 0;
uint64_t TestMemory() {
    return gMemory;
}

// The platform's memory figure replaced for one scope.
class MemoryFigure {
public:
    explicit MemoryFigure(uint64_t bytes) : mScope(gQnMemorySeams, &kTestMemory) { gMemory = bytes; }

private:
    // Static, so the table handed over by address outlives each scope that uses it.
    static constexpr QnMemorySeams kTestMemory = {&TestMemory};
    qxtest::SeamScope<QnMemorySeams> mScope;
};

int32_t Admit(const Bytes& d, const QnProductSet& accepted, QnConnectRequest* out) {
    // g is gone on return while callers go on to read out, so the fields of out must not point
    // into the request.
    GuardedBytes g(d);
    return QnAdmitConnect(g.begin(), uint32_t(d.size()), accepted, out);
}

TEST(AdsAdmissionTest, RequestsAreAdmittedOrRefusedWithTheirCode) {
    // An empty set accepts any product that is well formed; it does not refuse them all.
    const QnProductSet none;
    // Listed in lower case while the requests say KQ, so a match has to ignore case.
    const QnProductSet kq = {u"kq", u"Sentrel"};
    auto with = [](auto change) {
        Req q;
        change(q);
        return q;
    };
    // The defaults of the last three fields serve the refused rows, for which only the code is
    // compared.
    struct Row {
        const char* what;
        Req req;
        const QnProductSet* accepted;
        uint64_t memory;
        int32_t code;
        std::u16string key = u"", product = u"";
        uint16_t version = 0;
    };
    const Row rows[] = {
        {"extended, both versions", Req{}, &none, 1u << 30, 0, u"Ads/SVC", u"KQ", 0x0101},
        {"plain form", with([](Req& q) { q.extended = false; }), &none, 1u << 30, 0, u"", u"KQ", 0x0100},
        {"items skipped", with([](Req& q) { q.items = 2; }), &none, 1u << 30, 0, u"Ads/SVC", u"KQ", 0x0101},
        {"no product counts as KQ", with([](Req& q) { q.withProduct = false; }), &kq, 1u << 30, 0, u"Ads/SVC", u"KQ",
         0x0101},
        {"product accepted in another case", with([](Req& q) {
             // The product is reported as the client wrote it, kQ, not as the set spells it.
             q.product = {0x10, 'k', 'Q', 0};
         }),
         &kq, 1u << 30, 0, u"Ads/SVC", u"kQ", 0x0101},
        {"any product while none is listed", with([](Req& q) {
             q.product = {0x18, 'Z', 'Z', 'Z', 0};
         }),
         &none, 1u << 30, 0, u"Ads/SVC", u"ZZZ", 0x0101},
        {"empty name and service", with([](Req& q) { q.name = q.service = ""; }), &none, 1u << 30, 0, u"/", u"KQ",
         0x0101},
        {"versions in any order", with([](Req& q) {
             // The highest version comes first here, so taking the last one in the list would
             // fail.
             q.versions = {0x0101, 0x0100};
         }),
         &none, 1u << 30, 0, u"Ads/SVC", u"KQ", 0x0101},
        {"only the base version", with([](Req& q) { q.versions = {0x0100}; }), &none, 1u << 30, 0, u"Ads/SVC", u"KQ",
         0x0100},
        {"product not accepted", with([](Req& q) {
             q.product = {0x18, 'Z', 'Z', 'Z', 0};
         }),
         &kq, 1u << 30, kQnEFail},
        {"empty product", with([](Req& q) {
             // A well-formed text of length 0. The empty set does not let it through, whereas
             // leaving the product out altogether counts as KQ.
             q.product = {0, 0};
         }),
         &none, 1u << 30, kQnEFail},
        {"invalid product header", with([](Req& q) {
             // 0x1E has some of its low three bits set, which the headers written by Text never
             // have.
             q.product = {0x1E, 0, 0, 0};
         }),
         &none, 1u << 30, kQnEFail},
        {"invalid name header", with([](Req& q) {
             q.rawName = {0x1C, 0, 0, 0};
         }),
         &none, 1u << 30, kQnEFail},
        {"two-byte header of length 0", with([](Req& q) {
             // Length 0 is refused in this header form only: the same empty name with a one-byte
             // header is admitted above, with the key "/".
             q.rawName = {0x04, 0x00, 0};
         }),
         &none, 1u << 30, kQnEFail},
        {"no shared version", with([](Req& q) {
             // Both are above the versions the server knows. It does not fall back to a version
             // the client left out, and the code is the one for malformed requests.
             q.versions = {0x0102, 0x0200};
         }),
         &none, 1u << 30, kQnErrMalformed},
        {"no versions", with([](Req& q) { q.versions = {}; }), &none, 1u << 30, kQnErrMalformed},
        {"low memory, extended", Req{}, &none, kQnAdmitMinMemory - 1, kQnEOutOfMemory},
        {"low memory, plain", with([](Req& q) { q.extended = false; }), &none, kQnAdmitMinMemory - 1, kQnEOutOfMemory},
        {"memory at the limit", Req{}, &none, kQnAdmitMinMemory, 0, u"Ads/SVC", u"KQ", 0x0101},
        {"bad product before low memory", with([](Req& q) {
             // Memory is 0 as well, so kQnEFail shows that the product is judged before the memory
             // figure is.
             q.product = {0, 0};
         }),
         &none, 0, kQnEFail},
    };
    for (const Row& row : rows) {
        // Made anew for each row and undone at the end of the pass, so no row sees another's
        // figure.
        MemoryFigure memory(row.memory);
        QnConnectRequest r;
        ASSERT_EQ(Admit(Build(row.req), *row.accepted, &r), row.code) << row.what;
        // A refused request promises nothing about r, so its fields are left unread.
        if (row.code != 0) continue;
        EXPECT_EQ(r.extended, row.req.extended) << row.what;
        EXPECT_EQ(r.attempt, 0x0201) << row.what;
        EXPECT_EQ(r.clientSocketId, 0x11223344u) << row.what;
        EXPECT_EQ(r.clientChannelId, 0x55667788u) << row.what;
        EXPECT_EQ(r.newChannel, 1) << row.what;
        EXPECT_EQ(r.key, row.key) << row.what;
        EXPECT_EQ(r.product, row.product) << row.what;
        EXPECT_EQ(r.version, row.version) << row.what;
    }
}

TEST(AdsAdmissionTest, ShortRequestsAndHugeItemCountsAreRefusedAsMalformed) {
    const QnProductSet none;
    MemoryFigure memory(1u << 30);
    QnConnectRequest r;
    // The last length, 14, is one byte short of the fixed part.
    for (uint32_t n : {0u, 1u, 12u, 14u}) {
        Bytes d = Build(Req{.extended = false});
        d.resize(n);
        EXPECT_EQ(Admit(d, none, &r), kQnErrMalformed) << n << " bytes";
    }
    // The item count promises more than the datagram holds, in either form.
    for (bool extended : {false, true}) {
        Bytes d = Build(Req{.extended = extended});
        // 65535 items of 16 bytes would take 1048560 bytes. In 16 bits that product would wrap to
        // 65520, so the length check needs wider arithmetic.
        d[13] = 0xFF;
        d[14] = 0xFF;
        EXPECT_EQ(Admit(d, none, &r), kQnErrMalformed) << extended;
    }
    // A version count that runs past the end.
    Bytes d = Build(Req{.withProduct = false});
    // Without a product the request ends in a two-byte count and two versions, so this is the low
    // byte of the count. It turns 2 into 255, which asks for 510 bytes where 4 are left.
    d[d.size() - 6] = 0xFF;
    EXPECT_EQ(Admit(d, none, &r), kQnErrMalformed);
}

TEST(AdsAdmissionTest, EveryCutOfARequestIsReadWithoutPassingItsEnd) {
    const QnProductSet none;
    MemoryFigure memory(1u << 30);
    uint32_t versionsEnd = 0;
    const Bytes full =
        Build(Req{.items = 1, .name = "Longer ad name", .product = {0x38, 'S', 'e', 'n', 't', 'r', 'e', 'l', 0}},
              &versionsEnd);
    // Runs from the empty request up to and including the whole one.
    for (uint32_t n = 0; n <= full.size(); ++n) {
        Bytes d(full.begin(), full.begin() + n);
        QnConnectRequest r;
        // Two lengths are valid. 15 fixed bytes, 16 for the item, 16 for the name, 5 for the
        // service and 6 for the versions make 58, the end of the versions; the product's 9 bytes
        // make 67. A cut inside the product is malformed and not taken for a missing one.
        const int32_t want = n == versionsEnd || n == full.size() ? 0 : kQnErrMalformed;
        ASSERT_EQ(Admit(d, none, &r), want) << n << " of " << full.size();
        if (want == 0) {
            EXPECT_EQ(r.product, n == versionsEnd ? u"KQ" : u"Sentrel");
        }
    }
}

TEST(AdsAdmissionTest, MutatedRequestsAreAdmittedOnlyWithAServerVersion) {
    const QnProductSet kq = {u"KQ"};
    MemoryFigure memory(1u << 30);
    const Bytes golden = Build(Req{});
    // A fixed seed, so the run number printed with a failure leads to the same bytes again.
    std::mt19937 rng(91);
    for (int i = 0; i < 3000; ++i) {
        Bytes d = golden;
        const int changes = 1 + int(rng() % 3);
        for (int c = 0; c < changes; ++c)
            d[rng() % d.size()] = uint8_t(rng());
        // About one request in four is also cut, to any length from 0 to its full size, so damage
        // and cuts occur together.
        if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
        QnConnectRequest r;
        const int32_t code = Admit(d, kq, &r);
        // kQnEOutOfMemory is left out because the memory figure is far above the limit: getting it
        // here would be an error.
        ASSERT_TRUE(code == 0 || code == kQnErrMalformed || code == kQnEFail) << i << ": " << std::hex << code;
        if (code == 0) {
            // Damage to the flag byte can turn the request into the plain form, which gives
            // 0x0100.
            EXPECT_TRUE(r.version == 0x0100 || r.version == 0x0101) << i;
        }
    }
}

TEST(AdsAdmissionTest, TheReplyRewritesTheRequestInPlace) {
    const QnProductSet none;
    MemoryFigure memory(1u << 30);
    for (bool extended : {false, true}) {
        Bytes d = Build(Req{.extended = extended});
        QnConnectRequest r;
        ASSERT_EQ(Admit(d, none, &r), 0);
        // The server's two ids overwrite the client's at the same offsets, low byte first.
        const uint32_t n = QnWriteConnectedReply(d.data(), r, 0xA1B2C3D4, 0x01020304);
        // The reply is 12 bytes, or 14 in the extended form, and so fits in the 15 or more of the
        // request. What is left of the request behind it is cut off here.
        d.resize(n);
        // The first byte changes from 1 to 2, while the flag byte and the attempt stay as the
        // client sent them.
        Bytes want = {2, uint8_t(extended ? 0x40 : 0), 0x01, 0x02, 0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01};
        // Only the extended form tells the client the chosen version, 0x0101 here.
        if (extended) want.insert(want.end(), {0x01, 0x01});
        EXPECT_EQ(d, want) << extended;
    }
}

TEST(AdsAdmissionTest, TheHighestSharedVersionIsChosen) {
    struct Row {
        Bytes list;
        uint16_t want;
    };
    // The lists are raw bytes, two per version with the low one first, and 0 means that no version
    // is shared. The last row reads 0x0102, 0x0100, 0xFFFF: the result is 0x0100, as the higher
    // two are unknown to the server.
    const Row rows[] = {
        {{}, 0},
        {{0x00, 0x01}, 0x0100},
        {{0x01, 0x01, 0x00, 0x01}, 0x0101},
        {{0x02, 0x01, 0x00, 0x02}, 0},
        {{0x02, 0x01, 0x00, 0x01, 0xFF, 0xFF}, 0x0100},
    };
    for (const Row& row : rows)
        EXPECT_EQ(QnNegotiateVersion(row.list.data(), uint32_t(row.list.size() / 2)), row.want) << row.list.size();
}

} // namespace
