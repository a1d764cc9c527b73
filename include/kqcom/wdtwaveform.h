// Waveform objects: engine waveforms handed to component code as counted
// objects that read and write the engine's data in place (no copy).
//
// Calling convention: the interfaces are tables of operations called with
// the object first, as every interface of the component core is (on this
// target: the C calling convention, the object as the first argument on
// the stack, the caller removing the arguments). Outside code implements
// them the same way; a C++ class deriving from these structs does.
//
//     IWDTWaveform* w = ...;           // from WDTCreateWaveformObject
//     WDTInfo info{};
//     w->GetInfo(0, &info);            // info.data: where Y's samples are
//     w->Release();
#pragma once

#include "KQTime/AbsTime.h"
#include "kqcom/kqcom.h"
#include "qxexport.h"

// The kind of waveform data an object covers.
enum : int32 {
    kWDTKindNone = 0,
    kWDTKindAny = 1, // as an argument of Allocate: whatever the array holds
    kWDTKindSGL = 5,
    kWDTKindDBL = 6,
    kWDTKindI8 = 7,
    kWDTKindI16 = 8,
    kWDTKindI32 = 9,
    kWDTKindDigitalWaveform = 10,
    kWDTKindDigitalData = 11,
    kWDTKindEXT = 12,
    kWDTKindU8 = 13,
    kWDTKindU16 = 14,
    kWDTKindU32 = 15,
};

// GetInfo's flag: resize Y to the record's count first.
constexpr uInt32 kWDTInfoResize = 0x1000;
// GetDataInfo's access.
enum : int32 { kWDTAccessRead = 1, kWDTAccessWrite = 2 };

struct IWDTWaveform;

struct WDTInfo {
    float64 dt;
    float64 t0; // seconds
    uInt32 flags;
    int32 count;
    int32 kind;
    void* data; // where Y's samples begin
    int32 sampleStride;
    int32 errorCode;
    IWDTWaveform* owner;
    int32 format;
    int32 reserved1;
    int32 reserved2;
};

struct WDTDataInfo {
    AbsTime t0;
    float64 dt;
    int32 format;
    int32 access;
    int32 rows;
    int32 columns;
    int32 kind;
    void* data;
    int32 reserved;
    int32 errorCode;
    IWDTWaveform* owner;
};

#if defined(__i386__)
static_assert(sizeof(WDTInfo) == 56, "WDTInfo is exchanged with outside code");
static_assert(sizeof(WDTDataInfo) == 60, "WDTDataInfo is exchanged with outside code");
#endif

// One waveform (interface 1030).
struct IWDTWaveform : IUnknown {
    virtual KQResult Resize(int32 samples) = 0;
    virtual KQResult GetInfo(uInt32 flags, WDTInfo* info) = 0;
    virtual KQResult SetInfo(const WDTInfo* info) = 0;
    virtual KQResult SetError(int32 code, int32 reserved) = 0;
    virtual KQResult GetInfoFormat(int32* format) = 0;
    virtual KQResult HasAttribute(const char* name) = 0;
    virtual KQResult SetStringAttribute(const char* name, const char* text) = 0;
    virtual KQResult GetStringAttribute(const char* name, char* buffer, int32 size) = 0;
    virtual KQResult SetI32Attribute(const char* name, int32 value) = 0;
    virtual KQResult GetI32Attribute(const char* name, int32* value) = 0;
    virtual KQResult SetDoubleAttribute(const char* name, float64 value) = 0;
    virtual KQResult GetDoubleAttribute(const char* name, float64* value) = 0;
    virtual KQResult SetBooleanAttribute(const char* name, int32 value) = 0;
    virtual KQResult GetBooleanAttribute(const char* name, int32* value) = 0;
    virtual KQResult ResizeTable(int32 rows, int32 columns, int32 flags) = 0;
    virtual KQResult GetDataInfo(int32 access, WDTDataInfo* info) = 0;
    virtual KQResult SetDataInfo(const WDTDataInfo* info) = 0;
    virtual KQResult SetNumericArrayAttribute(const char* name, int32 typeCode, const void* values, int32 count) = 0;
    virtual KQResult GetNumericArrayAttribute(const char* name, int32 typeCode, void* buffer, int32 capacity,
                                              int32* count) = 0;

protected:
    ~IWDTWaveform() = default;
};

// A 1-D array of waveforms (interface 1035); a single waveform also answers
// it as an array of one (without the last two operations).
struct IWDTWaveformArray : IUnknown {
    virtual KQResult GetCount(int32* count) = 0;
    virtual KQResult GetItem(int32 index, IWDTWaveform** item) = 0;
    virtual KQResult Reserved(int32 unused) = 0;
    virtual KQResult Allocate(int32 kind, int32 count, int32 samples) = 0;
    virtual KQResult Clear() = 0;
    virtual KQResult SetError(int32 code, int32 reserved) = 0;
    virtual KQResult GetInfoArray(uInt32 flags, int32 count, WDTInfo* infos) = 0;
    virtual KQResult SetInfoArray(int32 count, const WDTInfo* infos) = 0;

protected:
    ~IWDTWaveformArray() = default;
};

extern "C" {
// Waveform data between an engine value (td, data; for arrays data is the
// address of the array handle) and a waveform object of any origin.
// isArray 0: one waveform; 1: a 1-D array. 0 or the engine's error.
QX_EXPORT MgErr BldDllConvertKQCOMToQXData(IUnknown* object, const void* td, void* data, int32 isArray);
QX_EXPORT MgErr BldDllConvertQXDataToKQCOM(void* data, const void* td, IUnknown* object, int32 isArray);
}
