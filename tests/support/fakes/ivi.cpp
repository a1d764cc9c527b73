// Fake IVI libraries: an instrument driver whose entries carry the prefix
// "qxscope", and, built with QX_IVI_ENGINE, the IVI engine library "ivi.dll"
// with its two generic attribute entries ("QxIviGetAttribute" and the
// variadic "QxIviSetAttribute", named by the caller's driver description),
// "Ivi_GetAttributeViString" and "Ivi_ClearErrorInfo". Never loaded by make
// run.
//
// Attributes are kept per (session, channel, attribute id), typed by the
// entry that last set them. Attribute 1050302 answers the specific driver's
// prefix, "qxscope". An attribute id of 0 or below fails with kErrAttr and
// leaves an error for the error entries to describe.
//
// Driver variants: the error query "_GetError" (default) or, with
// QX_IVI_ERROR_INFO, "_GetErrorInfo" with "_error_message"; the
// specific-driver entry "_GetSpecificDriverCHandle" unless QX_IVI_NO_SPECIFIC.
// Switch "overrun": a string get writes that many bytes past the size the
// caller gave. A test can hold a driver call inside the library
// (QxIviFake_Hold). The control API (QxIviFake_*) is plain C.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fakehold.h"
#include "qxexport.h"
#include "qxtypes.h"

#define FX QX_EXTERN_C
#define FXS QX_EXTERN_C int32 QX_STDCALL

namespace {

constexpr int32 kErrAttr = int32(0xBFFA0012);
constexpr int32 kAttrSpecificPrefix = 1050302;

struct Value {
    uInt32 session = 0;
    std::string channel;
    int32 attr = 0;
    int32 i = 0;
    double d = 0;
    std::string s;
    bool b = false;
};

struct State {
    std::mutex lock;
    std::vector<Value> values;
    int32 lastError = 0;
    std::string lastElaboration;
    int32 overrun = 0;
    int32 clears = 0;
    int32 sizeAnswer = INT32_MIN; // switch "sizeAnswer": what a size query answers
    int32 secondary = 0;          // switch "secondary": the secondary error reported
    int32 forced = 0;             // switch "status": what the typed sets answer
};

State& S() {
    static State sState;
    return sState;
}

using Lock = std::lock_guard<std::mutex>;

// Holds a typed Int32 or Real64 set, or the specific-driver entry, after it
// did its work.
FakeHold& CallHold() {
    static FakeHold sHold;
    return sHold;
}

int32 Fail(int32 attr) {
    S().lastError = kErrAttr;
    S().lastElaboration = "attribute " + std::to_string(attr) + " is not supported";
    return kErrAttr;
}

Value* Find(uInt32 session, const char* channel, int32 attr, bool create) {
    const std::string ch = channel ? channel : "";
    for (Value& v : S().values)
        if (v.session == session && v.channel == ch && v.attr == attr) return &v;
    if (!create) return nullptr;
    Value v;
    v.session = session;
    v.channel = ch;
    v.attr = attr;
    S().values.push_back(v);
    return &S().values.back();
}

// The two-call protocol: size 0 asks for the size needed (NUL included).
int32 PutString(const std::string& text, int32 size, char* buf) {
    const int32 needed = int32(text.size()) + 1;
    if (size <= 0 || !buf) return S().sizeAnswer != INT32_MIN ? S().sizeAnswer : needed;
    const int32 n = needed <= size ? needed - 1 : size - 1;
    std::memcpy(buf, text.data(), size_t(n));
    buf[n] = 0;
    if (S().overrun > 0) std::memset(buf + size, '!', size_t(S().overrun));
    return needed <= size ? 0 : needed;
}

int32 GetStringLocked(uInt32 session, const char* channel, int32 attr, int32 size, char* buf) {
    if (attr == kAttrSpecificPrefix) return PutString("qxscope", size, buf);
    if (attr <= 0) return Fail(attr);
    const Value* v = Find(session, channel, attr, false);
    return PutString(v ? v->s : "", size, buf);
}

[[maybe_unused]] const char* Message(int32 code) {
    return code == kErrAttr ? "Attribute ID not supported." : code ? "Unknown error." : "No error.";
}

} // namespace

#ifndef QX_IVI_ENGINE

#define QX_IVI_SCALAR(Type, field, CType)                                                                              \
    FXS qxscope_SetAttributeVi##Type(uInt32 session, const char* channel, int32 attr, CType value) {                   \
        const int32 status = [&] {                                                                                     \
            Lock hold(S().lock);                                                                                       \
            if (attr <= 0) return Fail(attr);                                                                          \
            Find(session, channel, attr, true)->field = value;                                                         \
            if (S().forced) S().lastError = S().forced;                                                                \
            return S().forced;                                                                                         \
        }();                                                                                                           \
        CallHold().Pass();                                                                                             \
        return status;                                                                                                 \
    }                                                                                                                  \
    FXS qxscope_GetAttributeVi##Type(uInt32 session, const char* channel, int32 attr, CType* value) {                  \
        Lock hold(S().lock);                                                                                           \
        if (attr <= 0 || !value) return Fail(attr);                                                                    \
        const Value* v = Find(session, channel, attr, false);                                                          \
        *value = v ? CType(v->field) : CType{};                                                                        \
        return 0;                                                                                                      \
    }
QX_IVI_SCALAR(Int32, i, int32)
QX_IVI_SCALAR(Real64, d, double)
#undef QX_IVI_SCALAR

// Booleans travel as 16-bit values.
FXS qxscope_SetAttributeViBoolean(uInt32 session, const char* channel, int32 attr, uInt16 value) {
    Lock hold(S().lock);
    if (attr <= 0) return Fail(attr);
    Find(session, channel, attr, true)->b = value != 0;
    return 0;
}

FXS qxscope_GetAttributeViBoolean(uInt32 session, const char* channel, int32 attr, uInt16* value) {
    Lock hold(S().lock);
    if (attr <= 0 || !value) return Fail(attr);
    const Value* v = Find(session, channel, attr, false);
    *value = v && v->b ? 1 : 0;
    return 0;
}

FXS qxscope_SetAttributeViString(uInt32 session, const char* channel, int32 attr, const char* value) {
    Lock hold(S().lock);
    if (attr <= 0) return Fail(attr);
    Find(session, channel, attr, true)->s = value ? value : "";
    return 0;
}

FXS qxscope_GetAttributeViString(uInt32 session, const char* channel, int32 attr, int32 size, char* buf) {
    Lock hold(S().lock);
    return GetStringLocked(session, channel, attr, size, buf);
}

#ifndef QX_IVI_ERROR_INFO
// The last error and its description (buffer of size bytes), then cleared.
FXS qxscope_GetError(uInt32 session, int32* code, int32 size, char* description) {
    Lock hold(S().lock);
    (void)session;
    if (code) *code = S().lastError;
    if (description && size > 0)
        std::snprintf(description, size_t(size), "%s %s", Message(S().lastError), S().lastElaboration.c_str());
    S().lastError = 0;
    S().lastElaboration.clear();
    return 0;
}
#else
// The last error (no secondary error) and its elaboration (1024 bytes).
FXS qxscope_GetErrorInfo(uInt32 session, int32* primary, int32* secondary, char* elaboration) {
    Lock hold(S().lock);
    (void)session;
    if (primary) *primary = S().lastError;
    if (secondary) *secondary = S().secondary;
    if (elaboration) std::snprintf(elaboration, 1024, "%s", S().lastElaboration.c_str());
    S().lastError = 0;
    S().lastElaboration.clear();
    return 0;
}

// The message of an error code (1024 bytes).
FXS qxscope_error_message(uInt32 session, int32 code, char* message) {
    (void)session;
    if (message) std::snprintf(message, 1024, "%s", Message(code));
    return 0;
}
#endif

#ifndef QX_IVI_NO_SPECIFIC
// The specific driver's session: the class session plus 1000.
FXS qxscope_GetSpecificDriverCHandle(uInt32 session, uInt32* handle) {
    if (!handle) return kErrAttr;
    *handle = session + 1000;
    CallHold().Pass();
    return 0;
}
#endif

#else // QX_IVI_ENGINE

// Generic get: the value's form follows the attribute id, as for the
// generic set below; options is the engine's flags word.
FXS QxIviGetAttribute(uInt32 session, const char* channel, int32 attr, int32 options, void* value) {
    Lock hold(S().lock);
    (void)options;
    if (attr <= 0 || !value) return Fail(attr);
    const Value* v = Find(session, channel, attr, false);
    const Value none;
    if (!v) v = &none;
    if (attr / 1000 == 1) {
        std::memcpy(value, &v->d, 8);
    } else if (attr / 1000 == 3) {
        const uInt16 flag = v->b ? 1 : 0;
        std::memcpy(value, &flag, 2);
    } else {
        std::memcpy(value, &v->i, 4);
    }
    return 0;
}

// Generic set: the value is the variadic argument; its type is given by the
// attribute ids the tests use (10xx 8-byte floats, 20xx strings, 30xx
// Booleans, others int32), as a real engine knows its attributes' types.
FX int32 QxIviSetAttribute(uInt32 session, const char* channel, int32 attr, int32 options, ...) {
    Lock hold(S().lock);
    (void)options;
    if (attr <= 0) return Fail(attr);
    Value* v = Find(session, channel, attr, true);
    va_list args;
    va_start(args, options);
    if (attr / 1000 == 1)
        v->d = va_arg(args, double);
    else if (attr / 1000 == 2) {
        const char* text = va_arg(args, const char*);
        v->s = text ? text : "";
    } else if (attr / 1000 == 3)
        v->b = va_arg(args, int32) != 0;
    else
        v->i = va_arg(args, int32);
    va_end(args);
    return 0;
}

FXS Ivi_GetAttributeViString(uInt32 session, const char* channel, int32 attr, int32 options, int32 size, char* buf) {
    Lock hold(S().lock);
    (void)options;
    return GetStringLocked(session, channel, attr, size, buf);
}

FXS Ivi_ClearErrorInfo(uInt32 session) {
    Lock hold(S().lock);
    (void)session;
    ++S().clears;
    S().lastError = 0;
    S().lastElaboration.clear();
    return 0;
}

#endif

// ---- Control API for the tests ----

FX void QxIviFake_Reset() {
    Lock hold(S().lock);
    S().values.clear();
    S().lastError = 0;
    S().lastElaboration.clear();
    S().overrun = 0;
    S().clears = 0;
    S().sizeAnswer = INT32_MIN;
    S().secondary = 0;
    S().forced = 0;
}

// "overrun" (bytes written past a string get's size), "sizeAnswer", "secondary",
// "status" (see State).
FX void QxIviFake_SetSwitch(const char* name, int32 value) {
    Lock hold(S().lock);
    if (!std::strcmp(name, "overrun")) S().overrun = value;
    if (!std::strcmp(name, "sizeAnswer")) S().sizeAnswer = value;
    if (!std::strcmp(name, "secondary")) S().secondary = value;
    if (!std::strcmp(name, "status")) S().forced = value;
}

// The next typed Int32 or Real64 set, or specific-driver call, of a driver
// waits before it returns until QxIviFake_Release (at most
// kFakeHoldLimitMs).
FX void QxIviFake_Hold() {
    CallHold().Arm();
}
FX int32 QxIviFake_WaitHeld(int32 ms) {
    return CallHold().WaitHeld(ms) ? 1 : 0;
}
FX void QxIviFake_Release() {
    CallHold().Release();
}

// "clears" (Ivi_ClearErrorInfo calls), "lastError".
FX int32 QxIviFake_Get(const char* what) {
    Lock hold(S().lock);
    if (!std::strcmp(what, "clears")) return S().clears;
    if (!std::strcmp(what, "lastError")) return S().lastError;
    return -1;
}
