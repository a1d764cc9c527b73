// Comparison of digital table data. Reads the two handles of each table
// through bounds taken from the handles' own sizes: a count or a row size that
// does not fit its handle makes the value compare as different (with a
// warning) instead of reading past the block. No state, no locks.
#include "qxsource/vi/digitaltable.h"

#include <cstdint>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"

namespace {

struct TableView {
    const int32* starts = nullptr; // null: row r begins at sample r
    int32 nStarts = 0;
    const uChar* bytes = nullptr;
    int32 rows = 0;
    int32 width = 0;
    bool sound = true;

    int32 Start(int32 r) const { return starts ? starts[r] : r; }
    const uChar* Row(int32 r) const { return bytes + int64_t(r) * width; }
};

int32 Word(UHandle h, int32 at) {
    int32 v;
    std::memcpy(&v, *h + at, 4);
    return v;
}

TableView View(const QXDigitalTable* t) {
    TableView v;
    if (!t) return v;
    if (t->data && *t->data) {
        int32 size = DSGetHandleSize(t->data);
        if (size >= 8) {
            v.rows = Word(t->data, 0);
            v.width = Word(t->data, 4);
            if (v.rows < 0 || v.width < 0 || (v.width && v.rows > (size - 8) / v.width)) {
                v.sound = false;
                v.rows = v.width = 0;
            } else {
                v.bytes = *t->data + 8;
            }
        }
    }
    if (t->transitions && *t->transitions) {
        int32 size = DSGetHandleSize(t->transitions);
        int32 n = size >= 4 ? Word(t->transitions, 0) : 0;
        if (n < 0 || n > (size - 4) / 4) {
            v.sound = false;
        } else if (n > 0) {
            v.starts = reinterpret_cast<const int32*>(*t->transitions + 4);
            v.nStarts = n;
            // A row needs its start; rows without one are not part of the table.
            if (v.rows > n) v.rows = n;
        }
    }
    return v;
}

int32 CompareTables(const TableView& a, const TableView& b) {
    if (a.rows == 0 && b.rows == 0) return 0;
    if (a.width != b.width) return 1;
    if (a.rows == 0 || b.rows == 0) return 1;
    if (!a.starts && !b.starts)
        return a.rows == b.rows && std::memcmp(a.bytes, b.bytes, size_t(int64_t(a.rows) * a.width)) == 0 ? 0 : 1;
    // Where both tables list their transitions, the last rows must begin at
    // one sample; a table without them is walked sample by sample instead.
    if (a.starts && b.starts && a.Start(a.rows - 1) != b.Start(b.rows - 1)) return 1;
    if (a.Start(0) != b.Start(0)) return 1;
    int32 ra = 0, rb = 0;
    // Each step advances at least one row, so the walk ends.
    for (int32 guard = 0; guard <= a.rows + b.rows; ++guard) {
        if (std::memcmp(a.Row(ra), b.Row(rb), size_t(a.width)) != 0) return 1;
        if (ra == a.rows - 1) return 0;
        int64_t na = a.Start(ra + 1);
        int64_t nb = rb + 1 < b.rows ? int64_t(b.Start(rb + 1)) : INT64_MAX;
        if (na <= nb) ++ra;
        if (nb <= na) ++rb;
    }
    return 1;
}

int32 CompareWithBoolean(const TableView& t, bool value) {
    if (!t.bytes || t.rows == 0) return 1;
    const int64_t n = int64_t(t.rows) * t.width;
    for (int64_t i = 0; i < n; ++i) {
        uChar s = t.bytes[i];
        bool ok = value ? (s == 1 || s == 4) : (s == 0 || s == 3);
        if (!ok) return 1;
    }
    return 0;
}

} // namespace

extern "C" int32 CmpDigitalTableData(int32 kind1, const void* value1, int32 kind2, const void* value2) noexcept {
    if (kind1 == kDigitalKindTable && kind2 == kDigitalKindTable) {
        TableView a = View(static_cast<const QXDigitalTable*>(value1));
        TableView b = View(static_cast<const QXDigitalTable*>(value2));
        if (!a.sound || !b.sound) {
            DWarn("CmpDigitalTableData: table counts do not fit their handles");
            return 1;
        }
        return CompareTables(a, b);
    }
    if ((kind1 == kDigitalKindTable && kind2 == kDigitalKindBoolean) ||
        (kind1 == kDigitalKindBoolean && kind2 == kDigitalKindTable)) {
        const void* table = kind1 == kDigitalKindTable ? value1 : value2;
        const void* boolean = kind1 == kDigitalKindTable ? value2 : value1;
        TableView t = View(static_cast<const QXDigitalTable*>(table));
        if (!t.sound || !boolean) return 1;
        return CompareWithBoolean(t, *static_cast<const uChar*>(boolean) != 0);
    }
    DWarn("CmpDigitalTableData : type combination not supported!!!");
    return 1;
}
