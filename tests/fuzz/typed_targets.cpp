// Targets of the typed-data readers. Each input carries what the engine gets
// from outside together: a descriptor in its stored form where the reader
// is given one, and the bytes to read.
//
//   td       [mode][descriptor]            LoadStoredTD (validation, standard
//                                          form, old-layout mutation), then the
//                                          walkers over what it accepts
//   flat     [flags][descriptor][data]     the flattened form into a value of
//                                          the descriptor (validated first)
//   variant  [count][words][data]          QxVariantFromFlatData: the type as
//                                          an int16 word array, then the data
//   bitflat  [count][words][n][n words]    BitwiseUnflatten and
//                                          TypeRequiresBitwiseFlatten
//   flex     [packet]                      a variant set from a flex packet
//   xml      [option][descriptor][text]    the XML form into a value
//   oldflat  [toOld][count][words][data]   ConvertOldFlatData: a descriptor
//                                          as an int32 word count and the
//                                          word-array form, and flattened
//                                          data, converted to the old format
//                                          (toOld odd) or the current one;
//                                          what comes out is converted back
//
// Seeds are made by the engine's writers from golden descriptors and from
// the typed-data tests' generators of random types and values (fixed seeds).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "mgsource/memory/memory.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/bitflatten.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/typeddata/xmlform.h"
#include "qxsource/vi/viload.h"
#include "tests/fuzz/targets.h"
#include "tests/qxsource/typeddata/flat_util.h"
#include "tests/qxsource/typeddata/flex_util.h"
#include "tests/qxsource/typeddata/td_golden.h"

namespace qxfuzz {
namespace {

// Values larger than this are not made for a descriptor from the input: a
// caller holds a value of the type it reads into.
constexpr int32 kMostValue = 1 << 20;

// An exact-size heap copy, so that AddressSanitizer sees any read past it.
class Exact {
public:
    Exact(const uint8_t* p, size_t n) : mP(new uint8_t[n ? n : 1]), mN(n) {
        if (n) std::memcpy(mP.get(), p, n);
    }
    uint8_t* data() { return mP.get(); }
    int32 size() const { return int32(mN); }

private:
    std::unique_ptr<uint8_t[]> mP;
    size_t mN;
};

void Start() {
    MemInit();
    InitQxVariants();
}
void Stop() {
    UninitQxVariants();
}

// A generic refnum of a by-reference kind read from the input refers to a
// record the registry keeps until the refnum's holder closes it (refobj.h):
// each case is that holder, and closes the records its reading made.
class ReferencesClosed {
public:
    ReferencesClosed() {
        for (int32 i = 0, n = RefObjListCount(false); i < n; ++i)
            mBefore.push_back(RefObjListGet(i, false));
    }
    ~ReferencesClosed() {
        std::vector<RefObj*> made;
        for (int32 i = 0, n = RefObjListCount(false); i < n; ++i) {
            RefObj* r = RefObjListGet(i, false);
            if (std::find(mBefore.begin(), mBefore.end(), r) == mBefore.end()) made.push_back(r);
        }
        for (RefObj* r : made)
            GenRefnumCloseSession(r);
    }
    ReferencesClosed(const ReferencesClosed&) = delete;
    ReferencesClosed& operator=(const ReferencesClosed&) = delete;

private:
    std::vector<RefObj*> mBefore;
};

// The standard form of a native descriptor (the engine's converter).
Bytes StandardOf(const Bytes& native) {
    Bytes b = native;
    if (TDStandardize(TDAt(b.data()), 1) != kMgErrNone) return {};
    return b;
}

// A descriptor from outside as the readers take one: validated in its
// standard form (a data type unless functions are allowed), then copied out
// and converted to the native form. *used receives its size.
std::optional<Bytes> TakeTD(const uint8_t* p, size_t avail, size_t* used, int32 flags = 0) {
    TDValidateOpts opts;
    opts.flags = kTDValStandardOrder | flags;
    int32 size = 0;
    Exact in(p, avail);
    if (TDValidate(in.data(), in.size(), opts, &size) != kMgErrNone || size < 4 || size_t(size) > avail)
        return std::nullopt;
    Bytes b(p, p + size);
    if (TDStandardize(TDAt(b.data()), 0) != kMgErrNone) return std::nullopt;
    *used = size_t(size);
    return b;
}

// A zero-filled value of td holding its default, or null.
uChar* NewDefault(const TD* td) {
    const int32 n = DataSize(td);
    if (n < 0 || n > kMostValue) return nullptr;
    uChar* v = DSNewPClr(n + 8);
    if (!v) return nullptr;
    if (InflateDefData(td, v) != kMgErrNone) {
        DeflateValue(td, v);
        DSDisposePtr(v);
        return nullptr;
    }
    return v;
}
void FreeValue(const TD* td, uChar* v) {
    DeflateValue(td, v);
    DSDisposePtr(v);
}

// A value read from outside must be sound: it flattens again.
void Reflatten(const TD* td, const void* v, int32 flags) {
    const int32 n = FlatSizeEx(td, v, flags);
    // A value as large as the memory cap allows (a fixed string's capacity
    // is the descriptor's to choose) is not flattened again.
    if (n <= 0 || n > (8 << 20)) return;
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(n)]);
    FlattenDataEx(out.get(), td, v, flags);
}

// Count words at every even offset from start (big-endian, 4 bytes).
void WordsFrom(Seed& s, size_t start, uint8_t width = 4) {
    for (size_t at = start; at + width <= s.bytes.size(); at += 2)
        s.words.push_back({at, width, false});
}

// Random descriptors and values of the typed-data tests (fixed seeds).
struct Sample {
    Bytes native;
    Bytes flat; // the value, flattened at the current version
};
std::vector<Sample> Samples(uint32_t seed, int count) {
    std::vector<Sample> out;
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        Bytes td = flatutil::RandomTD(rng, 0);
        const TD* t = TDAt(td.data());
        uChar* v = NewDefault(t);
        if (!v) continue;
        flatutil::RandomFill(t, v, rng);
        const int32 n = FlatSizeEx(t, v, 0);
        Bytes flat(size_t(n > 0 ? n : 0));
        if (n > 0) FlattenDataEx(flat.data(), t, v, 0);
        FreeValue(t, v);
        out.push_back({std::move(td), std::move(flat)});
    }
    // A variant with an attribute and a waveform (records of their own).
    QxVariant* var = NewQxVariant();
    const int32 seven = 7;
    var->SetContents(&seven, BuiltinTD(kTDI32), false);
    UHandle text = flatutil::NewStr("text");
    var->SetAttribute(reinterpret_cast<const uChar*>("name"), 4, BuiltinTD(kBTDString), &text, nullptr);
    DSDisposeHandle(text);
    for (const TD* t : {BuiltinTD(kBTDVariant), BuiltinTD(kBTDDBLWaveform)}) {
        Bytes td(TDBytes(t), TDBytes(t) + TDSize(t));
        uChar* v = NewDefault(t);
        if (!v) continue;
        if (TDCode(t) == kTDVariant) {
            QxVariant* old = nullptr;
            std::memcpy(&old, v, sizeof old);
            if (old) QxVariantDestroy(old);
            std::memcpy(v, &var, sizeof var);
            var = nullptr;
        }
        const int32 n = FlatSizeEx(t, v, 0);
        Bytes flat(size_t(n > 0 ? n : 0));
        if (n > 0) FlattenDataEx(flat.data(), t, v, 0);
        FreeValue(t, v);
        out.push_back({std::move(td), std::move(flat)});
    }
    if (var) QxVariantDestroy(var);
    return out;
}

// ---- td -----------------------------------------------------------------------------

constexpr FlatVersion kVersions[] = {0, 0x4502003, 0x6001FFF, 0x7004033};

void RunTD(const Bytes& in) {
    if (in.empty()) return;
    ReferencesClosed closed;
    const uint8_t mode = in[0];
    const bool typeMap = mode & 1;
    FlatVersion version = kVersions[(mode >> 1) & 3];
    if (!version) version = TDCurrentVersion();
    Exact body(in.data() + 1, in.size() - 1);
    // Every option of the validator on the raw bytes.
    for (int32 flags = 0; flags < 8; ++flags) {
        TDValidateOpts opts;
        opts.flags = flags;
        opts.version = version;
        TDValidate(body.data(), body.size(), opts);
    }
    UHandle h = LoadStoredTD(body.data(), body.size(), version, typeMap);
    if (!h) return;
    const int32 size = AZGetHandleSize(h);
    // What the loader accepts is walked: a data type gets a value that is
    // flattened and read back; any descriptor goes back to the standard form.
    if (!typeMap && TDValidate(*h, size, {}) == kMgErrNone) {
        const TD* td = TDAt(*h);
        if (uChar* v = NewDefault(td)) {
            const int32 n = FlatSizeEx(td, v, 0);
            if (n > 0 && n < (8 << 20)) {
                std::unique_ptr<uint8_t[]> flat(new uint8_t[size_t(n)]);
                FlattenDataEx(flat.get(), td, v, 0);
                UnflattenFromBufferOrFree(flat.get(), 0, td, v, n, 0);
            }
            FreeValue(td, v);
        }
    }
    Bytes back(*h, *h + size);
    TDStandardize(TDAt(back.data()), 1);
    AZDisposeHandle(h);
}

std::vector<Seed> TDSeeds() {
    std::vector<Seed> seeds;
    for (const tdgolden::Golden& g : tdgolden::kGolden) {
        Seed s{g.name, {0}, {}, {}, 0};
        const Bytes std = tdgolden::Hex(g.standard);
        s.bytes.insert(s.bytes.end(), std.begin(), std.end());
        WordsFrom(s, 1, 2);
        seeds.push_back(std::move(s));
    }
    int k = 0;
    for (const Sample& x : Samples(11, 12)) {
        Seed s{"random " + std::to_string(k++), {uint8_t(k % 8)}, {}, {}, 0};
        const Bytes std = StandardOf(x.native);
        s.bytes.insert(s.bytes.end(), std.begin(), std.end());
        WordsFrom(s, 1, 2);
        seeds.push_back(std::move(s));
    }
    return seeds;
}

// ---- flat ---------------------------------------------------------------------------

constexpr int32 kFlatFlags[] = {0,
                                kFlatFlag4502003,
                                kFlatFlag6002054,
                                kFlatFlag7004033,
                                kFlatFlag6108003,
                                kFlatFlag6001FFF,
                                kFlatFlagIgnoreBounds,
                                kFlatFlagIgnoreBounds | kFlatFlag6002054};

void RunFlat(const Bytes& in) {
    if (in.empty()) return;
    ReferencesClosed closed;
    const int32 flags = kFlatFlags[in[0] % std::size(kFlatFlags)];
    size_t used = 0;
    std::optional<Bytes> td = TakeTD(in.data() + 1, in.size() - 1, &used);
    if (!td) return;
    const TD* t = TDAt(td->data());
    uChar* v = NewDefault(t);
    if (!v) return;
    const size_t at = 1 + used;
    Exact data(in.data() + at, in.size() - at);
    const int32 n = UnflattenFromBufferOrFree(data.data(), 0, t, v, data.size(), flags);
    if (n <= data.size()) Reflatten(t, v, flags & ~kFlatFlagIgnoreBounds);
    FreeValue(t, v);
}

std::vector<Seed> FlatSeeds() {
    std::vector<Seed> seeds;
    int k = 0;
    for (const Sample& x : Samples(5, 40)) {
        Seed s{"random " + std::to_string(k), {uint8_t(k % 3 == 0 ? 0 : k % 8)}, {}, {}, 0};
        ++k;
        const Bytes std = StandardOf(x.native);
        s.bytes.insert(s.bytes.end(), std.begin(), std.end());
        s.split = s.bytes.size();
        s.bytes.insert(s.bytes.end(), x.flat.begin(), x.flat.end());
        WordsFrom(s, s.split);
        s.words.push_back({1, 2, false});
        // Truncations of the data only (the descriptor's are the td target's).
        for (size_t n = s.split; n < s.bytes.size(); ++n)
            s.cuts.push_back(n);
        seeds.push_back(std::move(s));
    }
    return seeds;
}

// ---- variant ------------------------------------------------------------------------

// [int32 count][count 16-bit words][flattened data], all big-endian: the
// words become an int16 array handle in native order (the word-array form).
void RunVariant(const Bytes& in) {
    if (in.size() < 4) return;
    ReferencesClosed closed;
    const int32 count = int32(GetBE32(in, 0));
    const size_t avail = (in.size() - 4) / 2;
    const size_t words = count < 0 ? 0 : std::min<size_t>(size_t(count), avail);
    UHandle types = DSNewHandle(int32(4 + 2 * words));
    if (!types) return;
    std::memcpy(*types, &count, 4); // the count as given, whatever is there
    for (size_t i = 0; i < words; ++i) {
        const int16 w = int16(GetBE16(in, 4 + 2 * i));
        std::memcpy(*types + 4 + 2 * i, &w, 2);
    }
    const size_t at = 4 + 2 * words;
    const int32 n = int32(in.size() - at);
    LStrHandle data = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
    (*data)->cnt = n;
    if (n) std::memcpy((*data)->str, in.data() + at, size_t(n));
    QxVariant* var = nullptr;
    if (QxVariantFromFlatData(data, types, &var) == kMgErrNone && var) {
        LStrHandle again = nullptr;
        UHandle againTD = nullptr;
        QxVariantToFlatYData(var, &again, &againTD);
        if (again) DSDisposeHandle(reinterpret_cast<UHandle>(again));
        if (againTD) DSDisposeHandle(againTD);
    }
    if (var) QxVariantDestroy(var);
    DSDisposeHandle(reinterpret_cast<UHandle>(data));
    DSDisposeHandle(types);
}

Seed WordArraySeed(const std::string& name, const Bytes& standard, const Bytes& rest) {
    Seed s{name, {}, {}, {}, 0};
    PutBE32(s.bytes, uint32_t(standard.size() / 2));
    s.bytes.insert(s.bytes.end(), standard.begin(), standard.end());
    s.split = s.bytes.size();
    s.bytes.insert(s.bytes.end(), rest.begin(), rest.end());
    s.words.push_back({0, 4, false});
    s.words.push_back({4, 2, false});
    WordsFrom(s, s.split);
    return s;
}

std::vector<Seed> VariantSeeds() {
    std::vector<Seed> seeds;
    int k = 0;
    for (const Sample& x : Samples(7, 30))
        seeds.push_back(WordArraySeed("random " + std::to_string(k++), StandardOf(x.native), x.flat));
    return seeds;
}

// ---- bitflat ------------------------------------------------------------------------

// [int32 count][count words of the type][int32 n][n 32-bit words], all big-endian.
void RunBitFlat(const Bytes& in) {
    if (in.size() < 4) return;
    const int32 count = int32(GetBE32(in, 0));
    const size_t avail = (in.size() - 4) / 2;
    const size_t tw = count < 0 ? 0 : std::min<size_t>(size_t(count), avail);
    UHandle types = DSNewHandle(int32(4 + 2 * tw));
    std::memcpy(*types, &count, 4);
    for (size_t i = 0; i < tw; ++i) {
        const int16 w = int16(GetBE16(in, 4 + 2 * i));
        std::memcpy(*types + 4 + 2 * i, &w, 2);
    }
    size_t at = 4 + 2 * tw;
    int32 n = 0;
    if (at + 4 <= in.size()) {
        n = int32(GetBE32(in, at));
        at += 4;
    }
    const size_t wn = n < 0 ? 0 : std::min<size_t>(size_t(n), (in.size() - at) / 4);
    UHandle words = DSNewHandle(int32(4 + 4 * wn));
    std::memcpy(*words, &n, 4);
    for (size_t i = 0; i < wn; ++i) {
        const uint32_t w = GetBE32(in, at + 4 * i);
        std::memcpy(*words + 4 + 4 * i, &w, 4);
    }
    int32 needs = 0, nWords = 0;
    TypeRequiresBitwiseFlatten(0, types, &needs, &nWords);
    QxVariant* var = nullptr;
    if (BitwiseUnflatten(0, words, types, &var) == kMgErrNone && var) {
        UHandle packed = nullptr;
        BitwiseFlatten(0, &var, &packed);
        if (packed) DSDisposeHandle(packed);
    }
    if (var) QxVariantDestroy(var);
    DSDisposeHandle(words);
    DSDisposeHandle(types);
}

std::vector<Seed> BitFlatSeeds() {
    std::vector<Seed> seeds;
    int k = 0;
    for (const Sample& x : Samples(13, 40)) {
        const TD* t = TDAt(x.native.data());
        uChar* v = NewDefault(t);
        if (!v) continue;
        UnflattenFromBufferOrFree(x.flat.data(), 0, t, v, int32(x.flat.size()), 0);
        QxVariant* var = NewQxVariant();
        var->SetContents(v, t, false);
        FreeValue(t, v);
        UHandle packed = nullptr;
        const Bytes standard = StandardOf(x.native);
        if (BitwiseFlatten(0, &var, &packed) == kMgErrNone && packed) {
            Bytes rest;
            int32 n = 0;
            std::memcpy(&n, *packed, 4);
            PutBE32(rest, uint32_t(n));
            for (int32 i = 0; i < n; ++i) {
                uint32_t w;
                std::memcpy(&w, *packed + 4 + 4 * i, 4);
                PutBE32(rest, w);
            }
            Seed s = WordArraySeed("random " + std::to_string(k++), standard, rest);
            s.words.push_back({s.split, 4, false});
            seeds.push_back(std::move(s));
        }
        if (packed) DSDisposeHandle(packed);
        QxVariantDestroy(var);
    }
    return seeds;
}

// ---- flex ---------------------------------------------------------------------------

void RunFlex(const Bytes& in) {
    Exact p(in.data(), in.size());
    QxVariant* v = NewQxVariant();
    if (v->SetFromFlexBytes(p.data(), p.size()) == kMgErrNone) FlexWritePacket(v->GetTD(), v->GetData(), nullptr, 0);
    QxVariantDestroy(v);
}

std::vector<Seed> FlexSeeds() {
    std::vector<Seed> seeds;
    flexutil::Generator gen(17);
    for (int32 i = 0; i < 24; ++i) {
        const flexutil::Bytes t = gen.Type(0);
        flexutil::Generator::Value value(&gen, t, 0);
        flexutil::Bytes p = flexutil::PacketOf(TDAt(t.data()), value.data);
        if (p.empty()) continue;
        Seed s{"generated " + std::to_string(i), Bytes(p.begin(), p.end()), {}, {}, 0};
        // Little-endian words: the total length and every even offset.
        for (size_t at = 0; at + 4 <= s.bytes.size(); at += 2)
            s.words.push_back({at, 4, true});
        seeds.push_back(std::move(s));
    }
    const TD* wave = BuiltinTD(kBTDDBLWaveform);
    if (uChar* w = NewDefault(wave)) {
        const flexutil::Bytes p = flexutil::PacketOf(wave, w);
        seeds.push_back({"waveform", Bytes(p.begin(), p.end()), {{0, 4, true}}, {}, 0});
        FreeValue(wave, w);
    }
    return seeds;
}

// ---- xml ----------------------------------------------------------------------------

void RunXML(const Bytes& in) {
    if (in.empty()) return;
    ReferencesClosed closed;
    const uInt32 flags = (in[0] & 1) ? (1u << 22) : 0;
    size_t used = 0;
    std::optional<Bytes> td = TakeTD(in.data() + 1, in.size() - 1, &used);
    if (!td) return;
    const TD* t = TDAt(td->data());
    uChar* v = NewDefault(t);
    if (!v) return;
    const size_t at = 1 + used;
    const int32 n = int32(in.size() - at);
    LStrHandle text = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
    (*text)->cnt = n;
    if (n) std::memcpy((*text)->str, in.data() + at, size_t(n));
    if (UnflattenFromXMLLStr(text, t, v, flags) == kMgErrNone) Reflatten(t, v, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    FreeValue(t, v);
}

std::vector<Seed> XMLSeeds() {
    std::vector<Seed> seeds;
    int k = 0;
    for (const Sample& x : Samples(19, 30)) {
        const TD* t = TDAt(x.native.data());
        uChar* v = NewDefault(t);
        if (!v) continue;
        UnflattenFromBufferOrFree(x.flat.data(), 0, t, v, int32(x.flat.size()), 0);
        LStrHandle text = nullptr;
        if (FlattenToXMLLStr(&text, t, v, 0) == kMgErrNone && text) {
            Seed s{"random " + std::to_string(k++), {uint8_t(k & 1)}, {}, {}, 0};
            const Bytes std = StandardOf(x.native);
            s.bytes.insert(s.bytes.end(), std.begin(), std.end());
            s.split = s.bytes.size();
            s.bytes.insert(s.bytes.end(), (*text)->str, (*text)->str + (*text)->cnt);
            // Truncations at every tag's edges.
            for (size_t i = s.split; i < s.bytes.size(); ++i)
                if (s.bytes[i] == '<' || s.bytes[i] == '>') s.cuts.push_back(i);
            seeds.push_back(std::move(s));
        }
        if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
        FreeValue(t, v);
    }
    return seeds;
}

// ---- oldflat ------------------------------------------------------------------------

// The count as given, whatever is there, then the words the input holds.
UHandle WordArrayHandle(const Bytes& in, size_t at, size_t* end) {
    const int32 count = int32(GetBE32(in, at));
    const size_t avail = (in.size() - at - 4) / 2;
    const size_t words = count < 0 ? 0 : std::min<size_t>(size_t(count), avail);
    UHandle h = DSNewHandle(int32(4 + 2 * words));
    if (!h) return nullptr;
    std::memcpy(*h, &count, 4);
    for (size_t i = 0; i < words; ++i) {
        const int16 w = int16(GetBE16(in, at + 4 + 2 * i));
        std::memcpy(*h + 4 + 2 * i, &w, 2);
    }
    *end = at + 4 + 2 * words;
    return h;
}

LStrHandle LStrOf(const uint8_t* p, size_t n) {
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(int32(4 + n)));
    if (!s) return nullptr;
    (*s)->cnt = int32(n);
    if (n) std::memcpy((*s)->str, p, n);
    return s;
}

void RunOldFlat(const Bytes& in) {
    if (in.size() < 5) return;
    const int32 toOld = in[0] & 1;
    size_t at = 0;
    UHandle td = WordArrayHandle(in, 1, &at);
    if (!td) return;
    LStrHandle data = LStrOf(in.data() + at, in.size() - at);
    UHandle newTD = nullptr;
    LStrHandle newData = nullptr;
    if (ConvertOldFlatData(&td, &newTD, &data, &newData, toOld) == kMgErrNone && newTD) {
        // What one direction made, the other takes back.
        UHandle backTD = nullptr;
        LStrHandle backData = nullptr;
        ConvertOldFlatData(&newTD, &backTD, newData ? &newData : nullptr, newData ? &backData : nullptr, !toOld);
        if (backTD) DSDisposeHandle(backTD);
        if (backData) DSDisposeHandle(reinterpret_cast<UHandle>(backData));
    }
    if (newTD) DSDisposeHandle(newTD);
    if (newData) DSDisposeHandle(reinterpret_cast<UHandle>(newData));
    if (data) DSDisposeHandle(reinterpret_cast<UHandle>(data));
    DSDisposeHandle(td);
}

Seed OldFlatSeed(const std::string& name, uint8_t toOld, const Bytes& standard, const Bytes& data) {
    Seed s = WordArraySeed(name, standard, data);
    s.bytes.insert(s.bytes.begin(), toOld);
    for (Word& w : s.words)
        w.offset += 1;
    s.split = 0; // the leading byte is no descriptor
    return s;
}

std::vector<Seed> OldFlatSeeds() {
    std::vector<Seed> seeds;
    // Both formats by hand: {Boolean, String} current and old, a named
    // string, an old array of Booleans (packed).
    seeds.push_back(OldFlatSeed("current {Boolean, String}", 1,
                                {0, 0x12, 0, 0x50, 0, 2, 0, 4, 0, 0x21, 0, 8, 0, 0x30, 0xFF, 0xFF, 0xFF, 0xFF},
                                {1, 0, 0, 0, 2, 'h', 'i'}));
    seeds.push_back(OldFlatSeed("old {Boolean, String}", 0, {0, 0x0E, 0, 0x50, 0, 2, 0, 4, 0, 0x20, 0, 4, 0, 0x30},
                                {0x80, 0, 0, 0, 0, 2, 'h', 'i'}));
    seeds.push_back(OldFlatSeed("named string", 1, {0, 0x0C, 0x40, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 2, 'a', 'b', 0},
                                {0, 0, 0, 1, 'z'}));
    seeds.push_back(OldFlatSeed("old Boolean array", 0, {0, 0x0A, 0, 0x40, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 0, 0x20},
                                {0, 0, 0, 3, 0xA0, 0}));
    // Random descriptors and values in the current format, and what the
    // conversion makes of them in the old one.
    int k = 0;
    for (const Sample& x : Samples(23, 16)) {
        const std::string name = "random " + std::to_string(k++);
        const Bytes standard = StandardOf(x.native);
        seeds.push_back(OldFlatSeed(name, 1, standard, x.flat));
        Bytes in{1};
        PutBE32(in, uint32_t(standard.size() / 2));
        in.insert(in.end(), standard.begin(), standard.end());
        size_t at = 0;
        UHandle td = WordArrayHandle(in, 1, &at);
        LStrHandle data = LStrOf(x.flat.data(), x.flat.size());
        UHandle oldTD = nullptr;
        LStrHandle oldData = nullptr;
        if (td && data && ConvertOldFlatData(&td, &oldTD, &data, &oldData, 1) == kMgErrNone && oldTD && oldData) {
            Bytes oldStandard;
            for (int32 i = 0; i < TDGetI32(*oldTD); ++i) {
                int16 w;
                std::memcpy(&w, *oldTD + 4 + 2 * i, 2);
                PutBE16(oldStandard, uint16_t(w));
            }
            seeds.push_back(
                OldFlatSeed(name + " old", 0, oldStandard, Bytes((*oldData)->str, (*oldData)->str + (*oldData)->cnt)));
        }
        for (UHandle h : {td, oldTD, reinterpret_cast<UHandle>(data), reinterpret_cast<UHandle>(oldData)})
            if (h) DSDisposeHandle(h);
    }
    return seeds;
}

} // namespace

void AddTypedDataTargets(std::vector<Target>& out) {
    // CI counts: a few seconds each under emulation.
    auto add = [&](const char* name, std::vector<Seed> (*seeds)(), void (*run)(const Bytes&), int32 mutations,
                   int32 sweep, bool bigEndian) {
        Target t;
        t.name = name;
        t.start = Start;
        t.stop = Stop;
        t.seeds = seeds;
        t.run = run;
        t.ciMutations = mutations;
        t.ciSweep = sweep;
        t.bigEndian = bigEndian;
        out.push_back(std::move(t));
    };
    add("td", TDSeeds, RunTD, 300, 250, true);
    add("flat", FlatSeeds, RunFlat, 300, 300, true);
    add("variant", VariantSeeds, RunVariant, 250, 300, true);
    add("bitflat", BitFlatSeeds, RunBitFlat, 250, 300, true);
    add("flex", FlexSeeds, RunFlex, 400, 400, false); // flex packets are little-endian
    add("xml", XMLSeeds, RunXML, 250, 250, true);
    add("oldflat", OldFlatSeeds, RunOldFlat, 300, 300, true);
}

} // namespace qxfuzz
