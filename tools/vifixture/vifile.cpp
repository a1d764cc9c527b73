// VI and control files: plan -> resources -> image, with a field table, and
// the validating reader. Uses tools/resfixture for the resource-file container.

#include "tools/vifixture/vifile.h"

#include <algorithm>
#include <functional>

namespace vifixture {

namespace {

using resfixture::Resource;

// QXIN is used twice: as the file type of a VI (kTypeVI) and here as the resource type of the old
// state layout. RSID and vers are looked up under ids 0 and 4 when a file is built, VINS under its
// own instance numbers; the others carry the VI's id.
const FourCC kRSID = Fcc("RSID"), kQXSR = Fcc("QXSR"), kQXIN = Fcc("QXIN"), kCPTM = Fcc("CPTM"), kDSTM = Fcc("DSTM"),
             kDFDS = Fcc("DFDS"), kLIvi = Fcc("LIvi"), kLIds = Fcc("LIds"), kLIfp = Fcc("LIfp"), kVITS = Fcc("VITS"),
             kVers = Fcc("vers"), kVINS = Fcc("VINS"), kSTRG = Fcc("STRG"), kTITL = Fcc("TITL"), kHLPP = Fcc("HLPP"),
             kHLPT = Fcc("HLPT"), kVICD = Fcc("VICD");

// The 16-byte id is the last field of the old layout: it starts at 460 and ends at 476.
constexpr size_t kOldStateSize = 476;

// Put32At and Put16At write by position into a buffer that already has its full size; the old
// state is filled this way, while the current one is appended field by field through Out.
void Put32At(Bytes& b, size_t at, uint32_t v) {
    resfixture::PutBE32(b, at, v);
}
void Put16At(Bytes& b, size_t at, uint16_t v) {
    resfixture::PutBE16(b, at, v);
}

bool IsControl(const ViSpec& s) {
    return s.fileType == kTypeControl;
}

// Stored defaults, walking elements in order at any depth.
void ReadDefaultsOf(const Td& cluster, In& in, std::vector<Value>& out, int depth) {
    // Bounds the recursion on a type map read from a file. The outermost cluster is depth 0, so 33
    // nested cluster levels pass and the 34th fails.
    if (depth > 32) in.Fail("type map nested too deep");
    for (const Td& e : cluster.elems) {
        // A cluster that has a stored default itself is read as one value and not entered. A
        // cluster without one, or flagged as built-in, is still entered, because elements inside
        // it may have stored values. The flags are tested on the element as it stands, the kind on
        // its unwrapped type. ViText walks by the same rule, so change both together.
        if ((e.flags & tdflag::kHasDefault) && !(e.flags & tdflag::kDefaultIsBuiltin))
            out.push_back(ReadValue(in, e));
        else if (Unwrap(e).code == tc::kCluster)
            ReadDefaultsOf(Unwrap(e), in, out, depth + 1);
    }
}

} // namespace

// The first 68 bytes are common to the five sizes; later versions append to them. 76 adds two
// 4-byte words, 78 a 2-byte word, 82 a 4-byte last word, and 80 stores that last word in 2 bytes,
// which is why the newest size is smaller than the one before. Version 0x7005000, for example,
// falls below 0x7006019 and gives 82. EncodeState and ReadVI both depend on this table.
size_t StateSize(uint32_t v) {
    if (v < 0x6502020) return 68;
    if (v < 0x7004005) return 76;
    if (v < 0x7004031) return 78;
    if (v < 0x7006019) return 82;
    return 80;
}

// The content bits come in as an argument because VIContents works them out from the plan;
// s.contentBits is not looked at here.
Bytes EncodeState(const InstrState& s, StateLayout layout, int16_t bits) {
    if (layout == StateLayout::Old) {
        // Offsets not written below stay zero. The old layout has no place here for link, word4,
        // word5, wordAfter or lastWord, so those values are dropped.
        Bytes b(kOldStateSize, 0);
        Put32At(b, 0, s.viFlags);
        // The old layout spreads the content bits over two separate words, bit 1 at offset 16 and
        // bit 0 at 28. Bit 2 (bindings) is not stored, and ReadVI rebuilds just the two.
        Put32At(b, 16, (bits & 2) ? 1 : 0);
        Put32At(b, 28, (bits & 1) ? 1 : 0);
        Put16At(b, 44, static_cast<uint16_t>(s.style));
        Put32At(b, 52, s.execFlags);
        Put16At(b, 84, static_cast<uint16_t>(s.kindFlags));
        Put16At(b, 86, static_cast<uint16_t>(s.windowFlags));
        Put16At(b, 88, static_cast<uint16_t>(s.priority));
        Put16At(b, 90, static_cast<uint16_t>(s.viType));
        Put32At(b, 96, s.version);
        Put32At(b, 400, s.viFlags2);
        Put32At(b, 404, static_cast<uint32_t>(s.execSystem));
        Put32At(b, 412, s.eState);
        Put32At(b, 424, s.rtMenu);
        std::copy(s.id.begin(), s.id.end(), b.begin() + 460);
        return b;
    }
    Out o;
    // The version has to come first: ReadVI reads it to learn how long the resource must be before
    // it reads the rest. The order of the fields below is the file format and must match ReadVI
    // and the offsets listed in BuildVI.
    o.U32(s.version);
    o.U32(s.viFlags);
    o.U32(s.viFlags2);
    o.U32(s.rtMenu);
    o.U16(static_cast<uint16_t>(bits));
    o.U16(static_cast<uint16_t>(s.style));
    o.U16(static_cast<uint16_t>(s.kindFlags));
    o.U16(static_cast<uint16_t>(s.windowFlags));
    o.U32(s.execFlags);
    o.U32(s.eState);
    o.U16(static_cast<uint16_t>(s.priority));
    o.U16(static_cast<uint16_t>(s.viType));
    o.U32(static_cast<uint32_t>(s.execSystem));
    for (uint32_t w : s.link)
        o.U32(w);
    o.Raw(s.id);
    const size_t size = StateSize(s.version);
    // The two tests with >= are cumulative, while the last word needs exact sizes, since 80 and 82
    // differ in its width and not in whether it is there.
    if (size >= 76) {
        o.U32(s.word4);
        o.U32(s.word5);
    }
    if (size >= 78) o.U16(static_cast<uint16_t>(s.wordAfter));
    if (size == 80) o.U16(static_cast<uint16_t>(s.lastWord));
    // Going through uint16_t keeps the sign out of the upper half: a lastWord of -1 is written as
    // 0000FFFF, not FFFFFFFF. ReadVI narrows the word back to 16 bits and gets -1 again.
    if (size == 82) o.U32(static_cast<uint16_t>(s.lastWord));
    return std::move(o.bytes);
}

// Builds the cluster that becomes DSTM: the data-space header first, then the plan's elements in
// order with their default flags added to whatever flags their types already have.
Td TypeMapOf(const ViSpec& plan) {
    std::vector<Td> elems{DataSpaceHeaderTd()};
    bool anyStored = false;
    for (const DataElem& d : plan.data) {
        Td e = d.type;
        if (d.def || d.builtinDefault) e.flags |= tdflag::kHasDefault;
        if (d.builtinDefault) e.flags |= tdflag::kDefaultIsBuiltin;
        // When an element has both a value and builtinDefault, the built-in flag wins and the
        // value is not stored; DefaultsOf skips it by the same condition.
        if (d.def && !d.builtinDefault) anyStored = true;
        elems.push_back(std::move(e));
    }
    Td map = ClusterTd(std::move(elems));
    // The flag on the whole map says that no DFDS is to be expected. ReadVI demands DFDS when the
    // flag is missing, so this must agree with DefaultsOf returning nothing.
    if (!anyStored) map.flags |= tdflag::kDefaultIsBuiltin;
    return map;
}

// Values are flattened one after another with no count or separator between them. Their number,
// order and types can be recovered only from the flags that TypeMapOf sets, which is what
// ReadDefaults does.
std::optional<Bytes> DefaultsOf(const ViSpec& plan) {
    Out o;
    bool any = false;
    for (const DataElem& d : plan.data)
        if (d.def && !d.builtinDefault) {
            FlattenValue(o, d.type, *d.def);
            any = true;
        }
    if (!any) return std::nullopt;
    return std::move(o.bytes);
}

uint32_t DataOffsetOf(const ViSpec& plan, size_t k) {
    // Elements start right after the 328-byte header. With two elements of 4 and 8 bytes, k = 1
    // gives 332 and k = 2 gives 340. A k past the end gives the end of the data space instead of
    // failing, and no padding is added between elements here.
    size_t off = 328;
    for (size_t i = 0; i < k && i < plan.data.size(); ++i)
        off += DataSize(plan.data[i].type);
    return static_cast<uint32_t>(off);
}

// Makes one public entry named after the plan, with one reference per subVI in call order. These
// references carry the expected connector pane; the data-space slots go into DefaultLIds.
LinkInfo DefaultLIvi(const ViSpec& plan) {
    LinkPublicSpec pub;
    pub.cls = IsControl(plan) ? kTypeControl : kTypeVI;
    pub.name = plan.name;
    for (const SubVICall& s : plan.subVIs) {
        LinkRefSpec r;
        r.cls = s.cls;
        r.name = s.name;
        r.offsets = {1};
        r.type = s.conPane;
        r.path = Value::PathOf(1, {s.name});
        pub.refs.push_back(std::move(r));
    }
    return LinkInfo{{pub}};
}

// The data-space counterpart of DefaultLIvi: its references say which slot is to be filled. SubVIs
// come first with the slot given in the plan, then external functions with a slot computed from
// their data element.
LinkInfo DefaultLIds(const ViSpec& plan) {
    LinkPublicSpec pub;
    pub.cls = Fcc("VIDS");
    pub.name = plan.name;
    for (const SubVICall& s : plan.subVIs) {
        LinkRefSpec r;
        r.cls = Fcc("VIDS");
        r.name = s.name;
        r.offsets = {static_cast<int32_t>(s.dsOffset)};
        r.path = Value::PathOf(1, {s.name});
        pub.refs.push_back(std::move(r));
    }
    for (const ExternalFunction& f : plan.functions) {
        LinkRefSpec r;
        r.cls = Fcc("XFun");
        r.name = f.name;
        r.offsets = {static_cast<int32_t>(DataOffsetOf(plan, f.dataIndex))};
        // The path names the library part alone: "calc.dll:Add" gives "calc.dll". A name without a
        // colon is used whole, since find then returns npos.
        r.path = Value::PathOf(1, {f.name.substr(0, f.name.find(':'))});
        pub.refs.push_back(std::move(r));
    }
    return LinkInfo{{pub}};
}

// The entry has no references, so LIfp is present and well formed but links to nothing.
LinkInfo DefaultLIfp(const ViSpec& plan) {
    LinkPublicSpec pub;
    pub.cls = Fcc("FPHP");
    pub.name = plan.name;
    return LinkInfo{{pub}};
}

// Turns the plan into a resource list in a fixed order. Optional parts are appended when the plan
// has them; omissions and replacements are applied at the end, so that the plan can also describe
// a damaged file.
resfixture::Contents VIContents(const ViSpec& plan) {
    resfixture::Contents c;
    c.fileType = plan.fileType;
    c.creator = kCreator;
    const int32_t id = plan.resId;
    auto& rs = c.resources;
    if (plan.writeRsid) {
        Out o;
        // RSID has the fixed id 0, and its data is the id shared by the VI's other resources.
        // ReadVI needs it before it can look up anything else.
        o.U32(static_cast<uint32_t>(id));
        rs.push_back(MakeResource(kRSID, 0, o.bytes, plan.name));
    }
    // Bit 0 stands for a type map, bit 1 for code, bit 2 for bindings; a plan with a type map and
    // code gives 3. An explicit contentBits replaces the computed value as a whole, even if it
    // disagrees with the resources written.
    int16_t bits = 0;
    if (plan.writeTypeMap) bits |= 1;
    if (plan.code) bits |= 2;
    if (!plan.bindings.empty()) bits |= 4;
    if (plan.state.contentBits) bits = *plan.state.contentBits;
    rs.push_back(
        MakeResource(plan.layout == StateLayout::Old ? kQXIN : kQXSR, id, EncodeState(plan.state, plan.layout, bits)));
    if (plan.writeConPane) rs.push_back(MakeResource(kCPTM, id, EncodeTd(plan.conPane)));
    if (plan.writeTypeMap) {
        rs.push_back(MakeResource(kDSTM, id, EncodeTd(TypeMapOf(plan))));
        // DFDS is left out when no element has a stored value, matching the built-in flag that
        // TypeMapOf puts on the map.
        if (auto d = DefaultsOf(plan)) rs.push_back(MakeResource(kDFDS, id, *d));
    }
    if (plan.writeLinks) {
        rs.push_back(MakeResource(kLIvi, id, EncodeLinkInfo(plan.livi ? *plan.livi : DefaultLIvi(plan))));
        // LIds describes slots in the data space, so it goes with the type map. ReadVI refuses a
        // type map without it unless viType is 1.
        if (plan.writeTypeMap)
            rs.push_back(MakeResource(kLIds, id, EncodeLinkInfo(plan.lids ? *plan.lids : DefaultLIds(plan))));
        rs.push_back(MakeResource(kLIfp, id, EncodeLinkInfo(plan.lifp ? *plan.lifp : DefaultLIfp(plan))));
    }
    {
        // Written even without tags, as a count of zero in 4 bytes, because ReadVI rejects a file
        // that has no VITS.
        Out o;
        o.U32(static_cast<uint32_t>(plan.tags.size()));
        for (const Tag& t : plan.tags) {
            o.LStr(t.name);
            FlattenValue(o, VariantTd(), Value::VariantOf(t.type, t.value));
        }
        rs.push_back(MakeResource(kVITS, id, o.bytes));
    }
    if (plan.oldestCompatible) {
        // ReadVI uses just the leading version word; the zero word and the empty string after it
        // complete the resource.
        Out o;
        o.U32(*plan.oldestCompatible);
        o.U16(0);
        o.PStr("");
        rs.push_back(MakeResource(kVers, 4, o.bytes));
    }
    if (plan.description) {
        Out o;
        o.LStr(*plan.description);
        rs.push_back(MakeResource(kSTRG, id, o.bytes));
    }
    if (plan.title) {
        Out o;
        o.PStr(*plan.title);
        rs.push_back(MakeResource(kTITL, id, o.bytes));
    }
    if (plan.helpTag) {
        Out o;
        o.LStr(*plan.helpTag);
        rs.push_back(MakeResource(kHLPT, id, o.bytes));
    }
    if (plan.helpPath) {
        Out o;
        FlattenPath(o, *plan.helpPath);
        rs.push_back(MakeResource(kHLPP, id, o.bytes));
    }
    for (const auto& [n, image] : plan.instances)
        rs.push_back(MakeResource(kVINS, n, image));
    if (plan.code) rs.push_back(MakeResource(kVICD, id, *plan.code));
    if (!plan.bindings.empty()) {
        Out o;
        o.U32(static_cast<uint32_t>(plan.bindings.size()));
        for (const Binding& b : plan.bindings) {
            o.LStr(b.url);
            o.U32(b.flags);
            o.U32(static_cast<uint32_t>(b.key));
            o.U32(static_cast<uint32_t>(b.secondary));
            o.U32(0); // the binding object: none in the stored form
        }
        rs.push_back(MakeResource(kTypeBindings, id, o.bytes));
    }
    for (const Resource& r : plan.extra)
        rs.push_back(r);
    // Comes after the extras are added, so an omitted type also removes extra resources of that
    // type, whatever their id.
    std::erase_if(rs, [&](const Resource& r) {
        return std::find(plan.omit.begin(), plan.omit.end(), r.type) != plan.omit.end();
    });
    // Replacing changes the data of resources that are still in the list and adds none, so a type
    // that is also omitted stays out. The id test leaves RSID and vers alone unless the plan's id
    // happens to equal theirs.
    for (Resource& r : rs)
        if (auto it = plan.replace.find(r.type); it != plan.replace.end() && r.id == id) r.data = it->second;
    return c;
}

// Names are compared exactly and the first match is returned. Fields exist only for resources that
// were written, so asking for one of an omitted resource throws.
const Field& ViImage::field(const std::string& name) const {
    for (const Field& f : fields)
        if (f.name == name) return f;
    throw std::out_of_range("no field " + name);
}

// The layout stores positions, not values: r.id is the offset of the id within the image, and the
// type is likewise read from the bytes. The bytes must therefore still be the image this layout
// was made for. The first match is returned.
size_t ViImage::data(FourCC type, int32_t id) const {
    for (const auto& r : layout.map.value().refs)
        if (resfixture::GetFcc(bytes, layout.map->types[r.typeIndex].type) == type &&
            static_cast<int32_t>(resfixture::GetBE32(bytes, r.id)) == id)
            return r.data;
    throw std::out_of_range("no resource " + FccText(type) + " " + std::to_string(id));
}

size_t ViImage::size(FourCC type, int32_t id) const {
    // The record's length is the big-endian word directly before its data.
    return resfixture::GetBE32(bytes, data(type, id) - 4);
}

void PokeField(Bytes& image, const Field& f, uint32_t value) {
    // Also turns away marker fields of width 0, such as "LIvi.data", and byte blocks such as
    // "QXSR.link" (12) and "QXSR.id" (16).
    if (f.width != 1 && f.width != 2 && f.width != 4)
        throw std::invalid_argument("field " + f.name + " is not a number");
    if (f.offset + f.width > image.size()) throw std::out_of_range("field " + f.name + " outside the image");
    for (size_t i = 0; i < f.width; ++i) {
        // For the value 0x1234 in a 2-byte field, a big-endian field gets shift 8 first and stores
        // 12 34, a little-endian one gets shift 0 first and stores 34 12. Bits that do not fit the
        // width are dropped silently.
        const size_t shift = 8 * (f.littleEndian ? i : f.width - 1 - i);
        image[f.offset + i] = static_cast<uint8_t>(value >> shift);
    }
}

void TruncateResource(Bytes& image, const ViImage& vi, FourCC type, int32_t id, uint32_t newSize) {
    // The position comes from vi but the count is read from image, so image must be vi.bytes or a
    // copy with the same offsets. After one truncation, the lowered count is the limit for the
    // next.
    const size_t countAt = vi.data(type, id) - 4;
    if (newSize > resfixture::GetBE32(image, countAt)) throw std::invalid_argument("truncation cannot grow a resource");
    resfixture::PutBE32(image, countAt, newSize);
}

ViImage BuildVI(const ViSpec& plan) {
    resfixture::Image img = resfixture::Write(VIContents(plan));
    ViImage out;
    // The bytes and layout have to be in place before any field is added, because the lookups
    // below read resource types and ids out of them.
    out.bytes = std::move(img.bytes);
    out.layout = std::move(img.layout);
    auto add = [&](const std::string& name, size_t off, size_t width) {
        out.fields.push_back({name, off, width, name.rfind("VICD.", 0) == 0});
    };
    const int32_t id = plan.resId;
    auto has = [&](FourCC t, int32_t i) {
        try {
            out.data(t, i);
            return true;
        } catch (const std::out_of_range&) {
            return false;
        }
    };
    // The ".data" field has width 0: it marks where the data starts and cannot be poked.
    auto resField = [&](FourCC t, int32_t i) {
        const std::string n = FccText(t);
        add(n + ".count", out.data(t, i) - 4, 4);
        add(n + ".data", out.data(t, i), 0);
    };
    // Resources the plan left out are skipped, so the field table differs from plan to plan. RSID
    // is the one looked up under id 0.
    for (FourCC t : {kRSID, kQXSR, kQXIN, kCPTM, kDSTM, kDFDS, kLIvi, kLIds, kLIfp, kVITS, kVICD, kSTRG, kTITL})
        if (has(t, t == kRSID ? 0 : id)) resField(t, t == kRSID ? 0 : id);
    if (has(kQXSR, id)) {
        const size_t s = out.data(kQXSR, id);
        // Offset and width of each field inside QXSR. They lie in the first 68 bytes, which are
        // the same for every version, so one table serves all sizes; it is used for replaced bytes
        // as well.
        const std::pair<const char*, std::pair<size_t, size_t>> q[] = {
            {"version", {0, 4}},     {"viFlags", {4, 4}}, {"viFlags2", {8, 4}},  {"contentBits", {16, 2}},
            {"execFlags", {24, 4}},  {"eState", {28, 4}}, {"priority", {32, 2}}, {"viType", {34, 2}},
            {"execSystem", {36, 4}}, {"link", {40, 12}},  {"id", {52, 16}}};
        for (const auto& [n, ow] : q)
            add(std::string("QXSR.") + n, s + ow.first, ow.second);
    }
    if (has(kCPTM, id)) add("CPTM.size", out.data(kCPTM, id), 2);
    if (has(kDSTM, id)) {
        // A type starts with a 2-byte size, a flags byte and a code byte; a cluster then has a
        // 2-byte element count. The first element therefore begins at offset 6, with its own code
        // at 6 + 3 and its byte length at 6 + 4. ReadVI reports a bad header at the same offset 6.
        const size_t s = out.data(kDSTM, id);
        add("DSTM.size", s, 2);
        add("DSTM.flags", s + 2, 1);
        add("DSTM.code", s + 3, 1);
        add("DSTM.count", s + 4, 2);
        add("DSTM.header.code", s + 6 + 3, 1);
        add("DSTM.header.bytes", s + 6 + 4, 4);
    }
    // Replaced resources are taken as they stand: their fields are not decoded.
    auto decoded = [&](FourCC t) { return has(t, id) && !plan.replace.count(t); };
    for (FourCC t : {kLIvi, kLIds, kLIfp}) {
        if (!decoded(t)) continue;
        const size_t s = out.data(t, id);
        // Link entries vary in length, so their positions are taken from decoding the bytes just
        // written instead of being computed. The decoder reports them relative to the resource,
        // hence the s added to each.
        LinkLayout lay;
        DecodeLinkInfo(std::span<const uint8_t>(out.bytes).subspan(s, out.size(t, id)), &lay);
        const std::string n = FccText(t);
        for (size_t p = 0; p < lay.publics.size(); ++p) {
            const auto& pf = lay.publics[p];
            const std::string pn = n + ".public" + std::to_string(p);
            add(pn + ".marker", s + pf.marker, 2);
            add(pn + ".class", s + pf.cls, 4);
            add(pn + ".name", s + pf.name, 1);
            add(pn + ".typeWord", s + pf.typeWord, 2);
            add(pn + ".refCount", s + pf.refCount, 4);
            add(pn + ".endMarker", s + pf.endMarker, 2);
            for (size_t r = 0; r < pf.refs.size(); ++r) {
                const auto& rf = pf.refs[r];
                const std::string rn = pn + ".ref" + std::to_string(r);
                add(rn + ".marker", s + rf.marker, 2);
                add(rn + ".class", s + rf.cls, 4);
                add(rn + ".name", s + rf.name, 1);
                add(rn + ".offsetCount", s + rf.offsetCount, 4);
                add(rn + ".offset0", s + rf.offsets, 4);
                add(rn + ".typeWord", s + rf.typeWord, 2);
                // A path opens with a 4-byte word followed by its 4-byte length, which gets a
                // field of its own.
                add(rn + ".path", s + rf.path, 4);
                add(rn + ".pathLength", s + rf.path + 4, 4);
            }
        }
        add(n + ".terminator", s + lay.terminator, 2);
    }
    if (decoded(kVICD)) {
        const size_t s = out.data(kVICD, id);
        add("VICD.initCodePtrs", s + kCodeInitPtrs, 4);
        add("VICD.tag", s + kCodeTag, 4);
        add("VICD.patchList", s + kCodePatchList, 4);
        add("VICD.verifier", s + kCodeVerifier, 4);
        add("VICD.codeEnd", s + kCodeEndOffset, 4);
        // The end block and the patch list sit at positions stored in the code itself, so the code
        // in the plan must parse. Bytes meant to be malformed go in through plan.replace, which
        // skips this step.
        const CodeInfo ci = ParseCode(std::span<const uint8_t>(out.bytes).subspan(s, out.size(kVICD, id)));
        add("VICD.end.verifier", s + ci.codeEnd + kEndVerifier, 4);
        add("VICD.end.back", s + ci.codeEnd + kEndBack, 4);
        // A patch list offset of 0 means there is none, and the patch0 fields are then absent.
        if (ci.patchList) {
            add("VICD.patch0.offset", s + ci.patchList, 4);
            add("VICD.patch0.index", s + ci.patchList + 4, 4);
        }
    }
    return out;
}

// Walks the type map to know what to read, since the data itself has no structure marks. base is
// the position of the data in the file, so that faults are reported with absolute offsets.
Value ReadDefaults(const Td& typeMap, std::span<const uint8_t> dfds, size_t base) {
    In in(dfds, base);
    std::vector<Value> out;
    ReadDefaultsOf(Unwrap(typeMap), in, out, 0);
    // Leftover bytes mean that the flags in the type map and the stored values disagree, so they
    // are an error and not ignored.
    if (!in.atEnd()) in.Fail(std::to_string(in.left()) + " bytes of default data left over");
    return Value::List(std::move(out));
}

// Reads in order of dependence: the container, then RSID for the shared id, then the state for the
// content bits and viType, which decide what else must be present. Missing resources raise
// runtime_error, as they have no offset to report; malformed ones raise FormatError.
ViRead ReadVI(std::span<const uint8_t> image) {
    const resfixture::ReadResult rr = resfixture::Read(image);
    if (!rr.ok())
        throw std::runtime_error(std::string("resource file: ") + resfixture::ReadErrorName(rr.error) + ": " +
                                 rr.message);
    ViRead vi;
    vi.fileType = rr.contents.fileType;
    if (vi.fileType != kTypeVI && vi.fileType != kTypeControl)
        throw std::runtime_error("file type " + FccText(vi.fileType) + " is not QXIN or QXCC");
    // Data offsets of each resource, by its position in the read contents.
    auto find = [&](FourCC t, int32_t id) -> std::pair<const Resource*, size_t> {
        // Relies on the contents and the map's references being in the same order, so that index k
        // names one resource in both. The first match wins if a type and id occur twice.
        for (size_t k = 0; k < rr.contents.resources.size(); ++k) {
            const Resource& r = rr.contents.resources[k];
            if (r.type == t && r.id == id) return {&r, rr.layout.map->refs[k].data};
        }
        return {nullptr, 0};
    };
    // RSID is found by type under any id, and the last one wins. Without one, the name stays empty
    // and the id stays 0, and the lookups below go on with id 0.
    for (const Resource& r : rr.contents.resources)
        if (r.type == kRSID) {
            if (!r.name) throw std::runtime_error("RSID resource without a name");
            if (r.data.size() < 4) throw std::runtime_error("RSID resource shorter than 4 bytes");
            vi.name = *r.name;
            vi.resId = static_cast<int32_t>(resfixture::GetBE32(r.data, 0));
        }
    const int32_t id = vi.resId;
    int16_t bits = 0;
    // QXSR takes precedence; QXIN is looked at only if there is no QXSR with this id.
    if (auto [r, at] = find(kQXSR, id); r) {
        In in(r->data, at);
        InstrState& s = vi.state;
        s.version = in.U32();
        // The exact size check is what lets the tail below be told apart by the number of bytes
        // left. The fault is placed at the count word, 4 bytes before the data.
        if (r->data.size() != StateSize(s.version))
            throw FormatError(at - 4, "QXSR of " + std::to_string(r->data.size()) + " bytes for version " +
                                          Hex32(s.version) + " (expected " + std::to_string(StateSize(s.version)) +
                                          ")");
        s.viFlags = in.U32();
        s.viFlags2 = in.U32();
        s.rtMenu = in.U32();
        bits = static_cast<int16_t>(in.U16());
        s.contentBits = bits;
        s.style = static_cast<int16_t>(in.U16());
        s.kindFlags = static_cast<int16_t>(in.U16());
        s.windowFlags = static_cast<int16_t>(in.U16());
        s.execFlags = in.U32();
        s.eState = in.U32();
        s.priority = static_cast<int16_t>(in.U16());
        s.viType = static_cast<int16_t>(in.U16());
        s.execSystem = static_cast<int32_t>(in.U32());
        for (auto& w : s.link)
            w = in.U32();
        auto idb = in.Raw(16);
        std::copy(idb.begin(), idb.end(), s.id.begin());
        // After the common 68 bytes, 0, 8, 10, 12 or 14 bytes remain. With 82 bytes in total, 14
        // remain: word4 and word5 leave 6, wordAfter leaves 4, and the last word is read as 32
        // bits. With 80 bytes it is 2 that remain at the end. Fields that are not stored keep
        // their InstrState defaults.
        if (!in.atEnd()) {
            s.word4 = in.U32();
            s.word5 = in.U32();
        }
        if (!in.atEnd()) s.wordAfter = static_cast<int16_t>(in.U16());
        if (in.left() == 2) s.lastWord = static_cast<int16_t>(in.U16());
        if (in.left() == 4) s.lastWord = static_cast<int16_t>(in.U32());
    } else if (auto [o, oat] = find(kQXIN, id); o) {
        vi.layout = StateLayout::Old;
        // 404 is the end of viFlags2 at offset 400, the last field that must be there. Fields
        // further on are read only if the resource is long enough.
        if (o->data.size() < 404) throw FormatError(oat - 4, "old instrument state shorter than 404 bytes");
        In in(o->data, oat);
        // The old layout is read by position, so these helpers seek within the resource before
        // each read.
        auto u32 = [&](size_t p) {
            in.Seek(p);
            return in.U32();
        };
        auto i16 = [&](size_t p) {
            in.Seek(p);
            return static_cast<int16_t>(in.U16());
        };
        InstrState& s = vi.state;
        s.viFlags = u32(0);
        // Any nonzero word counts as set. The result has the same form as the QXSR content bits,
        // so the checks below need not know the layout.
        bits = static_cast<int16_t>((u32(16) ? 2 : 0) | (u32(28) ? 1 : 0));
        s.execFlags = u32(52);
        s.kindFlags = i16(84);
        s.windowFlags = i16(86);
        s.priority = i16(88);
        s.viType = i16(90);
        s.version = u32(96);
        s.viFlags2 = u32(400);
        const size_t n = o->data.size();
        s.style = n >= 46 ? i16(44) : 0;
        // The values for shorter resources are those of this layout, not the InstrState defaults:
        // execSystem becomes 1 instead of 0, and rtMenu 0 instead of 4. An id that is not stored
        // stays zero.
        s.execSystem = n >= 408 ? static_cast<int32_t>(u32(404)) : 1;
        s.eState = n >= 416 ? u32(412) : 1;
        s.rtMenu = n >= 428 ? u32(424) : 0;
        if (n >= 476) std::copy(o->data.begin() + 460, o->data.begin() + 476, s.id.begin());
        s.contentBits = bits;
    } else {
        throw std::runtime_error("no instrument state (QXSR or QXIN) for id " + std::to_string(id));
    }
    // A viType of 1 lifts the requirement for link information (LIvi and LIds); the other checks
    // still apply.
    const bool probe = vi.state.viType == 1;
    if (auto [r, at] = find(kCPTM, id); r) {
        try {
            vi.conPane = DecodeTd(r->data);
        } catch (const FormatError& e) {
            // DecodeTd is given no base, so its offsets count from the start of the resource;
            // adding at makes them absolute. The same is done for DSTM and VICD below.
            throw FormatError(at + e.offset, std::string("CPTM: ") + e.what());
        }
    } else {
        throw std::runtime_error("no connector pane (CPTM)");
    }
    // The content bit decides, not the resource: a DSTM without bit 0 is not read, and the bit
    // without a DSTM is an error.
    if (bits & 1) {
        auto [r, at] = find(kDSTM, id);
        if (!r) throw std::runtime_error("content bits promise a type map but DSTM is missing");
        try {
            vi.typeMap = DecodeTd(r->data);
        } catch (const FormatError& e) {
            throw FormatError(at + e.offset, std::string("DSTM: ") + e.what());
        }
        const Td& map = Unwrap(*vi.typeMap);
        if (map.code != tc::kCluster || map.elems.empty())
            throw FormatError(at, "type map is not a cluster with elements");
        const Td& head = Unwrap(map.elems[0]);
        // Data offsets count from the start of this header, so another size would shift each slot
        // that DataOffsetOf computes.
        if ((head.code != tc::kBlock && head.code != tc::kABlock) || head.bytes != 328)
            throw FormatError(at + 6, "first element of the type map is not the 328-byte data-space header");
        // With the built-in flag on the map, a DFDS that is present anyway is not read.
        if (!(vi.typeMap->flags & tdflag::kDefaultIsBuiltin)) {
            auto [d, dat] = find(kDFDS, id);
            if (!d) throw std::runtime_error("type map wants default data but DFDS is missing");
            vi.defaults = ReadDefaults(*vi.typeMap, d->data, dat);
        }
        if (!probe && !find(kLIds, id).first)
            throw std::runtime_error("type map without data-space link information (LIds)");
    }
    // An absent resource gives nullopt and leaves it to the caller to decide whether that is a
    // fault; a malformed one throws with an absolute offset.
    auto readLinks = [&](FourCC t) -> std::optional<LinkInfo> {
        auto [r, at] = find(t, id);
        if (!r) return std::nullopt;
        return DecodeLinkInfo(r->data, nullptr, at);
    };
    vi.livi = readLinks(kLIvi);
    vi.lids = readLinks(kLIds);
    vi.lifp = readLinks(kLIfp);
    if (!probe && !vi.livi) throw std::runtime_error("no VI link information (LIvi)");
    if (vi.livi && !vi.livi->publics.empty() && vi.livi->publics[0].name != vi.name && !vi.name.empty()) {
        // A renamed VI keeps loading; only report it in the text.
    }
    if (auto [r, at] = find(kVITS, id); r) {
        In in(r->data, at);
        const uint32_t n = in.U32();
        // A tag takes more than one byte, so a count above the resource's byte size cannot be true
        // and is refused before the loop starts.
        if (n > r->data.size()) in.Fail("tag count larger than the resource");
        for (uint32_t k = 0; k < n; ++k) {
            Tag t;
            t.name = in.LStr();
            Value v = ReadValue(in, VariantTd());
            // A variant without a type keeps the tag's name and leaves its type and value at their
            // defaults.
            if (v.variantType) {
                t.type = *v.variantType;
                t.value = *v.variantValue;
            }
            vi.tags.push_back(std::move(t));
        }
        if (!in.atEnd()) in.Fail("bytes after the tags");
    } else {
        throw std::runtime_error("no VI tags (VITS)");
    }
    // Code is optional, and its presence is decided by the resource, not by content bit 1.
    if (auto [r, at] = find(kVICD, id); r) {
        try {
            vi.code = ParseCode(r->data);
        } catch (const FormatError& e) {
            throw FormatError(at + e.offset, std::string("VICD: ") + e.what());
        }
        vi.codeSize = r->data.size();
    }
    // This resource has the fixed id 4, not the VI's id.
    if (auto [r, at] = find(kVers, 4); r) {
        In in(r->data, at);
        vi.oldestCompatible = in.U32();
    }
    if (auto [r, at] = find(kSTRG, id); r) {
        In in(r->data, at);
        vi.description = in.LStr();
    }
    if (auto [r, at] = find(kTITL, id); r) {
        In in(r->data, at);
        vi.title = in.PStr();
    }
    if (auto [r, at] = find(kHLPT, id); r) {
        In in(r->data, at);
        vi.helpTag = in.LStr();
    }
    if (auto [r, at] = find(kHLPP, id); r) {
        In in(r->data, at);
        vi.helpPath = ReadPath(in);
    }
    // Collects the ids of the instance images in file order; the images themselves are not decoded
    // here.
    for (const Resource& r : rr.contents.resources)
        if (r.type == kVINS) vi.instances.push_back(r.id);
    return vi;
}

std::string ViText(const ViRead& vi) {
    const InstrState& s = vi.state;
    std::string out =
        (vi.fileType == kTypeControl ? "control '" : "vi '") + vi.name + "' id " + std::to_string(vi.resId) + "\n";
    out += "  state (" + std::string(vi.layout == StateLayout::Old ? "QXIN" : "QXSR") + "): version " +
           Hex32(s.version) + " viFlags " + Hex32(s.viFlags) + " viFlags2 " + Hex32(s.viFlags2) + " execFlags " +
           Hex32(s.execFlags) + " eState " + std::to_string(s.eState) + " priority " + std::to_string(s.priority) +
           " viType " + std::to_string(s.viType) + " execSystem " + std::to_string(s.execSystem) + " content " +
           std::to_string(s.contentBits.value_or(0)) + "\n";
    if (vi.conPane) out += "  conpane " + TdText(*vi.conPane) + "\n";
    if (vi.typeMap) {
        out += "  typemap " + TdText(*vi.typeMap) + "\n";
        // Counts from the start of the header, so the header shows as @0 and the first data
        // element as @328, in line with DataOffsetOf.
        uint32_t off = 0;
        for (const Td& e : Unwrap(*vi.typeMap).elems) {
            out += "    @" + std::to_string(off) + " " + TdText(e) + "\n";
            off += static_cast<uint32_t>(DataSize(e));
        }
    }
    if (vi.defaults) out += "  defaults " + ValueText(ClusterTd({}), *vi.defaults) + "\n";
    if (vi.defaults && vi.typeMap) {
        // One line per stored default, with its type.
        std::vector<const Td*> stored;
        // Collects types by the rule ReadDefaultsOf uses to collect values. The two lists are
        // paired by position alone, so a difference between the walks would print values under the
        // wrong types. It is a std::function because it calls itself.
        std::function<void(const Td&)> walk = [&](const Td& c) {
            for (const Td& e : Unwrap(c).elems) {
                if ((e.flags & tdflag::kHasDefault) && !(e.flags & tdflag::kDefaultIsBuiltin))
                    stored.push_back(&e);
                else if (Unwrap(e).code == tc::kCluster)
                    walk(e);
            }
        };
        walk(*vi.typeMap);
        // Takes back the one-line summary added just above, since with a type map the typed lines
        // replace it. The erase runs to the end of the text, so nothing may be appended between
        // the two steps.
        out.erase(out.rfind("  defaults "));
        // Stops at the shorter list, so a ViRead put together by hand with too few values is still
        // printable.
        for (size_t k = 0; k < stored.size() && k < vi.defaults->items.size(); ++k)
            out += "  default " + TdText(*stored[k]) + " = " + ValueText(*stored[k], vi.defaults->items[k]) + "\n";
    }
    if (vi.livi) out += "  LIvi\n" + LinkInfoText(*vi.livi);
    if (vi.lids) out += "  LIds\n" + LinkInfoText(*vi.lids);
    if (vi.lifp) out += "  LIfp\n" + LinkInfoText(*vi.lifp);
    for (const Tag& t : vi.tags)
        out += "  tag '" + t.name + "' " + TdText(t.type) + " = " + ValueText(t.type, t.value) + "\n";
    if (vi.code) out += CodeText(*vi.code, vi.codeSize);
    if (vi.oldestCompatible) out += "  oldest compatible " + Hex32(*vi.oldestCompatible) + "\n";
    if (vi.description) out += "  description \"" + *vi.description + "\"\n";
    if (vi.title) out += "  title \"" + *vi.title + "\"\n";
    if (vi.helpTag) out += "  help tag \"" + *vi.helpTag + "\"\n";
    if (vi.helpPath) out += "  help path " + ValueText(PathTd(), *vi.helpPath) + "\n";
    for (int32_t n : vi.instances)
        out += "  instance " + std::to_string(n) + "\n";
    return out;
}

} // namespace vifixture
