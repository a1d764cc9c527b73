// Targets of the publishing client's stream parsers.
//
//   tld         a data file: magic, header value, value (CTL_TLDParser)
//   riff        a RIFF/WAVE file (CTL_RIFFParser)
//   flexpacket  a stream of flattened values, handed over in three pieces
//               across Reads so that the hopper keeps partial values
//   tabtext     tab-separated numbers (CTL_TabTextParser)
//
// Each input goes through a parser made by the class table, with a client
// that takes every value it is given.
#include <cstring>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/tlparsers.h"
#include "tests/commlibs/kqcom/flexio_util.h"
#include "tests/fuzz/targets.h"

namespace qxfuzz {
namespace {

// Takes what a parser delivers and reports; keeps nothing.
class SinkClient final : public ITesslineProtocolClient {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    // The client lives on Parse's stack, so its count is a constant and no Release can delete it;
    // the parser must be done with it before Parse returns.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnNewData(CZPFlex* value) override {
        mBytes += value->Blob()->GetSize();
        return kS_OK;
    }
    KQResult ProtocolSetStatus(int32, KQResult, IKQStr*, int32) override { return kS_OK; }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_FAIL; }
    KQResult SetContentType(IKQStr*) override { return kS_OK; }
    KQResult ParseStream(ISequentialStream*, int32, int32) override { return kE_NOTIMPL; }
    KQResult WriteStream(ISequentialStream*, CZPFlex*) override { return kE_NOTIMPL; }
    int32 GetState() override { return 0; }
    int64 mBytes = 0;
};

// The order matters in both directions: the limits are set once KQTLInit has run, and Stop takes
// the two layers down in reverse. Each limit is 1 << 20, or 1048576.
void Start() {
    KQComInit();
    KQTLInit();
    KQTLParserLimits limits;
    limits.flexPacket = 1 << 20;
    limits.riffData = 1 << 20;
    limits.tabText = 1 << 20;
    KQTLSetParserLimits(limits);
}
void Stop() {
    KQTLUninit();
    KQComUninit();
}

// Reads in through a parser of class index, in pieces cut at the offsets.
void Parse(uInt32 index, const Bytes& in, std::vector<size_t> cuts) {
    void* p = nullptr;
    if (KQComCreateInstance(index, kIIDTesslineParser, &p) != kS_OK) return;
    auto* parser = static_cast<ITesslineParser*>(p);
    SinkClient client;
    parser->Init(&client, 0, kKQTLModeRead);
    // The input's end is the last cut, so an empty list gives one Read of everything and two cuts
    // give three.
    cuts.push_back(in.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        // Each cut is held between the previous one and the input's end, so a piece never runs
        // backwards or past the bytes. With 10 bytes and cuts 7 and 3 the pieces are 0 to 7, an
        // empty one at 7, and 7 to 10; the empty one is still handed to Read.
        cut = cut < at ? at : (cut > in.size() ? in.size() : cut);
        // Each piece is a stream of its own that is gone before the next Read, so a value split by
        // a cut can only be completed from what the parser kept.
        kqtest::MemoryStream piece(kqtest::Bytes(in.begin() + long(at), in.begin() + long(cut)));
        parser->Read(&piece);
        at = cut;
    }
    // Term and Release come while client is still in scope, since the parser was given its address
    // in Init.
    parser->Term();
    parser->Release();
}

Bytes Flat(CZPFlex* v) {
    kqtest::MemoryStream out({});
    v->Save(&out);
    return Bytes(out.Contents().begin(), out.Contents().end());
}

// The form follows i % 3: 0 stays the plain integer, 1 becomes a 2 by 2 array of doubles (32
// bytes), 2 a string. Every value also carries an attribute, so nested values are covered. The
// caller owns the result and must Release it.
CZPFlex* SampleValue(int32 i) {
    CZPFlex* v = new CZPFlex(i);
    if (i % 3 == 1) {
        const int32 dims[2] = {2, 2};
        const double e[4] = {1, 2, 3, double(i)};
        v->SetArray(0x0402, 2, dims, int32(sizeof e), e, 0, 0);
    } else if (i % 3 == 2) {
        CKQStr text("sample text");
        v->SetString(&text);
    }
    CZPFlex* unit = new CZPFlex(i);
    CKQStr name("Unit");
    v->SetAttribute(&name, unit);
    unit->Release();
    return v;
}

// Little-endian words at every even offset (lengths and counts).
void NameWords(Seed& s) {
    // The step of 2 makes neighbouring words overlap: 10 bytes give words at 0, 2, 4 and 6. Adding
    // 4 to at, instead of subtracting it from the size, keeps a seed shorter than 4 bytes from
    // wrapping around.
    for (size_t at = 0; at + 4 <= s.bytes.size(); at += 2)
        s.words.push_back({at, 4, true});
}

std::vector<Seed> TLDSeeds() {
    std::vector<Seed> seeds;
    for (int32 i = 0; i < 3; ++i) {
        void* p = nullptr;
        if (KQComCreateInstance(kKQClassTLDParser, kIIDTesslineParser, &p) != kS_OK) continue;
        CZPFlex* v = SampleValue(i);
        kqtest::MemoryStream out({});
        // The seed is written by the parser class that RunTLD later reads it with.
        static_cast<ITesslineParser*>(p)->Write(&out, v);
        static_cast<ITesslineParser*>(p)->Release();
        v->Release();
        Seed s{"data file " + std::to_string(i), Bytes(out.Contents().begin(), out.Contents().end()), {}, {4, 54}, 0};
        NameWords(s);
        seeds.push_back(std::move(s));
    }
    return seeds;
}

void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
Bytes Chunk(const char* id, const Bytes& body) {
    Bytes b(id, id + 4);
    Put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    // The pad byte keeps the next chunk at an even offset and is not counted in the size: a body
    // of 5 says 5 but takes 14 bytes with its header.
    if (body.size() & 1) b.push_back(0);
    return b;
}

std::vector<Seed> RIFFSeeds() {
    std::vector<Seed> seeds;
    const uint16_t shapes[][2] = {{1, 16}, {2, 8}, {3, 16}};
    for (const auto& shape : shapes) {
        Bytes fmt;
        // The two 32-bit rates are laid as 16-bit halves, low half first. The block size is
        // channels times bits over 8, so 3 channels of 16 bits give 6.
        const uint16_t f[8] = {1, shape[0], 8000, 0, 16000, 0, uint16_t(shape[0] * shape[1] / 8), shape[1]};
        for (uint16_t w : f) {
            fmt.push_back(uint8_t(w));
            fmt.push_back(uint8_t(w >> 8));
        }
        Bytes body = {'W', 'A', 'V', 'E'};
        for (const Bytes& c : {Chunk("LIST", Bytes(5, 'x')), Chunk("fmt ", fmt), Chunk("data", Bytes(48, 7))})
            body.insert(body.end(), c.begin(), c.end());
        Bytes file = {'R', 'I', 'F', 'F'};
        Put32(file, uint32_t(body.size()));
        file.insert(file.end(), body.begin(), body.end());
        Seed s{"wave " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]), file, {}, {}, 0};
        // The RIFF size and each chunk's size.
        s.words = {{4, 4, true}, {16, 4, true}, {30, 4, true}, {54, 4, true}};
        // These offsets are fixed by the chunk lengths above: LIST starts at 12 and takes 14
        // bytes, "fmt " starts at 26 and takes 24, "data" starts at 50. Changing a body before
        // "data" moves them and the words.
        s.cuts = {12, 20, 26, 34, 50, 58};
        seeds.push_back(std::move(s));
    }
    return seeds;
}

std::vector<Seed> FlexPacketSeeds() {
    Seed s{"three values", {}, {}, {}, 0};
    for (int32 i = 0; i < 3; ++i) {
        CZPFlex* v = SampleValue(i);
        const Bytes f = Flat(v);
        v->Release();
        // Taken before the bytes are appended, so each cut is where a value begins, the first
        // being 0.
        s.cuts.push_back(s.bytes.size());
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    }
    NameWords(s);
    return {s};
}

std::vector<Seed> TabTextSeeds() {
    // The texts mix the line ends \n, \r\n and a lone \r with signs, an exponent, empty fields and
    // blank lines.
    const char* texts[] = {"1\t2\n3\n", "1.5e3\t-2\t+0.25\r\n4\t5\t6\n\r7\r", "x\t\t9\n\n\n"};
    std::vector<Seed> seeds;
    for (const char* t : texts)
        seeds.push_back({std::string("table ") + t, Bytes(t, t + std::strlen(t)), {}, {}, 0});
    return seeds;
}

void RunTLD(const Bytes& in) {
    Parse(kKQClassTLDParser, in, {});
}
void RunRIFF(const Bytes& in) {
    Parse(kKQClassRIFFParser, in, {});
}
void RunFlexPacket(const Bytes& in) {
    // Three pieces, cut where the input's own first bytes say.
    const size_t a = in.empty() ? 0 : in[0] % (in.size() + 1);
    // b falls between a and the input's end. For 10 bytes starting with 7 and 5, a is 7 % 11 = 7
    // and b is 7 + 5 % 4 = 8. The cuts depend on the input alone, so a saved case replays the same
    // way, and both bytes are still parsed.
    const size_t b = in.size() < 2 ? a : a + in[1] % (in.size() - a + 1);
    Parse(kKQClassFlexPacketParser, in, {a, b});
}
void RunTabText(const Bytes& in) {
    Parse(kKQClassTabTextParser, in, {});
}

} // namespace

void AddKQTLTargets(std::vector<Target>& out) {
    auto add = [&out](const char* name, std::vector<Seed> (*seeds)(), void (*run)(const Bytes&)) {
        Target t;
        t.name = name;
        t.start = Start;
        t.stop = Stop;
        t.seeds = seeds;
        t.run = run;
        t.bigEndian = false; // the publishing formats are little-endian
        t.ciMutations = 200;
        // TargetTest divides this among the seeds: three seeds get 66 each, the single flexpacket
        // seed all 200.
        t.ciSweep = 200;
        out.push_back(t);
    };
    add("tld", TLDSeeds, RunTLD);
    add("riff", RIFFSeeds, RunRIFF);
    add("flexpacket", FlexPacketSeeds, RunFlexPacket);
    add("tabtext", TabTextSeeds, RunTabText);
}

} // namespace qxfuzz
