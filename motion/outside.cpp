// Binding to the outside libraries (outside.h): each library is loaded once
// through the engine's LoadLibraryA and its entries found with
// GetProcAddress, by name, by symbol name for the members of the
// communication class, by ordinal for the configuration store.

#include "motion/outside.h"

#include <cstdint>
#include <initializer_list>

#include "qxapi/loader.h"

namespace {

QXMotionOutside gImports{};
QXModule gHWLib = nullptr;
QXModule gStoreLib = nullptr;
QXModule gEngine = nullptr;
bool gBound = false;

// The symbol names of CKQMotionLegacyHW's members as the target compiler
// gives them.
constexpr const char* kHWConstruct = "_ZN17CKQMotionLegacyHWC1Ev";
constexpr const char* kHWDestruct = "_ZN17CKQMotionLegacyHWD1Ev";
constexpr const char* kHWInitialize = "_ZN17CKQMotionLegacyHW10InitializeEv";
constexpr const char* kHWGetInfo = "_ZN17CKQMotionLegacyHW12GetHWInfou32EjjPj";
constexpr const char* kHWGetPerifs = "_ZN17CKQMotionLegacyHW14GetHWPerifsu32EjjPj";
constexpr const char* kHWSendPacket = "_ZN17CKQMotionLegacyHW10SendPacketEjPth";
constexpr const char* kHWSendRead = "_ZN17CKQMotionLegacyHW8SendReadEjPtjS0_jPj";
constexpr const char* kHWSendReadLong = "_ZN17CKQMotionLegacyHW12SendReadLongEjPtjS0_jPj";
constexpr const char* kHWSetHostThrottle = "_ZN17CKQMotionLegacyHW15SetHostThrottleEjj";
constexpr const char* kHWReadCSR = "_ZN17CKQMotionLegacyHW7ReadCSREjPt";
constexpr const char* kHWReadMCS = "_ZN17CKQMotionLegacyHW7ReadMCSEjPt";

constexpr uintptr_t kIntAttributeOrdinal = 4;
constexpr uintptr_t kRealAttributeOrdinal = 6;

template <typename Fn> void Bind(Fn* slot, QXModule lib, const char* name) {
    *slot = lib ? reinterpret_cast<Fn>(GetProcAddress(lib, name)) : nullptr;
}

} // namespace

void QXMotionBindOutside() {
    if (gBound) return;
    gBound = true;
    gHWLib = LoadLibraryA("KQMtnCom.dll");
    gStoreLib = LoadLibraryA("KQMCInit.dll");
    gEngine = LoadLibraryA("KERNEL32.dll");

    QXMotionOutside& o = gImports;
    Bind(&o.mHWConstruct, gHWLib, kHWConstruct);
    Bind(&o.mHWDestruct, gHWLib, kHWDestruct);
    Bind(&o.mHWInitialize, gHWLib, kHWInitialize);
    Bind(&o.mHWGetInfo, gHWLib, kHWGetInfo);
    Bind(&o.mHWGetPerifs, gHWLib, kHWGetPerifs);
    Bind(&o.mHWSendPacket, gHWLib, kHWSendPacket);
    Bind(&o.mHWSendRead, gHWLib, kHWSendRead);
    Bind(&o.mHWSendReadLong, gHWLib, kHWSendReadLong);
    Bind(&o.mHWSetHostThrottle, gHWLib, kHWSetHostThrottle);
    Bind(&o.mHWReadCSR, gHWLib, kHWReadCSR);
    Bind(&o.mHWReadMCS, gHWLib, kHWReadMCS);
    // An ordinal travels in place of the name, as a small integer.
    Bind(&o.mIntAttribute, gStoreLib, reinterpret_cast<const char*>(kIntAttributeOrdinal));
    Bind(&o.mRealAttribute, gStoreLib, reinterpret_cast<const char*>(kRealAttributeOrdinal));
    Bind(&o.mTimeGetTime, gEngine, "timeGetTime");
    Bind(&o.mSleep, gEngine, "Sleep");
    Bind(&o.mGetLocalTime, gEngine, "GetLocalTime");
}

void QXMotionUnbindOutside() {
    if (!gBound) return;
    gImports = QXMotionOutside{};
    for (QXModule* lib : {&gHWLib, &gStoreLib, &gEngine}) {
        if (*lib) FreeLibrary(*lib);
        *lib = nullptr;
    }
    gBound = false;
}

const QXMotionOutside& QXMotionImports() {
    return gImports;
}

bool QXMotionHWBound() {
    const QXMotionOutside& o = gImports;
    return o.mHWConstruct && o.mHWDestruct && o.mHWInitialize && o.mHWGetInfo && o.mHWGetPerifs && o.mHWSendPacket &&
           o.mHWSendRead && o.mHWSendReadLong && o.mHWSetHostThrottle && o.mHWReadCSR && o.mHWReadMCS;
}
