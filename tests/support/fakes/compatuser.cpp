// A fake external library that uses the compatibility routine table as
// outside code does: it keeps the table it is handed through
// PatchQXRTGlobal, calls a sample of string, memory, numeric, array and lock
// routines by slot number (the slot numbers are its own, written from the
// table's contract, not taken from the engine), and hands the results back
// as a list of named values. It also calls any slot it is told to, and asks
// the engine's checked lookup about a slot.
//
// Control API (C names, looked up by the tests through the loader):
//   CompatUserPatchCount()       how often PatchQXRTGlobal was called
//   CompatUserTable()            the table last handed over (null before)
//   CompatUserRunSamples(&n)     runs the sample, answers the results
//   CompatUserCallSlot(slot)     calls the table's entry slot with no arguments
//   CompatUserLookup(slot, &r)   the engine's QXRTTableLookup

#include <cstring>
#include <type_traits>

#include "qxapi.h"
#include "qxapi/compattable.h"

// Calls engine routines purely by their index in a table of untyped pointers and records what each
// one gives back. PatchQXRTGlobal has to run first, since it sets the table pointer that the
// sample groups and CompatUserCallSlot read. CompatUserRunSamples empties the shared result list,
// runs the groups in a fixed order, each adding named values through Note, and hands out the list
// itself. CompatUserLookup stands apart: it asks the engine directly and needs no table.
#define FX QX_EXTERN_C

namespace {

// Borrowed, not copied: the table must stay valid for as long as slots are called through it.
void* const* gTable = nullptr;
int32 gPatches = 0;

// Slot numbers of the routines the sample calls.
enum Slot : int32 {
    kSwapWL = 0,
    kRevBL = 2,
    kAbs = 4,
    kMin = 5,
    kMax = 6,
    kIsDigit = 7,
    kStrLen = 18,
    kCToPStr = 31,
    kSPrintf = 40,
    kPin = 69,
    kAZDisposeHandle = 267,
    kAZGetHandleFlags = 274,
    kAZSetHandleFlags = 275,
    kAZNewHandle = 278,
    kAZSetHandFromPtr = 284,
    kAZGetHandleSize = 269,
    kDSDisposePtr = 295,
    kDSAppendHandToHand = 296,
    kDSNewPtr = 297,
    kDSNewHandFromPtr = 299,
    kDSAppendPtrToHand = 300,
    kDSSetHandFromPtr = 301,
    kDSDisposeHandle = 308,
    kDSGetHandleSize = 309,
    kDSNewHandle = 311,
    kDSSetHandleSize = 313,
    kDSCheckHandle = 314,
    kClearMem = 317,
    kMoveBlock = 319,
    kPStrCmp = 875,
    kStrNCaseCmp = 876,
    kNumericArrayResize = 887,
    kClassifyFloatNumber = 970,
    kToUpper = 1035,
    kFlatHandleResize = 1644,
    kThMutexCreate = 1682,
    kThMutexAcquire = 1683,
    kThMutexRelease = 1684,
    kThMutexDestroy = 1685,
};

// The caller states the routine's whole signature as F, and nothing checks it against the entry. A
// wrong type or slot number still compiles and fails only in the call. The slot is not
// range-checked, and gTable must not be null.
template <class F> F At(int32 slot) {
    return reinterpret_cast<F>(gTable[slot]);
}

// Holds only the pointer to the name, so names must outlive the list; the string literals used
// here do.
struct Sample {
    const char* name;
    int32 value;
};

constexpr int32 kMaxSamples = 64;
Sample gSamples[kMaxSamples];
int32 gCount = 0;

// Once kMaxSamples entries are stored, further ones are dropped silently, so raise the limit when
// adding samples beyond it.
void Note(const char* name, int32 value) {
    if (gCount < kMaxSamples) gSamples[gCount++] = {name, value};
}

// Reduces a comparison result to -1, 0 or 1, so that the noted value depends on its sign and not
// on its size.
int32 Sign(int32 v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

void StringSamples() {
    Note("StrLen", At<int32 (*)(ConstCStr)>(kStrLen)(reinterpret_cast<ConstCStr>("hello")));
    uChar p[256] = {};
    At<int32 (*)(ConstCStr, PStr)>(kCToPStr)(reinterpret_cast<ConstCStr>("abc"), p);
    Note("CToPStr.length", p[0]);
    Note("CToPStr.text", std::memcmp(p + 1, "abc", 3) == 0);
    // Pascal strings: the first byte is the length, 3, and the text follows. The octal escape ends
    // at the "a", which is no octal digit.
    const uChar a[] = "\3abc", b[] = "\3abd";
    // The sixth characters, "!" and "?", differ, but the count of 5 keeps them out of the
    // comparison.
    Note("PStrCmp", Sign(At<int32 (*)(ConstPStr, ConstPStr)>(kPStrCmp)(a, b)));
    Note("StrNCaseCmp", At<int32 (*)(ConstCStr, ConstCStr, int32)>(kStrNCaseCmp)(
                            reinterpret_cast<ConstCStr>("HeLLo!"), reinterpret_cast<ConstCStr>("hello?"), 5));
    Note("ToUpper", At<int32 (*)(int32)>(kToUpper)('q'));
    Note("IsDigit", At<Bool32 (*)(int32)>(kIsDigit)('7') != 0);
    char buf[64] = {};
    const int32 n = At<int32 (*)(CStr, ConstCStr, ...)>(kSPrintf)(reinterpret_cast<CStr>(buf),
                                                                  reinterpret_cast<ConstCStr>("%d-%s"), 42, "x");
    Note("SPrintf.length", n);
    Note("SPrintf.text", std::strcmp(buf, "42-x") == 0);
}

void MemorySamples() {
    UHandle h = At<UHandle (*)(int32)>(kDSNewHandle)(16);
    auto size = At<int32 (*)(UHandle)>(kDSGetHandleSize);
    Note("DSNewHandle.size", h ? size(h) : -1);
    // Everything below works on h or on blocks made later, so without it the group ends here and
    // its other names are missing from the list.
    if (!h) return;
    Note("DSSetHandleSize", At<MgErr (*)(UHandle, int32)>(kDSSetHandleSize)(h, 40));
    Note("DSSetHandleSize.size", size(h));
    Note("DSAppendPtrToHand", At<MgErr (*)(const void*, UHandle, int32)>(kDSAppendPtrToHand)("abcd", h, 4));
    Note("DSAppendPtrToHand.size", size(h));
    // The appended bytes are looked for at offset 40, the size set just before. *h is read afresh
    // in each check because resizing may move the block while the handle stays the same.
    Note("DSAppendPtrToHand.tail", std::memcmp(*h + 40, "abcd", 4) == 0);
    Note("DSSetHandFromPtr", At<MgErr (*)(const void*, UHandle, int32)>(kDSSetHandFromPtr)("xyz", h, 3));
    Note("DSSetHandFromPtr.size", size(h));
    Note("DSSetHandFromPtr.text", std::memcmp(*h, "xyz", 3) == 0);
    UHandle h2 = reinterpret_cast<UHandle>(1);
    Note("DSNewHandFromPtr", At<MgErr (*)(const void*, UHandle*, int32)>(kDSNewHandFromPtr)("hello", &h2, 5));
    Note("DSNewHandFromPtr.size", h2 ? size(h2) : -1);
    Note("DSAppendHandToHand", At<MgErr (*)(UHandle, UHandle)>(kDSAppendHandToHand)(h2, h));
    // The size is tested first, so a block shorter than 8 bytes is never compared past its end.
    // The 8 are "xyz" plus "hello".
    Note("DSAppendHandToHand.text", size(h) == 8 && std::memcmp(*h, "xyzhello", 8) == 0);
    Note("DSCheckHandle", At<MgErr (*)(UHandle)>(kDSCheckHandle)(h));
    Note("DSDisposeHandle", At<MgErr (*)(UHandle)>(kDSDisposeHandle)(h));
    // Appending h2 to h does not hand h2 over, so it is disposed separately.
    At<MgErr (*)(UHandle)>(kDSDisposeHandle)(h2);

    UPtr p = At<UPtr (*)(int32)>(kDSNewPtr)(8);
    Note("DSNewPtr", p != nullptr);
    if (p) {
        // The source comes first and the destination second, the reverse of memcpy. The 8 bytes
        // are seven digits and the terminating zero, which the strcmp below relies on.
        At<void (*)(const void*, void*, int32)>(kMoveBlock)("1234567", p, 8);
        Note("MoveBlock", std::strcmp(reinterpret_cast<char*>(p), "1234567") == 0);
        At<void (*)(void*, int32)>(kClearMem)(p, 8);
        Note("ClearMem", p[0] == 0 && p[7] == 0);
        Note("DSDisposePtr", At<MgErr (*)(UPtr)>(kDSDisposePtr)(p));
    }

    UHandle az = At<UHandle (*)(int32)>(kAZNewHandle)(8);
    Note("AZNewHandle", az != nullptr);
    if (az) {
        Note("AZSetHandFromPtr", At<MgErr (*)(const void*, UHandle, int32)>(kAZSetHandFromPtr)("0123456789", az, 10));
        Note("AZSetHandFromPtr.size", At<int32 (*)(UHandle)>(kAZGetHandleSize)(az));
        const int32 flags = At<int32 (*)(UHandle)>(kAZGetHandleFlags)(az);
        At<void (*)(UHandle, int32)>(kAZSetHandleFlags)(az, flags | 0x100);
        Note("AZHandleFlags", At<int32 (*)(UHandle)>(kAZGetHandleFlags)(az) == (flags | 0x100));
        // Puts the original flags back before the handle is disposed.
        At<void (*)(UHandle, int32)>(kAZSetHandleFlags)(az, flags);
        Note("AZDisposeHandle", At<MgErr (*)(UHandle)>(kAZDisposeHandle)(az));
    }
}

void NumericSamples() {
    Note("Abs", At<int32 (*)(int32)>(kAbs)(-7));
    Note("Min", At<int32 (*)(int32, int32)>(kMin)(3, 9));
    Note("Max", At<int32 (*)(int32, int32)>(kMax)(3, 9));
    Note("Pin", At<int32 (*)(int32, int32, int32)>(kPin)(15, 0, 10));
    uInt32 w = 0x11223344u;
    // The routine changes the word in place through the pointer, so the result is read from the
    // variable afterwards.
    At<void (*)(void*)>(kSwapWL)(&w);
    Note("SwapWL", int32(w));
    uInt32 r = 0x11223344u;
    At<void (*)(void*)>(kRevBL)(&r);
    Note("RevBL", int32(r));
    const float64 values[] = {1.5, -__builtin_inf(), __builtin_inf(), __builtin_nan("")};
    const char* names[] = {"ClassifyFloatNumber.normal", "ClassifyFloatNumber.-inf", "ClassifyFloatNumber.+inf",
                           "ClassifyFloatNumber.nan"};
    // names and values are paired by index, so a new case needs an entry in both and a higher
    // bound. The number is passed by address.
    for (int i = 0; i < 4; ++i)
        Note(names[i], At<int32 (*)(const void*, int32)>(kClassifyFloatNumber)(&values[i], 0x0A));
}

void ArraySamples() {
    UHandle h = nullptr;
    // h starts null, so this call has to create the handle; the later resize then works on the
    // same one.
    Note("NumericArrayResize", At<MgErr (*)(int32, int32, UHandle*, int32)>(kNumericArrayResize)(0x03, 1, &h, 5));
    auto size = At<int32 (*)(UHandle)>(kDSGetHandleSize);
    // Five 4-byte elements after 4 leading bytes need 24 bytes. A larger block passes too, as only
    // the room is checked.
    Note("NumericArrayResize.room", h && size(h) >= 4 + 5 * 4);
    Note("FlatHandleResize", At<MgErr (*)(int32, int32, UHandle*, int32)>(kFlatHandleResize)(8, 4, &h, 10));
    // Here ten 8-byte elements after 4 leading bytes need 84 bytes.
    Note("FlatHandleResize.room", h && size(h) >= 4 + 10 * 8);
    if (h) At<MgErr (*)(UHandle)>(kDSDisposeHandle)(h);
}

void LockSamples() {
    ThMutex m = nullptr;
    Note("ThMutexCreate", At<MgErr (*)(ThMutex*, const char*)>(kThMutexCreate)(&m, "compatuser"));
    if (!m) return;
    At<void (*)(ThMutex)>(kThMutexAcquire)(m);
    At<void (*)(ThMutex)>(kThMutexRelease)(m);
    // The second round takes the same mutex again after its release.
    At<void (*)(ThMutex)>(kThMutexAcquire)(m);
    At<void (*)(ThMutex)>(kThMutexRelease)(m);
    At<void (*)(ThMutex)>(kThMutexDestroy)(m);
    // These calls return nothing to check, so the constant 2 only tells that both rounds came
    // back.
    Note("ThMutex.cycles", 2);
}

} // namespace

FX void QX_STDCALL PatchQXRTGlobal(void* const* table) {
    gTable = table;
    ++gPatches;
}
// Breaks the build if the signature drifts from the type the loader's header declares for this
// entry.
static_assert(std::is_same_v<decltype(&PatchQXRTGlobal), QXPatchRTGlobalProc>);

FX int32 CompatUserPatchCount() {
    return gPatches;
}

FX void* const* CompatUserTable() {
    return gTable;
}

// The returned array is static and is overwritten by the next run. Without a table the count is 0,
// though entries of an earlier run may still be in the array, so go by the count. A null count is
// accepted.
FX const Sample* CompatUserRunSamples(int32* count) {
    gCount = 0;
    if (gTable) {
        StringSamples();
        MemorySamples();
        NumericSamples();
        ArraySamples();
        LockSamples();
    }
    if (count) *count = gCount;
    return gSamples;
}

// A result of -1 can mean that there is no table or that the routine itself returned -1. The slot
// is not range-checked, and the routine must be one that can be called without arguments.
FX int32 CompatUserCallSlot(int32 slot) {
    if (!gTable) return -1;
    return reinterpret_cast<int32 (*)()>(gTable[slot])();
}

FX MgErr CompatUserLookup(int32 slot, void** routine) {
    return QXRTTableLookup(slot, routine);
}
