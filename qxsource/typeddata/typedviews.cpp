// Typed views of strings and arrays (typedviews.h): QXSubString over its
// seven storage kinds, the long-string helpers, QXDataPtr, QXArrayPtr,
// NumArray1D and QXStrWrapper.
//
// Invariants:
//  1. A view's (text, len) always describe its storage as it is after the
//     last operation, also after a failed one.
//  2. Kinds 4 and 5 keep a NUL after the text; kind 4 and 12 keep the length
//     byte in step with len.
//  3. A fixed-length long string keeps its length equal to its room.
// Calls the memory manager, the printf engine, the number conversion, the
// data operations, the conversion and the array sizing. No state, no locks.

#include "qxsource/typeddata/typedviews.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/time/KQTime.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"

namespace {

// The variable may lie at any address, so the handle is copied out bytewise instead of being read
// through a cast pointer.
LStrHandle LoadLStr(const void* var) {
    LStrHandle h;
    std::memcpy(&h, var, sizeof h);
    return h;
}
// A long string is a handle to a four-byte count followed by the text. A null handle stands for
// the empty string, so it reads as length 0 here and as null text in TextOf.
int32 LenOf(LStrHandle h) {
    return h ? TDGetI32(*h) : 0;
}
char* TextOf(LStrHandle h) {
    return h ? reinterpret_cast<char*>(*h) + 4 : nullptr;
}
int32 CStrLen(const char* s) {
    return s ? int32(std::strlen(s)) : 0;
}
// Folds the ASCII capitals only, as 'A' (65) to 'a' (97). Bytes above 127 pass unchanged, so
// accented letters still compare as different in CaseCmpBuf.
uChar Lower(uChar c) {
    return (c >= 'A' && c <= 'Z') ? uChar(c + 32) : c;
}

} // namespace

// ---- Long-string helpers -------------------------------------------------------------------

MgErr LStrSetLen(void* var, int32 n) {
    // The upper limit keeps n + 4 within int32.
    if (!var || n < 0 || n > INT32_MAX - 4) return kMgErrArg;
    UHandle h = QxLoadHandle(var);
    // An empty string has no handle at all, so callers must expect a null variable after a
    // successful call with n = 0.
    if (n == 0) {
        if (h) DSDisposeHandle(h);
        QxStoreHandle(var, nullptr);
        return kMgErrNone;
    }
    if (!h) {
        h = DSNewHandle(n + 4);
        if (!h) return kMgErrMemFull;
        QxStoreHandle(var, h);
    } else if (DSGetHandleSize(h) != n + 4) {
        // When the resize fails, the length is not touched and the variable still holds its old
        // handle, so a view that reloads from it finds the old count.
        MgErr err = DSSetHandleSize(h, n + 4);
        if (err) return err;
    }
    // The count is written after sizing, through a fresh *h, because the block may have moved.
    // Text bytes gained by growing are not filled here; the caller writes them.
    TDPutI32(*h, n);
    return kMgErrNone;
}

MgErr LStrSetBuf(void* var, const void* p, int32 n) {
    MgErr err = LStrSetLen(var, n);
    // With n = 0 the handle is gone by now, so there is nothing to copy into and p may be null.
    if (err || n == 0) return err;
    std::memmove(*QxLoadHandle(var) + 4, p, size_t(n));
    return kMgErrNone;
}

MgErr LStrSetBounded(void* var, const void* p, int32 n, int32 bound) {
    if (bound == -1) return LStrSetBuf(var, p, n);
    if (!var || n < 0) return kMgErrArg;
    const int32 c = TDLimitCount(bound);
    UHandle h = QxLoadHandle(var);
    // The handle must already have exactly the bound's capacity, as nothing is resized here. For a
    // capacity of 10 that means a handle of 14 bytes; a null handle counts as room 0 and passes
    // only when the capacity is 0 too.
    const int32 room = h ? DSGetHandleSize(h) - 4 : 0;
    if (room != c) return kMgErrArg;
    if (!h) return kMgErrNone;
    const int32 k = n < c ? n : c;
    if (k > 0) std::memmove(*h + 4, p, size_t(k));
    // A fixed string only gets its text replaced: with capacity 10 and n = 4, four bytes are
    // copied, six are zeroed and the count stays 10. A merely bounded string gets the count 4, and
    // its bytes after that keep their old content.
    if (TDLimitIsFixed(bound)) {
        if (TDGetI32(*h) != c) DAbort("fixed string len prealloc'd wrong?");
        if (c > k) std::memset(*h + 4 + k, 0, size_t(c - k));
    } else {
        TDPutI32(*h, k);
    }
    return kMgErrNone;
}

MgErr LStrToCBuf(const void* var, char* buf, int32 size) {
    return QXSubString::FromLStrRef(var).ToCStr(buf, size);
}

void DisposeHandleVar(void* var) {
    if (!var) return;
    UHandle h = QxLoadHandle(var);
    if (h) DSDisposeHandle(h);
    QxStoreHandle(var, nullptr);
}

// Unlike DisposeHandleVar this frees a plain pointer block, not a handle, so the two must not be
// swapped. Clearing the variable makes a second call harmless.
void DSDisposePtrAndClear(void* var) {
    if (!var) return;
    UPtr p;
    std::memcpy(&p, var, sizeof p);
    if (p) DSDisposePtr(p);
    p = nullptr;
    std::memcpy(var, &p, sizeof p);
}

// ---- QXSubString construction ---------------------------------------------------------------

QXSubString QXSubString::FromLStr(LStrHandle h) {
    return {TextOf(h), LenOf(h), 1, kQXSubStrReadOnly, 0};
}
// The view is a snapshot of the handle's current block. Resizing or freeing the string elsewhere
// leaves text and len stale.
QXSubString QXSubString::FromLStrRef(const void* var) {
    return FromLStr(var ? LoadLStr(var) : nullptr);
}
QXSubString QXSubString::FromBuf(const void* p, int32 n) {
    // The const is cast away only to fit the shared text field. The read-only kind is what keeps
    // Resize and Replace from writing through it. A null buffer becomes an empty view whatever n
    // says.
    return {static_cast<char*>(const_cast<void*>(p)), p ? n : 0, 1, kQXSubStrReadOnly, 0};
}
QXSubString QXSubString::OnCBuf(int32 capacity, char* buf, int32 len) {
    // The capacity counts the closing NUL, so a 16-byte buffer takes at most 15 characters.
    return {buf, len, 1, kQXSubStrCBuf, capacity};
}
QXSubString QXSubString::OnPStrBuf(uChar* pstr) {
    // The text starts after the length byte, while target keeps the start of the buffer so that
    // Resize can update that byte.
    return {reinterpret_cast<char*>(pstr + 1), pstr[0], 1, kQXSubStrPStrBuf, reinterpret_cast<intptr_t>(pstr)};
}
QXSubString QXSubString::OnLStrHandle(void* var) {
    LStrHandle h = LoadLStr(var);
    // Target holds the address of the variable, not the handle, because resizing may create,
    // replace or free the handle. The variable must outlive the view.
    return {TextOf(h), LenOf(h), 1, kQXSubStrLStrHandle, reinterpret_cast<intptr_t>(var)};
}
QXSubString QXSubString::OnAZPStr(UHandle h) {
    return {reinterpret_cast<char*>(*h + 1), (*h)[0], 1, kQXSubStrAZPStr, reinterpret_cast<intptr_t>(h)};
}
QXSubString QXSubString::InitOwnBuf(QXSubStringBuf* own) {
    // Any handle value already in the record is overwritten without being freed, so this is for a
    // new record or one emptied by Resize(0). The view points into the record, which must stay in
    // place while the view is used.
    own->spilled = 0;
    own->handle = nullptr;
    own->buffer[0] = 0;
    return {own->buffer, 0, 1, kQXSubStrOwnBuf, reinterpret_cast<intptr_t>(own)};
}

// ---- QXSubString editing ---------------------------------------------------------------------

MgErr QXSubString::Resize(int32 n) {
    // Changes the length and keeps the text up to the shorter of the old and new lengths. Each
    // kind applies its own limit before it changes anything, and text is refreshed where the
    // storage can move, so pointers taken from the view earlier may be stale afterwards.
    if (n < 0) return kMgErrArg;
    switch (kind) {
    case kQXSubStrReadOnly:
    case kQXSubStrFixed2:
    case kQXSubStrFixed3:
        DWarn("Cant resize fixed strings");
        return kMgErrArg;
    case kQXSubStrPStrBuf: {
        // The buffer is taken to be 256 bytes: one for the length, up to 254 of text and one for
        // the NUL. With n = 254 the NUL lands at index 255.
        if (n > 254) return kMgErrArg;
        uChar* p = reinterpret_cast<uChar*>(target);
        p[0] = uChar(n);
        p[1 + n] = 0;
        len = n;
        return kMgErrNone;
    }
    case kQXSubStrCBuf:
        if (n > int32(target) - 1) return kMgErrArg;
        text[n] = 0;
        len = n;
        return kMgErrNone;
    case kQXSubStrLStrHandle: {
        void* var = reinterpret_cast<void*>(target);
        MgErr err = LStrSetLen(var, n);
        // Reloaded even after an error, so that text and len follow whatever handle the variable
        // now holds. After n = 0 the text is null.
        LStrHandle h = LoadLStr(var);
        text = TextOf(h);
        len = LenOf(h);
        return err;
    }
    case kQXSubStrAZPStr: {
        if (n > 255) return kMgErrArg;
        UHandle h = reinterpret_cast<UHandle>(target);
        // The place of the text is kept as an offset, because the block may move when the handle
        // is resized.
        const int32 offset = int32(reinterpret_cast<uChar*>(text) - *h);
        const int32 size = AZGetHandleSize(h);
        // Other data may follow the string in the same handle and has to move with its end. With
        // size 10, offset 1 and len 3 the tail is 6 bytes; growing to n = 5 makes the handle 12
        // bytes and moves the tail from 4 to 6.
        const int32 tail = size - offset - len;
        const int32 newSize = size + n - len;
        if (n > len) {
            // Growing needs the room before the tail can move up, so a failed allocation returns
            // with nothing changed.
            MgErr err = AZSetHandleSize(h, newSize);
            if (err) return err;
            std::memmove(*h + offset + n, *h + offset + len, size_t(tail));
        } else {
            // Shrinking goes the other way round: the tail must move down first, or the smaller
            // size would cut it off.
            std::memmove(*h + offset + n, *h + offset + len, size_t(tail));
            AZSetHandleSize(h, newSize);
        }
        text = reinterpret_cast<char*>(*h + offset);
        (*h)[offset - 1] = uChar(n);
        len = n;
        return kMgErrNone;
    }
    case kQXSubStrOwnBuf: {
        auto* own = reinterpret_cast<QXSubStringBuf*>(target);
        if (n <= 255) {
            // A spilled text is longer than 255 bytes, so the handle surely holds the n bytes
            // copied back. Freeing it here is what makes Resize(0) the cleanup for this kind;
            // without that call the handle leaks.
            if (own->spilled) {
                std::memcpy(own->buffer, TextOf(own->handle), size_t(n));
                LStrSetLen(&own->handle, 0);
                own->spilled = 0;
            }
            text = own->buffer;
            len = n;
            return kMgErrNone;
        }
        MgErr err = LStrSetLen(&own->handle, n);
        // On the first spill the old text moves over, as in growing from 200 to 300 bytes, where
        // 200 are copied. If the handle could not be made, spilled stays 0 and the view remains on
        // the buffer with its old length.
        if (own->handle && !own->spilled) {
            std::memcpy(TextOf(own->handle), own->buffer, size_t(len < n ? len : n));
            own->spilled = 1;
        }
        if (own->spilled) {
            text = TextOf(own->handle);
            len = LenOf(own->handle);
        }
        return err;
    }
    default:
        // An unknown kind reports success without changing anything, which is why
        // QXSubStringPrintf checks the length again after resizing.
        return kMgErrNone;
    }
}

MgErr QXSubString::SetBuf(const void* p, int32 n) {
    if (n < 0 || (n > 0 && !p)) return kMgErrArg;
    // The source may lie in this view's own text: kept aside first.
    if (n > 0 && text && static_cast<const char*>(p) >= text && static_cast<const char*>(p) < text + len) {
        // Resize may move, free or cut the very bytes p points to. The copy lies outside this
        // view, so the nested call takes the plain path, and the final Resize(0) frees the copy's
        // handle if it spilled.
        QXSubStringBuf tmp;
        QXSubString copy = InitOwnBuf(&tmp);
        MgErr err = copy.SetBuf(p, n);
        if (!err) err = SetBuf(copy.text, copy.len);
        copy.Resize(0);
        return err;
    }
    MgErr err = Resize(n);
    if (err) return err;
    if (n > 0) std::memcpy(text, p, size_t(n));
    return kMgErrNone;
}
MgErr QXSubString::SetLStr(LStrHandle h) {
    return SetBuf(TextOf(h), LenOf(h));
}
MgErr QXSubString::SetSubStr(const QXSubString& other) {
    return SetBuf(other.text, other.len);
}
MgErr QXSubString::SetCStr(const char* s) {
    // A null s has length 0 and so empties the view.
    return SetBuf(s, CStrLen(s));
}
MgErr QXSubString::AppendCStr(const char* s) {
    return Replace(s, CStrLen(s), len, 0);
}
MgErr QXSubString::InsertCStr(const char* s, int32 at) {
    return Replace(s, CStrLen(s), at, 0);
}

MgErr QXSubString::Replace(const void* src, int32 n, int32 at, int32 count) {
    const int32 c = len;
    // A position outside the text, negative ones included, means the end, so the edit becomes an
    // append.
    if (at < 0 || at > c) at = c;
    if (n < 0 || count < 0 || count > c || at + count > c) {
        DWarn("BadParams");
        DPrintf("Bad Params:at:%d\tdstLen:%d\tSize:%d \n", int(at), int(count), int(c));
        return kMgErrArg;
    }
    // Only kind 1 is refused outright. Kinds 2 and 3 get past this and can be overwritten in place
    // when n equals count, since no Resize is needed then; any other edit fails in Resize.
    if (kind == kQXSubStrReadOnly) {
        DWarn("Can't Change Fixed Strings!");
        return kMgErrArg;
    }
    // A source inside this view's own text would move under the edit.
    if (src && n > 0 && text && static_cast<const char*>(src) >= text && static_cast<const char*>(src) < text + len) {
        QXSubStringBuf tmp;
        QXSubString copy = InitOwnBuf(&tmp);
        MgErr err = copy.SetBuf(src, n);
        if (!err) err = Replace(copy.text, n, at, count);
        copy.Resize(0);
        return err;
    }
    // The tail is what follows the removed range. For "abcdef" with at 2, count 1 and n 3 it is 3
    // bytes: the view grows to 8 and the tail moves from 3 to 5, leaving 2 to 4 for the new text.
    const int32 tail = c - at - count;
    if (n > count) {
        MgErr err = Resize(c + n - count);
        if (err) return err;
        if (tail > 0) std::memmove(text + at + n, text + at + count, size_t(tail));
    } else if (n < count) {
        if (tail > 0) {
            if (!text) {
                DWarn("This shouldn't happen");
                return kMgErrArg;
            }
            // The tail goes down by exchange: the removed bytes end up just
            // past the new end, so a failed resize can put them back.
            std::rotate(text + at + n, text + at + count, text + c);
        }
        // For "abcdef" with at 1, count 3 and n 1 the exchange gives "abefcd", and cutting to 4
        // leaves "abef" before the new byte goes in at 1. Had the resize failed, the second
        // exchange would turn "abefcd" back into "abcdef".
        MgErr err = Resize(c + n - count);
        if (err) {
            if (tail > 0 && text) std::rotate(text + at + n, text + at + n + tail, text + c);
            return err;
        }
    }
    // A null src with n > 0 only opens the gap, and the caller fills those n bytes.
    if (src && n > 0) std::memcpy(text + at, src, size_t(n));
    return kMgErrNone;
}

int32 QXSubString::CmpBuf(const void* p, int32 n) const {
    // Empty views are settled before memcmp because their text may be null.
    if (len == 0) return n == 0 ? 0 : -1;
    if (n == 0) return 1;
    const int32 m = len < n ? len : n;
    const int32 r = std::memcmp(text, p, size_t(m));
    if (r) return r < 0 ? -1 : 1;
    // With an equal common part the result is the length difference, so "abc" against "abcde"
    // gives -2. Callers should test only the sign.
    return len - n;
}

int32 QXSubString::CaseCmpBuf(const void* p, int32 n) const {
    if (len == 0) return n == 0 ? 0 : -1;
    if (n == 0) return 1;
    const int32 m = len < n ? len : n;
    const uChar* a = reinterpret_cast<const uChar*>(text);
    const uChar* b = static_cast<const uChar*>(p);
    for (int32 i = 0; i < m; ++i)
        if (Lower(a[i]) != Lower(b[i])) return int32(Lower(a[i])) - int32(Lower(b[i]));
    return len - n;
}

MgErr QXSubString::ToCStr(char* buf, int32 size) const {
    if (!buf || size < 1) {
        DWarn("Bad Arg");
        return kMgErrArg;
    }
    // Longer text is cut without an error: with size 4 and ten characters, three are copied,
    // followed by the NUL.
    const int32 n = len < size - 1 ? len : size - 1;
    if (n > 0) std::memcpy(buf, text, size_t(n));
    buf[n] = 0;
    return kMgErrNone;
}

MgErr QXSubStringPrintf(QXSubString* view, const char* fmt, va_list args, bool append) {
    if (!view) {
        DWarn("Bad string ptr");
        return kMgErrArg;
    }
    va_list count;
    // The arguments are walked twice, once to count and once to write, and a va_list cannot be
    // reused after the first walk, so the count runs on a copy.
    va_copy(count, args);
    const int32 fmtLen = CStrLen(fmt);
    const int32 size = SPrintfv(nullptr, 0, fmt, fmtLen, count);
    va_end(count);
    const int32 old = append ? view->len : 0;
    // Sizing comes before any output, so text beyond the storage's limit is refused whole instead
    // of being cut.
    MgErr err = view->Resize(old + size);
    if (err) return err;
    if (view->len != old + size) {
        DWarn("QXSubStringPrintf error");
        return kMgErrArg;
    }
    if (size > 0) SPrintfv(view->text + old, size, fmt, fmtLen, args);
    return kMgErrNone;
}

MgErr QXSubString::Printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    MgErr err = QXSubStringPrintf(this, fmt, args, false);
    va_end(args);
    return err;
}

MgErr QXSubString::AppendPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    MgErr err = QXSubStringPrintf(this, fmt, args, true);
    va_end(args);
    return err;
}

// ---- QXDataPtr ----------------------------------------------------------------------------------

namespace {

const TD* LookThrough(const TD* td) {
    return TDEffective(td);
}

bool IsTimeStamp(const TD* td) {
    return TDIsTimeStamp(td);
}

AbsTime LoadTime(const void* p) {
    AbsTime t;
    std::memcpy(&t, p, sizeof t);
    return t;
}

// The double of a timestamp by its words (a negative one negated first).
float64 TimeToDouble(const AbsTime& t) {
    // The words run from lowest to highest, so the negation below can carry upwards as in one
    // 128-bit number. For minus half a second they are 0, 80000000, FFFFFFFF and FFFFFFFF in hex;
    // inverting and adding 1 leaves only 80000000 in the second, which is 0.5, and the sign is put
    // back at the end.
    uInt32 w[4] = {t.fracLo, t.fracHi, t.secLo, uInt32(t.secHi)};
    const bool negative = (w[3] & 0x80000000u) != 0;
    if (negative) {
        uInt32 carry = 1;
        for (uInt32& x : w) {
            const uInt64 v = uInt64(~x) + carry;
            x = uInt32(v);
            carry = uInt32(v >> 32);
        }
    }
    const float64 v =
        std::ldexp(float64(w[0]), -64) + std::ldexp(float64(w[1]), -32) + float64(w[2]) + std::ldexp(float64(w[3]), 32);
    return negative ? -v : v;
}

} // namespace

int32 QXDataPtr::TypeCode() const {
    return TDCode(TDSkipWrapper(td));
}

int32 QXDataPtr::NumElts() const {
    const TD* t = TDSkipWrapper(td);
    switch (TDCode(t)) {
    case kTDArray: {
        UHandle h = QxLoadHandle(data);
        // A null handle is an empty array. A negative result from the count is also reported as 0,
        // so loops over the elements need no check of their own.
        if (!h) return 0;
        const int32 n = ComputeNumElts(TDArrayDims(t), reinterpret_cast<const int32*>(*h));
        return n < 0 ? 0 : n;
    }
    case kTDSubArray: {
        const void* base;
        // A sub-array value starts with a four-byte data pointer, and its dimension records follow
        // at offset 4. A null pointer means no elements.
        std::memcpy(&base, data, 4);
        if (!base) return 0;
        const int32 n =
            ComputeNumEltsStrided(TDArrayDims(t), reinterpret_cast<const int32*>(static_cast<uChar*>(data) + 4));
        return n < 0 ? 0 : n;
    }
    case kTDCluster:
        return TDEltCount(t);
    default:
        return 1;
    }
}

QXEltCursor QXDataPtr::FirstElt() const {
    const TD* t = LookThrough(td);
    switch (TDCode(t)) {
    case kTDArray: {
        UHandle h = QxLoadHandle(data);
        return {TDArrayElt(t), h ? *h + DOArrayHdr(t) : nullptr, 0};
    }
    case kTDCluster:
        return {TDClusterFirstElt(t), TDAlignedPtr(TDClusterFirstElt(t), data), 1};
    default:
        // Any other type is its own single element, and it keeps the TD as given rather than the
        // looked-through one.
        return {td, data, 2};
    }
}

void QXEltCursor::Advance(int32 n) {
    if (n < 0) {
        DAbort("QXEltCursor::Advance n=%d", int(n));
        return;
    }
    switch (mode) {
    case 0:
        // Array elements share one size, so the step is a multiplication, done in 64 bits to keep
        // large offsets from overflowing.
        data = static_cast<uChar*>(data) + int64(n) * DataSize(td);
        return;
    case 1:
        // Cluster elements differ in size, so each is passed in turn: add its size, go to the next
        // TD, then align for that one. From offset 0 a one-byte element leads to 1, which becomes
        // 4 if the next needs four-byte alignment. Nothing checks for the end, so n must stay
        // below the element count.
        for (int32 i = 0; i < n; ++i) {
            data = static_cast<uChar*>(data) + DataSize(td);
            td = TDNextElt(td);
            data = TDAlignedPtr(td, data);
        }
        return;
    default:
        if (n != 0) DAbort("QXEltCursor::Advance on a single value");
    }
}

QXDataPtr QXDataPtr::Elt(int32 n) const {
    QXEltCursor c = FirstElt();
    c.Advance(n);
    return {c.td, c.data};
}

MgErr QXDataPtr::GetNum(int32 code, void* out) const {
    const int32 c = TypeCode();
    // Both sides must be numeric, since ConvertNum works from the codes alone. On refusal out is
    // left unwritten.
    if (!NumBaseType(c) || !NumBaseType(code) || !out) return kMgErrArg;
    ConvertNum(c, data, code, out);
    return kMgErrNone;
}

MgErr QXDataPtr::SetNum(int32 code, const void* in) {
    const int32 c = TypeCode();
    if (!NumBaseType(c) || !NumBaseType(code) || !in) return kMgErrArg;
    ConvertNum(code, in, c, data);
    return kMgErrNone;
}

float64 QXDataPtr::GetDouble() const {
    const int32 c = TypeCode();
    if (c == kTDDBL) {
        float64 v;
        std::memcpy(&v, data, 8);
        return v;
    }
    // Timestamps have their own conversion and are tested before the general numeric path. A type
    // that is neither gives 0, which cannot be told from a real zero.
    if (IsTimeStamp(td)) return TimeToDouble(LoadTime(data));
    float64 v = 0;
    if (NumBaseType(c)) ConvertNum(c, data, kNumDBL, &v);
    return v;
}

void QXDataPtr::SetDouble(float64 v) {
    const int32 c = TypeCode();
    if (c == kTDDBL) {
        std::memcpy(data, &v, 8);
    } else if (IsTimeStamp(td)) {
        AbsTime t;
        AbsTimeFromDouble(v, &t);
        std::memcpy(data, &t, sizeof t);
    } else if (NumBaseType(c)) {
        ConvertNum(kNumDBL, &v, c, data);
    }
}

MgErr QXDataPtr::GetAbsTime(AbsTime* out) const {
    if (!out) {
        DWarnInternal("Bad Arg");
        return kMgErrArg;
    }
    // A timestamp is copied bit for bit. Other values pass through a double, so they carry no more
    // precision than that.
    if (IsTimeStamp(td))
        *out = LoadTime(data);
    else
        AbsTimeFromDouble(GetDouble(), out);
    return kMgErrNone;
}

void QXDataPtr::SetAbsTime(const AbsTime& t) {
    if (IsTimeStamp(td))
        std::memcpy(data, &t, sizeof t);
    else
        SetDouble(TimeToDouble(t));
}

MgErr QXDataPtr::ConvertFrom(const TD* srcTD, const void* src, int32 flags) {
    return CopyDataConvert(srcTD, td, src, data, flags);
}

QXArrayPtr QXDataPtr::AsArray1D() const {
    QXArrayPtr a{};
    // The array view refers to the same handle variable as this pointer, so resizing through it
    // changes the original value.
    a.Init(*this);
    if (TDArrayDims(a.td) != 1) DAbort("AsArray1D of %d dimensions", int(TDArrayDims(a.td)));
    return a;
}

QXArrayPtr QXDataPtr::AsArray2D() const {
    QXArrayPtr a{};
    a.Init(*this);
    if (TDArrayDims(a.td) != 2) DAbort("AsArray2D of %d dimensions", int(TDArrayDims(a.td)));
    return a;
}

MgErr QXDataPtr::InflateDefault() {
    if (!data) {
        DAbort("InflateDefault of null data");
        return kMgErrArg;
    }
    return InflateDefData(td, data);
}

MgErr QXDataPtr::NewData(const TD* type) {
    td = type;
    // At least one byte is asked for, so a type of size 0 still gets a real block and null can
    // only mean out of memory. If filling in the defaults fails, data stays set and still has to
    // go through Free.
    data = DSNewPClr(DataSize(type) > 0 ? DataSize(type) : 1);
    if (!data) return kMgErrMemFull;
    return InflateDefData(td, data);
}

void QXDataPtr::Deflate() {
    if (data) DeflateValue(td, data);
}

void QXDataPtr::Free() {
    if (!data) return;
    // The contents are released first, because what they refer to can no longer be reached once
    // the block is gone.
    Deflate();
    DSDisposePtr(static_cast<UPtr>(data));
    data = nullptr;
}

// ---- QXArrayPtr ---------------------------------------------------------------------------------

void QXArrayPtr::Init(const QXDataPtr& p) {
    InitFromHandle(p.data, p.td);
}

void QXArrayPtr::InitFromHandle(void* handleVar, const TD* arrayTD) {
    td = TDSkipWrapper(arrayTD);
    var = handleVar;
    if (TDCode(td) != kTDArray) {
        DAbort("QXArrayPtr of a non-array");
        eltSize = 0;
        return;
    }
    // Kept as the stride for EltCursor, so the TD is not measured again for each element.
    eltSize = DataSize(TDArrayElt(td));
}

UHandle QXArrayPtr::Handle() const {
    // Read from the variable each time, as a resize may have replaced the handle.
    return QxLoadHandle(var);
}

int32 QXArrayPtr::NumElts() const {
    return DOHeldCount(td, Handle());
}

QXArrayCursor QXArrayPtr::EltCursor(int32 i) const {
    // The index is not checked, and EndCursor relies on that to get the place just past the last
    // element. The pointer holds only until the array is resized.
    UHandle h = Handle();
    return {TDArrayElt(td), h ? *h + DOArrayHdr(td) + int64(i) * eltSize : nullptr, eltSize};
}

MgErr QXArrayPtr::Resize(int32 n) {
    // Sizes the storage only. Resize1D and Resize2D write the dimensions into the header
    // afterwards, so a direct caller has to do the same.
    if (n == 0) {
        DeflateValue(td, var);
        return kMgErrNone;
    }
    return SetArraySizeFromTDPtr(TDArrayElt(td), TDArrayDims(td), reinterpret_cast<UHandle*>(var), n);
}

MgErr QXArrayPtr::Resize1D(int32 n) {
    if (TDArrayDims(td) != 1) DAbort("Resize1D of %d dimensions", int(TDArrayDims(td)));
    MgErr err = Resize(n);
    UHandle h = Handle();
    // After n = 0 there may be no handle left, and then no header to write to.
    if (!err && h) TDPutI32(*h, n);
    return err;
}

MgErr QXArrayPtr::Resize2D(int32 rows, int32 cols) {
    if (TDArrayDims(td) != 2) DAbort("Resize2D of %d dimensions", int(TDArrayDims(td)));
    if (rows < 0 || cols < 0) return kMgErrArg;
    const int32 dims[2] = {rows, cols};
    const int32 n = ComputeNumElts(2, dims);
    if (n < 0) return kMgErrMemFull;
    // A 3 by 0 array has no elements but still has a dimension to keep. Resize(0) would deflate
    // the whole value, so this case takes another route and the header can record 3 and 0. Only 0
    // by 0 goes through Resize(0).
    MgErr err = n == 0 && (rows || cols) ? SetArraySizeFromTDPtr(TDArrayElt(td), 2, reinterpret_cast<UHandle*>(var), -1)
                                         : Resize(n);
    UHandle h = Handle();
    if (!err && h) {
        TDPutI32(*h, rows);
        TDPutI32(*h + 4, cols);
    }
    return err;
}

MgErr QXArrayPtr::SetFromBuffer(int32 code, const void* src, int32 n) {
    const int32 ec = TDCode(TDSkipWrapper(TDArrayElt(td)));
    // Everything is checked before the resize, so a refused call leaves the array as it was.
    if (!NumBaseType(code) || !NumBaseType(ec) || (n > 0 && !src)) return kMgErrArg;
    MgErr err = Resize1D(n);
    if (err) return err;
    const int32 ss = NumTypeSize(code);
    for (int32 i = 0; i < n; ++i)
        ConvertNum(code, static_cast<const uChar*>(src) + int64(i) * ss, ec, EltCursor(i).ptr);
    return kMgErrNone;
}

MgErr QXArrayPtr::CopyToBuffer(int32 code, void* dst, int32 capacity, int32* count) const {
    const int32 ec = TDCode(TDSkipWrapper(TDArrayElt(td)));
    const int32 n = NumElts();
    // The count is the full number of elements, not the number copied, and is set before the other
    // checks. A call with a null dst can thus ask for the size first.
    if (count) *count = n;
    if (!dst) return kMgErrNone;
    if (!NumBaseType(code) || !NumBaseType(ec) || capacity < 0) return kMgErrArg;
    const int32 ds = NumTypeSize(code);
    const int32 m = n < capacity ? n : capacity;
    for (int32 i = 0; i < m; ++i)
        ConvertNum(ec, EltCursor(i).ptr, code, static_cast<uChar*>(dst) + int64(i) * ds);
    // The unused end of the buffer is cleared: with capacity 5 and 3 elements, three are converted
    // and two zeroed.
    if (capacity > m) std::memset(static_cast<uChar*>(dst) + int64(m) * ds, 0, size_t(capacity - m) * size_t(ds));
    return kMgErrNone;
}

NumArray1D::NumArray1D(int32 numericCode) : array{}, handle(nullptr), td{} {
    const uChar image[14] = {14, 0, kTDArray, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, uChar(numericCode), 0};
    std::memcpy(td, image, sizeof td);
    // The view points at the handle and the TD inside this same object, so the TD bytes must be in
    // place first, as InitFromHandle reads them at once.
    array.InitFromHandle(&handle, TDAt(td));
}

NumArray1D::~NumArray1D() {
    // Numeric elements own nothing further, so freeing the handle is enough.
    if (handle) DSDisposeHandle(handle);
}

// ---- QXStrWrapper ---------------------------------------------------------------------------------

QXStrWrapper::QXStrWrapper(LStrHandle text) : mHandle(nullptr) {
    // The text is copied, so the caller keeps its own handle. An empty or null text leaves the
    // wrapper without a handle.
    if (text) StrHolderSetLStr(this, text);
}

QXStrWrapper::~QXStrWrapper() {
    if (mHandle) DSDisposeHandle(reinterpret_cast<UHandle>(mHandle));
}

KQResult QXStrWrapper::QueryInterface(const KQGUID&, void** out) {
    if (out) *out = nullptr;
    return kIKQNoInterface;
}

char* QXStrWrapper::GetWriteBuffer() {
    // The pointer is good only until the next change of length or text, which may move or free the
    // block.
    return TextOf(mHandle);
}

int32 QXStrWrapper::GetLength() {
    return LenOf(mHandle);
}

KQResult QXStrWrapper::SetLength(int32 n, int32 keep) {
    (void)keep; // a long string keeps its text when it is resized
    return LStrSetLen(&mHandle, n);
}

MgErr StrHolderSetLStr(QXStrWrapper* w, LStrHandle text) {
    if (!w) return kMgErrArg;
    return LStrSetBuf(&w->mHandle, TextOf(text), LenOf(text));
}

MgErr StrHolderSetCStr(QXStrWrapper* w, const char* text) {
    if (!w) return kMgErrArg;
    // A null text counts as length 0 and clears the held string.
    return LStrSetBuf(&w->mHandle, text, CStrLen(text));
}
