// Builders of refnum descriptors and object-manager identifiers (native byte
// order) for the object-manager tests, and a fixture that starts and stops
// the object manager around each case.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxdata/objmgr.h"
#include "qxdata/td.h"
#include "qxsource/server/omclasstable.h"
#include "qxsource/typeddata/omid.h"

namespace omtest {

using Bytes = std::vector<uChar>;

inline void Put16(Bytes& b, uInt16 v) {
    b.push_back(uChar(v & 0xFF));
    b.push_back(uChar(v >> 8));
}
inline void Put32(Bytes& b, uInt32 v) {
    Put16(b, uInt16(v & 0xFFFF));
    Put16(b, uInt16(v >> 16));
}
// A short string; padded to an even size when asked.
inline void PutPStr(Bytes& b, const std::string& s, bool pad) {
    b.push_back(uChar(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    if (pad && (s.size() + 1) % 2) b.push_back(0);
}

// A descriptor of the given code with body bytes (size word filled in).
inline Bytes TDBytesOf(uChar code, const Bytes& body, uChar flags = 0) {
    Bytes b;
    Put16(b, uInt16(4 + body.size()));
    b.push_back(code);
    b.push_back(flags);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes I32TD() {
    return TDBytesOf(kTDI32, {});
}
inline Bytes VoidTD() {
    return TDBytesOf(kTDVoid, {});
}

// Identifiers (kind word first).
inline Bytes NameId(uInt16 kind, const std::string& cls) {
    Bytes b;
    Put16(b, kind);
    PutPStr(b, cls, false);
    return b;
}
inline Bytes GenericId(uInt16 kind, const std::string& cls, const std::string& type) {
    Bytes b;
    Put16(b, kind);
    PutPStr(b, cls, true);
    PutPStr(b, type, true);
    return b;
}
// Kind 8: class 1 carries two further bytes; other classes a descriptor.
inline Bytes ObjId(int16 objectClass, const Bytes& td = VoidTD()) {
    Bytes b;
    Put16(b, kRefQXObject);
    Put16(b, uInt16(objectClass));
    if (objectClass == 1)
        Put16(b, 0);
    else
        b.insert(b.end(), td.begin(), td.end());
    return b;
}

// A refnum descriptor around an identifier (padded to an even size).
inline Bytes RefTD(const Bytes& id, uChar flags = 0) {
    Bytes body = id;
    if (body.size() % 2) body.push_back(0);
    return TDBytesOf(kTDRefnum, body, flags);
}
inline const TD* AsTD(const Bytes& b) {
    return reinterpret_cast<const TD*>(b.data());
}

// A connector pane: terminals {flags, descriptor with a name}.
struct Terminal {
    uInt16 flags;
    Bytes td; // without a name
    std::string name;
};
inline Bytes Named(const Bytes& td, const std::string& name) {
    Bytes b = td;
    b[3] |= kTDFlagName;
    PutPStr(b, name, true);
    uInt16 size = uInt16(b.size());
    std::memcpy(b.data(), &size, 2);
    return b;
}
inline Bytes Pane(const std::vector<Terminal>& terms) {
    Bytes body;
    Put16(body, uInt16(terms.size()));
    Put16(body, 0);
    for (auto& t : terms)
        Put16(body, t.flags);
    for (auto& t : terms) {
        Bytes n = Named(t.td, t.name);
        body.insert(body.end(), n.begin(), n.end());
    }
    return TDBytesOf(functionCode, body);
}

// A small object class table: class 1 (application), 2 (VI), 3 (control,
// typed) under 4 (generic object), in that order of parents: 3's parent is
// listed after it.
struct ClassTable {
    ClassTable() {
        refs = {RefTD(ObjId(1)), RefTD(ObjId(2)), RefTD(ObjId(3)), RefTD(ObjId(4))};
        entries = {{1, -1, false, AsTD(refs[0])},
                   {2, 3, false, AsTD(refs[1])},
                   {3, 3, true, AsTD(refs[2])},
                   {4, -1, false, AsTD(refs[3])}};
        table = {int32(entries.size()), &Entry};
        gCurrent = this;
    }
    ~ClassTable() {
        OMSetObjClassTable(nullptr);
        gCurrent = nullptr;
    }
    static const OMObjClassEntry* Entry(int32 i) {
        return i >= 0 && i < int32(gCurrent->entries.size()) ? &gCurrent->entries[size_t(i)] : nullptr;
    }
    void Install() { OMSetObjClassTable(&table); }
    std::vector<Bytes> refs;
    std::vector<OMObjClassEntry> entries;
    OMObjClassTable table{};
    static inline ClassTable* gCurrent = nullptr;
};

inline std::string Str(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// Starts the object manager for a case and stops it after.
class OMFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OMInit(), kMgErrNone); }
    void TearDown() override {
        OMUninit();
        OMSetAppResFile(0);
    }
};

} // namespace omtest
