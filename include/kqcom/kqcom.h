// The component core: 128-bit identifiers, result codes, the object base
// interface, creation of objects by class index and of the objects the
// engine supplies, the assertion hook and the module's start and end.
//
// Every object of the publishing client is a reference-counted component that
// answers interface requests by identifier and reports 32-bit result codes
// (negative means failure). This is plain C++: no object crosses a process,
// nothing here depends on an outside runtime.
//
//     void* p = nullptr;
//     KQResult hr = KQComCreateInstance(kKQClassPeekStream, kIIDPeekSequentialStream, &p);
//     if (KQSucceeded(hr)) { ...; static_cast<IUnknown*>(p)->Release(); }
//
// Start-up calls KQComInit before the publishing support starts and
// KQComUninit after it ends; both are idempotent.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// ---- Identifiers ----

// A 128-bit identifier of a class or interface, compared field by field. In
// memory (little-endian) it is stored as the usual 16 bytes.
struct KQGUID {
    uInt32 Data1;
    uInt16 Data2;
    uInt16 Data3;
    uChar Data4[8];
};
static_assert(sizeof(KQGUID) == 16);

constexpr bool operator==(const KQGUID& a, const KQGUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The framework's own identifiers: {55DF0000+n-AE32-11D3-AD4D-00500416959D};
// n below 1000 is a class index, from 1000 up an interface.
constexpr uInt32 kKQIdBase = 0x55DF0000u;
constexpr uInt16 kKQIdData2 = 0xAE32;
constexpr uInt16 kKQIdData3 = 0x11D3;
constexpr KQGUID KQComMakeId(uInt32 n) {
    return KQGUID{kKQIdBase + n, kKQIdData2, kKQIdData3, {0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}};
}
// True for an identifier of the framework's form; *n gets its number.
constexpr bool KQComIsFrameworkId(const KQGUID& id, uInt32* n) {
    const KQGUID probe = KQComMakeId(0);
    if (id.Data2 != probe.Data2 || id.Data3 != probe.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (id.Data4[i] != probe.Data4[i]) return false;
    if (n) *n = id.Data1 - kKQIdBase;
    return true;
}

// What every object answers as its base interface. Note the ninth and tenth
// bytes: 00 C0, as the networking library's objects use it too.
constexpr KQGUID kIIDUnknown{0, 0, 0, {0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr KQGUID kIIDSequentialStream{0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

// Interface numbers.
constexpr KQGUID kIIDKQStr = KQComMakeId(1000);
constexpr KQGUID kIIDPeekSequentialStream = KQComMakeId(1003);
constexpr KQGUID kIIDFlexData = KQComMakeId(1010);
constexpr KQGUID kIIDTessline = KQComMakeId(1020);
constexpr KQGUID kIIDTesslineCallback = KQComMakeId(1021);
constexpr KQGUID kIIDTesslineProtocolClient = KQComMakeId(1022);
constexpr KQGUID kIIDTesslineProtocol = KQComMakeId(1023);
constexpr KQGUID kIIDTesslineParser = KQComMakeId(1024);
constexpr KQGUID kIIDTesslineSelectURL = KQComMakeId(1025);
constexpr KQGUID kIIDWaveformA = KQComMakeId(1030);
constexpr KQGUID kIIDWaveformB = KQComMakeId(1035);
constexpr KQGUID kIIDKQAsyncSocket = KQComMakeId(1040);
constexpr KQGUID kIIDKQAsyncSocketCallback = KQComMakeId(1041);

// Class indices of the class table.
enum KQClassIndex : uInt32 {
    kKQClassTessline = 1,
    kKQClassAsyncSocket = 2,
    kKQClassTLDParser = 10,
    kKQClassTabTextParser = 11,
    kKQClassFlexPacketParser = 12,
    kKQClassRIFFParser = 13,
    kKQClassLinkParser = 14,
    kKQClassRawTextParser = 15,
    kKQClassPeekStream = 16,
    kKQClassNoProtocol = 20,
    kKQClassTLTPProtocol = 21,
    kKQClassFileProtocol = 22,
    kKQClassSentrelProtocol = 26,
    kKQClassTCPIPProtocol = 28,
    kKQClassDemoProtocol = 29,
    kKQClassTLTPBrowser = 31,
};

// ---- Result codes ----

using KQResult = int32;
constexpr KQResult kS_OK = 0;
constexpr KQResult kE_NOTIMPL = int32(0x80004001u);
constexpr KQResult kE_NOINTERFACE = int32(0x80004002u);
constexpr KQResult kE_POINTER = int32(0x80004003u);
constexpr KQResult kE_ABORT = int32(0x80004004u);
constexpr KQResult kE_FAIL = int32(0x80004005u);
constexpr KQResult kE_OUTOFMEMORY = int32(0x8007000Eu);
constexpr KQResult kE_INVALIDARG = int32(0x80070057u);
// KQComCreateQXClass: no host creator installed; the host creator answered null.
constexpr KQResult kKQNoHostCreator = int32(0x80000001u);
constexpr KQResult kKQHostCreateFailed = int32(0x80000002u);
// An engine error -n travels as kKQEngineErrorBase | n.
constexpr KQResult kKQEngineErrorBase = int32(0x800A0000u);

constexpr bool KQSucceeded(KQResult r) {
    return r >= 0;
}
constexpr bool KQFailed(KQResult r) {
    return r < 0;
}

// ---- The object base ----

// Slots 0..2 of every interface. An interface pointer obtained from
// QueryInterface carries one reference, which the caller releases.
struct IUnknown {
    virtual KQResult QueryInterface(const KQGUID& iid, void** out) = 0;
    virtual uInt32 AddRef() = 0;
    virtual uInt32 Release() = 0;

protected:
    ~IUnknown() = default; // objects end through Release
};

// ---- Creation ----

// A class creator: (outer object, always null; interface; out pointer, which
// must hold null).
using KQComCreatorFn = KQResult (*)(IUnknown* outer, const KQGUID& iid, void** out);

// Creates the object of class index with the interface iid: one reference
// in *out on success. Precondition: *out is null. E_FAIL for an index not in
// the class table (and *out stays null); E_NOTIMPL for a class of the table
// that is not part of this build yet; E_POINTER for a null out.
KQResult KQComCreateInstance(uInt32 index, const KQGUID& iid, void** out);
// The same by class identifier: the classes registered at run time first
// (the latest registration of an index wins), then the class table.
KQResult KQComFindClass(const KQGUID& clsid, const KQGUID& iid, void** out);

// A class registered beside the class table (by a module that is not part of
// the table, usually from a static object of its own): {next entry, creator,
// class index}. Entries are never removed; the entry must outlive every
// look-up.
struct KQComClassEntry {
    KQComClassEntry* next;
    KQComCreatorFn creator;
    uInt32 index;
};
// Stores the creator and the index in the entry and puts it at the head of
// the registry under the registry's lock; returns the entry. Usable during
// static initialisation.
KQComClassEntry* KQComRegisterClass(KQComClassEntry* entry, KQComCreatorFn creator, uInt32 index);

// The classes the engine implements for the publishing client.
enum QXClassId : int32 {
    kQXClassAsyncSocket = 1,
    kQXClassUserSessionManager = 2,
    kQXClassWaveformA = 3,
    kQXClassWaveformB = 4,
    kQXClassThreadObject = 8,
};
// The engine's creator: the object's interface, or null.
using KQHostClassCreatorFn = void* (*)(int32 classId);
// The name under which the engine exports its creator, found through the
// engine's own export table when no creator is installed (class 1 only).
constexpr const char kKQHostCreatorExport[] = "CreateQXClassInstance";

// Creates an object the engine implements. Class 1: S_OK or E_FAIL (the
// installed creator, else the engine's export); others: S_OK,
// kKQNoHostCreator (*out untouched) or kKQHostCreateFailed.
KQResult KQComCreateQXClass(int32 classId, void** out);

extern "C" {
// Installs the engine's creator; S_OK.
QX_EXPORT KQResult KQSetQXClassCreator(KQHostClassCreatorFn creator);
// S_OK for selector 1, E_FAIL otherwise; writes nothing.
QX_EXPORT KQResult KQGetModuleInfo(int32 selector, void* out);
}

// ---- Codes and assertions ----

// A negative engine error c becomes kKQEngineErrorBase | -c; 0 and positive
// codes become S_OK.
KQResult KQErrorToHResult(MgErr err);

// The assertion hook: reports the failed assertion as an internal failure
// and ends the process. Assertions guard programming errors only, never
// input from files or peers.
bool KQAssertBreak(const char* file, int32 line);
#define KQ_ASSERT(cond)                                                                                                \
    do {                                                                                                               \
        if (!(cond) && KQAssertBreak(__FILE__, __LINE__)) __builtin_trap();                                            \
    } while (0)

// ---- Module state ----

// Sets up the module state (the host creator record, the locks of this
// module and of the core services, the trace setting). Idempotent; safe to
// call again after KQComUninit.
MgErr KQComInit();
// Drops the installed host creator, releases the engine's thread object and
// frees the locks. Idempotent; safe after a partial start.
void KQComUninit();
bool KQComIsInitialized();
