// Datalog files. Owns the file format: the 16-byte header {"DTLG", version,
// record count, root index block}, the stored record type, the records and
// the index blocks. Calls the file manager, the type-descriptor validator,
// standardisation and mutation, and the flattened form.
//
// Invariants:
//  1. Every offset, size and index slot read from a file is formed in 64
//     bits and checked against the file's size before it is used; a value
//     outside the file answers 6.
//  2. A stored descriptor passes the validator before anything walks it.
#include "qxsource/dio/datalog.h"

#include <cstring>

#include "qxapi/memory.h"
#include "qxdata/tdcompare.h"
#include "qxdata/tdvalidate.h"

namespace {

constexpr uInt32 kMagic = 0x44544C47; // "DTLG" read big-endian

uInt32 GetBE32(const uChar* p) {
    return uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | p[3];
}
uInt16 GetBE16(const uChar* p) {
    return uInt16(p[0] << 8 | p[1]);
}

// Compatible for reading records: no difference beyond names, limits and
// tags.
bool TypesCompatible(const TD* stored, const TD* expected) {
    const int32 harmless =
        kTDDiffNoConversion | kTDDiffNames | kTDDiffEnumNames | kTDDiffStringTag | kTDDiffLimits | kTDDiffLimitsTighter;
    return (CompareTDCompatible(stored, expected) & ~harmless) == 0;
}

} // namespace

FlatVersion DatalogCurrentVersion() {
    FlatVersion v = TDCurrentVersion();
    return v > kDatalogMaxVersion ? kDatalogMaxVersion : v;
}

FlatVersion DatalogTypeVersion(const TD*) {
    return DatalogCurrentVersion();
}

FlatVersion DatalogFlatVersion(uInt32 version) {
    if (version == 2) return 0x4008000;
    if (version == 3) return 0x5008000;
    return version;
}

int32 DatalogIndexLevels(uInt32 x) {
    int32 n = 0;
    while ((x >>= 7) > 0)
        ++n;
    return n;
}

MgErr DatalogReadHeader(File f, int32* status, UHandle* typeTable, int32 typeOffset, uInt32* version, int32* mutated,
                        UHandle* storedType) {
    int32 st = 1, changed = 0;
    uInt32 ver = 0;
    if (storedType) *storedType = nullptr;
    int32 pos = 0;
    MgErr err = FMTell(f, &pos);
    UHandle td = nullptr;
    if (!err) err = FMSeek(f, 0, kFMFromStart);
    uChar head[20];
    int32 got = 0;
    if (!err) err = FMRead(f, sizeof head, &got, head);
    if (err == kMgErrEOF || (!err && got < int32(sizeof head))) {
        err = kMgErrNone; // too short to be a datalog: status 1
    } else if (!err && GetBE32(head) == kMagic) {
        ver = GetBE32(head + 4);
        const int32 n = GetBE16(head + 16);
        if (ver >= 2 && ver <= DatalogCurrentVersion() && n >= 4) {
            const FlatVersion fv = DatalogFlatVersion(ver);
            td = AZNewHandle(n);
            err = td ? kMgErrNone : MgErr(kMgErrMemFull);
            if (!err) {
                std::memcpy(*td, head + 16, 4);
                if (n > 4) {
                    got = 0;
                    err = FMRead(f, n - 4, &got, *td + 4);
                    if (err == kMgErrEOF || (!err && got < n - 4)) err = kMgErrIO;
                }
            }
            // The descriptor is outside input: validated before any walk.
            if (!err) {
                TDValidateOpts opts;
                opts.version = fv;
                opts.flags = kTDValStandardOrder;
                if (TDValidate(*td, n, opts) != kMgErrNone) err = kMgErrIO;
            }
            if (!err) err = TDStandardizeCore(TDAt(*td), 0, fv) ? MgErr(kMgErrIO) : MgErr(kMgErrNone);
            if (!err) err = MutateTypeMap(td, 0, 0, fv, &changed);
            if (!err && DefinedType(TDAt(*td))) st = 0;
        }
    }
    if (!err && typeTable) {
        if (st != 0 || !*typeTable) {
            err = kMgErrNotADatalog;
        } else if (!TypesCompatible(TDAt(*td), TDAt(**typeTable + typeOffset))) {
            err = kMgErrNotADatalog;
        }
    }
    FMSeek(f, pos, kFMFromStart);
    if (status) *status = st;
    if (version) *version = st == 0 ? ver : 0;
    if (mutated) *mutated = changed;
    if (!err && st == 0 && storedType) {
        *storedType = td;
        td = nullptr;
    }
    if (td) AZDisposeHandle(td);
    return err;
}

bool DatalogFileMatchesType(Path path, UHandle* typeTable, int32 typeOffset) {
    File f = nullptr;
    if (FMOpen(&f, path, kFMOpenRead, kFMDenyNone) != kMgErrNone) return false;
    int32 status = 1;
    MgErr err = DatalogReadHeader(f, &status, typeTable, typeOffset, nullptr, nullptr);
    FMClose(f);
    return !err && status == 0;
}
