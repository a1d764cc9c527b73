// Variants: a value of any type together with a private copy of its type
// descriptor and a sorted list of named attributes, each itself a variant.
// In a VI's data a variant datum is one pointer to a QxVariant; null is the
// empty variant.
//
//     QxVariant* v = NewQxVariant();
//     v->SetContents(&x, BuiltinTD(kTDI32), false);
//     v->SetAttribute(name, len, BuiltinTD(kBTDString), &str, nullptr);
//     QxVariantDestroy(v);
//
// The attribute list is a handle: int32 count, then count entries of
// {LStrHandle name, QxVariant* value}, sorted by name (bytes compared as
// unsigned values, a shorter name before a longer one that starts with it),
// names unique and never empty. It is exactly the data of the attribute-list
// type (QxVariantAttrListTD), through which it is copied, compared and
// flattened.
//
// The data operations reach variants directly; InitQxVariants has nothing to
// set up and stays as the start-up step that stands for the module. The
// routines for compiled code are in VariantGenCodeList. A variant is used by
// one thread at a time; only the interface's reference count is changed
// atomically, since holders of the interface may hand it between threads.
#pragma once

#include <atomic>

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

class QXDataReader;
class QXDataWriter;
struct GenCodeEntry;
struct PathRec;

// Errors of the variant operations.
constexpr MgErr kMgErrVariantNoAttr = 90;      // attribute not found, or no attributes
constexpr MgErr kMgErrVariantNoConvert = 91;   // the stored type cannot become the requested one
constexpr MgErr kMgErrVariantBadAccess = 8383; // a typed interface accessor that does not fit
constexpr int32 kQxEFail = int32(0x80004005);
constexpr int32 kQxENotImpl = int32(0x80004001);

// The number of operations in the interface table.
constexpr int32 kQxVariantIfaceSlots = 57;
using QxVariantIfaceProc = void (*)();

struct QxVariant {
    const QxVariantIfaceProc* iface; // the interface table (57 operations)
    TD* type;                        // private copy; null when empty
    UPtr data;                       // DataSize(type) bytes; null when empty or size 0
    UHandle attrs;                   // the attribute list; null when none
    std::atomic<int32> refCount;     // 1 after construction
    int32 transCount;                // 0 after construction

    MgErr SetContents(const void* src, const TD* td, bool keepAttributes);
    MgErr GetContents(void* dst, const TD* dstType) const;
    const TD* GetTD() const;
    UPtr GetData() const { return data; }
    MgErr Clear();
    MgErr Assign(const QxVariant* src);
    static int32 Compare(const QxVariant* a, const QxVariant* b);
    bool IsEmpty() const { return !type && !attrs; }
    MgErr SetAttribute(const uChar* name, int32 len, const TD* td, const void* value, bool* existed);
    MgErr GetAttribute(const uChar* name, int32 len, const TD* dstType, void* dst) const;
    bool HasAttribute(const uChar* name, int32 len) const { return GetAttributeIndex(name, len) >= 0; }
    int32 GetAttributeIndex(const uChar* name, int32 len) const;
    MgErr DeleteAttribute(const uChar* name, int32 len);
    MgErr ClearAttributes();
    int32 AttributeCount() const;
    MgErr GetAttributeList(UHandle* names, UHandle* values) const;
    int32 Flatten(QXDataWriter* w) const;
    MgErr Unflatten(QXDataReader* r);
    // Sets the contents (and the attributes) from the flex packet at packet,
    // of which avail bytes may be read (qxsource/typeddata/flex.h): 42 for a bad packet.
    MgErr SetFromFlexBytes(const uChar* packet, int32 avail);
    int32 Footprint() const;
    static int32 IsSane(const QxVariant* v, bool abort);
};
static_assert(sizeof(QxVariant) == 6 * sizeof(void*) || sizeof(void*) == 8);

// The attribute-list type: 1-D array of {String, Variant}.
const TD* QxVariantAttrListTD();

// A constructed empty variant (null when memory is short); destroyed with
// QxVariantDestroy.
QxVariant* NewQxVariant();
// Start-up and shutdown: install and remove the seams. Start-up answers 0.
MgErr InitQxVariants();
void UninitQxVariants();
// True when v is null or empty.
bool QxVariantIsDefault(const QxVariant* v);

// The interface operations used by holders of the COM-style interface.
extern "C" {
QX_CALLBACK int32 QxVariantIfaceAddRef(QxVariant* v) noexcept;
QX_CALLBACK int32 QxVariantIfaceRelease(QxVariant* v) noexcept;
}

// The routines that compiled code calls (slots 528-538, 685-687, 698).
extern "C" {
QX_CALLBACK int32 QxVariantCompare(const QxVariant* a, const QxVariant* b) noexcept;
QX_CALLBACK MgErr QxVariantSetFromPtr(const QxVariant* src, QxVariant** var) noexcept;
QX_CALLBACK MgErr QxVariantRelease(QxVariant** var) noexcept;
QX_CALLBACK MgErr QxVariantFromFlatData(LStrHandle data, UHandle typeArray, QxVariant** var) noexcept;
QX_CALLBACK MgErr QxVariantToFlatYData(const QxVariant* v, LStrHandle* dataOut, UHandle* typeOut) noexcept;
QX_CALLBACK MgErr QxVariantFromData(const void* data, UHandle typeBase, int32 offset, QxVariant** var) noexcept;
QX_CALLBACK MgErr QxVariantToData(const QxVariant* v, void* dst, UHandle typeBase, int32 offset) noexcept;
QX_CALLBACK MgErr QxVariantSetAttr(QxVariant** var, LStrHandle name, void* value, UHandle typeBase, int32 offset,
                                   Bool8* replaced) noexcept;
QX_CALLBACK MgErr QxVariantGetAttr(QxVariant** var, LStrHandle name, void* dst, UHandle typeBase, int32 offset,
                                   Bool8* found) noexcept;
QX_CALLBACK MgErr QxVariantDeleteAttr(QxVariant** var, LStrHandle name, Bool8* found) noexcept;
QX_CALLBACK MgErr QxVariantGetAttrList(const QxVariant* v, UHandle* names, UHandle* values) noexcept;
QX_CALLBACK MgErr QxVariantInitDefault(QxVariant** var) noexcept;
QX_CALLBACK MgErr QxVariantDestroy(QxVariant* v) noexcept;
QX_CALLBACK MgErr QxVariantArrayToArray(const QxVariant* variants, int32 n, UHandle* array) noexcept;
QX_CALLBACK MgErr QxVariantUnsupported() noexcept;
}

const GenCodeEntry* VariantGenCodeList(int32* count);
