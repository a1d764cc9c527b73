// IVI attributes (see ivi.h).
#include "qxsource/dio/ivi.h"

#include "qxsource/dio/iviseams.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/omid.h"

namespace {

// Reads and writes instrument attributes through entry points looked up in driver libraries at run
// time. A refnum is resolved to its session record, the record is bound to a library on first use,
// and the calls then run from an IviView copied under the refnum-object lock. A binding is one of
// two kinds: the shared engine, with one get and one set entry for the non-string types, or a
// driver with a typed entry for each type. IviUseSpecificDriver and IviUseClassDriver switch which
// session later views pass to the driver. Libraries stay loaded until IviUnloadDrivers, which must
// come after the last driver call.
constexpr int32 kErrInvObject = kVisaErrInvObject;
constexpr int32 kErrMemFull = 2;
constexpr int32 kErrArg = 1;
constexpr int32 kEngineOptions = 1;
constexpr const char kEngineLibrary[] = "ivi.dll";
// A driver may write a little past the buffer it is given; every buffer
// handed to it has this much room beyond what it is told.
constexpr int32 kDriverSlack = 256;
constexpr int32 kChannelMax = 255;

using SetI32 = int32(QX_STDCALL*)(uInt32, const char*, int32, int32);
using SetF64 = int32(QX_STDCALL*)(uInt32, const char*, int32, double);
using SetStr = int32(QX_STDCALL*)(uInt32, const char*, int32, const char*);
using SetBool = int32(QX_STDCALL*)(uInt32, const char*, int32, uInt16);
using GetAny = int32(QX_STDCALL*)(uInt32, const char*, int32, void*);
using GetStr = int32(QX_STDCALL*)(uInt32, const char*, int32, int32, char*);
using ErrorQuery = int32(QX_STDCALL*)(uInt32, int32*, int32, char*);
using ErrorInfo = int32(QX_STDCALL*)(uInt32, int32*, int32*, char*);
using ErrorMessage = int32(QX_STDCALL*)(uInt32, int32, char*);
using SpecificDriver = int32(QX_STDCALL*)(uInt32, uInt32*);
using EngineGet = int32(QX_STDCALL*)(uInt32, const char*, int32, int32, void*);
using EngineSet = int32 (*)(uInt32, const char*, int32, int32, ...);
using EngineGetStr = int32(QX_STDCALL*)(uInt32, const char*, int32, int32, int32, char*);
using ClearError = int32(QX_STDCALL*)(uInt32);

// Nothing checks the cast: Fn must match the entry's real signature and calling convention, or the
// call corrupts its arguments or stack.
template <typename Fn> Fn As(void* p) {
    return reinterpret_cast<Fn>(p);
}

// Holds one entry for each successful load, not for each distinct library, so that
// IviUnloadDrivers can pair each recorded load with one unload. The lock guards the vector only.
struct Loaded {
    std::mutex lock;
    std::vector<pl::HMODULE> libs;
};
Loaded& Libs() {
    static Loaded sLoaded;
    return sLoaded;
}

// ---- Class descriptions ---------------------------------------------------------------

std::string FromPStr(ConstPStr p) {
    // The first byte is the length and the text follows without a NUL: the bytes 3, 'a', 'b', 'c'
    // give "abc". A null pointer gives an empty string.
    return p ? std::string(reinterpret_cast<const char*>(p + 1), size_t(p[0])) : std::string();
}

// Both outputs are written only on success, after the id has passed the IVI test and a class was
// found for it. On false the caller's strings are as they were.
bool DescribeFromClassRecord(const TD* td, std::string* name, std::string* libraryPath) {
    const void* id = td ? TDGetOMId(td) : nullptr;
    if (!id || !IsIVIOMId(id)) return false;
    OMClass* cls = OMClassFromId(id);
    if (!cls) return false;
    *name = FromPStr(cls->Name());
    *libraryPath = FromPStr(cls->ThirdName());
    return true;
}

} // namespace

const IviClassSeams kIviClassSeamsLeast = {&DescribeFromClassRecord};
// IviUseSpecificDriver reaches the class lookup through this seam and not directly. Being
// constinit, it is usable before any dynamic initialiser has run.
constinit QXSeam<IviClassSeams> gIviClassSeams{&kIviClassSeamsLeast};

namespace {

// ---- Helpers ----------------------------------------------------------------------------

uInt32 DriverSession(const VisaSession* rec) {
    // secondFlag is set by IviUseSpecificDriver and cleared by IviUseClassDriver. The value in
    // second stays behind after the clear, so the flag must be tested and not the value.
    return rec->secondFlag ? rec->second : rec->session;
}

IviBinding* BindingOf(const VisaSession* rec) {
    return static_cast<IviBinding*>(rec->iviBinding);
}

// Entry name prefix + suffix; false when it does not fit the name buffer.
bool EntryName(const char* prefix, const char* suffix, std::string* out) {
    // Equality is refused too, because the buffer must also hold the closing NUL.
    const size_t n = std::strlen(prefix) + std::strlen(suffix);
    if (n >= size_t(kIviNameBuffer)) return false;
    *out = std::string(prefix) + suffix;
    return true;
}

int32 Resolve(pl::HMODULE lib, const std::string& name, void** proc) {
    *proc = nullptr;
    return int32(LoadExternalFunc(name.c_str(), lib, proc));
}

// Gives the driver at most kChannelMax bytes. A null handle, an empty handle or a negative count
// becomes the empty channel name, and a text such as "CH1", NUL, "X" becomes "CH1".
std::string ChannelOf(LStrHandle channel) {
    if (!channel || !*channel || (*channel)->cnt <= 0) return std::string();
    const int32 n = (*channel)->cnt < kChannelMax ? (*channel)->cnt : kChannelMax;
    std::string s(reinterpret_cast<const char*>((*channel)->str), size_t(n));
    // The driver sees a C string: it ends at the first NUL.
    s.resize(std::strlen(s.c_str()));
    return s;
}

// What the driver calls need of a session record, copied under the
// refnum-object lock. The calls run without the lock, and another clump may
// close the refnum, or dispose its record, at any time meanwhile, freeing
// the record and its binding: the calls use this copy only, and anything
// they store goes into the record only after a check, under the lock, that
// the refnum still holds it. The entry points stay good: bound libraries
// stay loaded until IviUnloadDrivers at shut-down.
struct IviView {
    uInt32 serial = 0;  // the record's attachment (VisaSession::serial)
    uInt32 session = 0; // the session (the specific-driver entry's)
    uInt32 vi = 0;      // the driver session
    bool bound = false;
    IviBinding binding{};
    void* engineGet = nullptr;
    void* engineSet = nullptr;
    void* engineGetString = nullptr;
    void* clearError = nullptr;
    void* errorQuery = nullptr;
    void* errorInfo = nullptr;
    void* errorMessage = nullptr;
};

// Takes no lock itself. ResolveRefnum and BindRefnum call it under the refnum-object lock; the
// routines that are handed a VisaSession directly do not, so their caller must keep that record
// alive and unchanged during the copy. The binding is copied by value, since the block it points
// to can be freed with the record.
IviView ViewOf(const VisaSession* rec) {
    IviView v;
    v.serial = rec->serial;
    v.session = rec->session;
    v.vi = DriverSession(rec);
    v.bound = rec->iviBinding != nullptr;
    if (v.bound) v.binding = *BindingOf(rec);
    v.engineGet = rec->iviGet;
    v.engineSet = rec->iviSet;
    v.engineGetString = rec->iviGetString;
    v.clearError = rec->iviClearError;
    v.errorQuery = rec->iviErrorQuery;
    v.errorInfo = rec->iviErrorInfo;
    v.errorMessage = rec->iviErrorMessage;
    return v;
}

// Under the refnum-object lock: whether the refnum still holds rec.
bool Held(RefObj* refnum, const VisaSession* rec) {
    // The order of the tests matters: the refnum may already be disposed, so its session field is
    // read only after the registry has confirmed it.
    return refnum && RefObjIsRegistered(refnum, false, nullptr) && refnum->session == rec;
}

// Under the refnum-object lock: whether the refnum still holds rec in the
// attachment a view was copied from (a record freed and made again at the
// same address, even for the same session, is another).
bool HeldAsViewed(RefObj* refnum, const VisaSession* rec, const IviView& view) {
    return Held(refnum, rec) && rec->serial == view.serial;
}

// Resolves the refnum as every routine does (never opens a session) and
// copies what the calls need.
int32 ResolveRefnum(RefObj* refnum, VisaSession** rec, IviView* view) {
    RefObj* ref = refnum;
    const int32 status = VisaRefnumToSession(&ref, nullptr, rec, true);
    if (status) return status;
    if (!*rec) return kErrInvObject;
    // The lookup above has returned by now, so the refnum may have changed since. The record is
    // dereferenced only after Held has confirmed it under the lock.
    ThMutexLock hold(RefObjLock());
    if (!Held(refnum, *rec)) return kErrInvObject;
    *view = ViewOf(*rec);
    return 0;
}

// A driver text of at most kIviTextBuffer bytes, read to its first NUL.
struct DriverText {
    std::vector<char> room = std::vector<char>(size_t(kIviTextBuffer + kDriverSlack), 0);
    char* data() { return room.data(); }
    std::string str() const { return std::string(room.data(), strnlen(room.data(), size_t(kIviTextBuffer))); }
};

// The two-call protocol over either string entry.
template <typename Query> int32 StringProtocol(Query query, LStrHandle* value, bool nullOnFailure) {
    // The first query passes size 0 and no buffer, and its answer is the size needed including the
    // NUL, or a negative status. For "hello" it answers 6; the second query is told 6, at most 5
    // bytes are kept, and cnt becomes 5.
    int32 size = query(0, nullptr);
    int32 status = 0;
    if (size <= 0) {
        status = size;
        size = 0;
    }
    // The handle holds size + 4 bytes: a size near the top of the range
    // would wrap.
    if (size > INT32_MAX - int32(sizeof(int32)) - kDriverSlack) return status ? status : kErrMemFull;
    const int32 need = int32(sizeof(int32)) + size;
    if (!*value) {
        *value = reinterpret_cast<LStrHandle>(DSNewHandle(need));
        // When the size query has failed as well, its status wins over the memory error, since it
        // came first and tells the caller more.
        if (!*value) return status ? status : kErrMemFull;
    } else if (DSSetHandleSize(reinterpret_cast<UHandle>(*value), need) != kMgErrNone) {
        return status ? status : kErrMemFull;
    }
    (**value)->cnt = 0;
    // A failed size query returns only here, after the handle exists with cnt 0. The caller may
    // therefore get an allocated empty string together with an error, and has to dispose it.
    if (status) return status;
    // A size of 0 gives a null handle, which also stands for an empty string, and disposes a
    // handle the caller passed in.
    if (size == 0) {
        DSDisposeHandle(reinterpret_cast<UHandle>(*value));
        *value = nullptr;
        return 0;
    }
    // A size of 1 is the NUL alone. The count is already 0, so the second query is not needed.
    if (size == 1) return 0;
    // The driver writes into room beyond the size it is told; the text is
    // taken from there to its first NUL within the size.
    std::vector<char> room;
    try {
        room.assign(size_t(size) + size_t(kDriverSlack), 0);
    } catch (const std::bad_alloc&) {
        return kErrMemFull;
    }
    const int32 answer = query(size, room.data());
    if (answer < 0) {
        // Driver bindings pass true and get a null handle back after a failed second query. The
        // engine path passes false, so its caller keeps a valid handle with cnt 0.
        if (nullOnFailure) {
            DSDisposeHandle(reinterpret_cast<UHandle>(*value));
            *value = nullptr;
        }
        return answer;
    }
    const int32 n = int32(strnlen(room.data(), size_t(size - 1)));
    if (n > 0) std::memcpy((**value)->str, room.data(), size_t(n));
    (**value)->cnt = n;
    return answer;
}

// Only the cluster depends on cluster and noReport; callers return the status in either case. The
// item is counted from 0 here and reported from 1.
void ReportEarly(void* cluster, int32 status, int32 item, UHandle context, int32 noReport) {
    if (cluster && !noReport) SetErrorClusterWithNodeName(cluster, 1, status, kIviNodeName, item + 1, context);
}

int32 LoadLibrary(const char* name, pl::HMODULE* lib) {
    const MgErr err = LoadExternalLib(name, lib, nullptr);
    if (err) return int32(err);
    // The lock is taken after the load, not around it, so a library whose start-up code is slow or
    // comes back into this code does not hold up or deadlock the list.
    std::lock_guard<std::mutex> hold(Libs().lock);
    try {
        Libs().libs.push_back(*lib);
    } catch (const std::bad_alloc&) {
        // Stays loaded for the life of the process.
    }
    return 0;
}

// The two-call string protocol through a driver binding's string entry.
int32 StringAttribute(const IviView& view, const char* channel, int32 attr, LStrHandle* value) {
    // The typed string entry belongs to a driver binding.
    if (!view.bound || view.binding.engine || !view.binding.getString) return kErrInvObject;
    // The lambda fixes session, channel and attribute, so that StringProtocol varies only size and
    // buffer between its two calls.
    const uInt32 vi = view.vi;
    auto get = As<GetStr>(view.binding.getString);
    return StringProtocol([&](int32 size, char* buf) { return get(vi, channel, attr, size, buf); }, value, true);
}

int32 EngineGetValue(const IviView& view, const char* channel, int32 attr, void* value, int32 type) {
    if (!value) return kErrArg;
    const uInt32 vi = view.vi;
    int32 status;
    if (type == kIviTypeString) {
        auto get = As<EngineGetStr>(view.engineGetString);
        status =
            StringProtocol([&](int32 size, char* buf) { return get(vi, channel, attr, kEngineOptions, size, buf); },
                           static_cast<LStrHandle*>(value), false);
    } else if (type == kIviTypeBoolean) {
        // The entry writes 16 bits but the caller's boolean is one byte. Passing value straight
        // through would overwrite the byte after it, so the answer lands in flag and is reduced to
        // 0 or 1.
        uInt16 flag = 0;
        status = As<EngineGet>(view.engineGet)(vi, channel, attr, kEngineOptions, &flag);
        *static_cast<uInt8*>(value) = flag ? 1 : 0;
    } else {
        status = As<EngineGet>(view.engineGet)(vi, channel, attr, kEngineOptions, value);
    }
    // Only negative statuses are failures; a positive one leaves the engine's error information
    // alone. Clearing it here keeps this failure from showing up as that of a later call on the
    // same session.
    if (status < 0 && view.clearError) As<ClearError>(view.clearError)(vi);
    return status;
}

int32 EngineSetValue(const IviView& view, const char* channel, int32 attr, const void* value, int32 type) {
    if (!value) return kErrArg;
    const uInt32 vi = view.vi;
    // The set entry is variadic, so the compiler cannot convert the value to what the entry
    // expects. Each branch has to pass exactly the right kind: a double for a real, a char pointer
    // for a string, an int32 for the rest.
    auto set = As<EngineSet>(view.engineSet);
    int32 status;
    if (type == kIviTypeReal64) {
        double d;
        // The copy avoids a direct read through a double pointer, which would need value to be
        // aligned for a double.
        std::memcpy(&d, value, sizeof d);
        status = set(vi, channel, attr, kEngineOptions, d);
    } else if (type == kIviTypeString) {
        LStrHandle h = *static_cast<const LStrHandle*>(value);
        // A null handle, an empty handle or a negative count is sent as "". The copy is needed
        // because the string handle carries a count and no closing NUL.
        const int32 n = h && *h && (*h)->cnt > 0 ? (*h)->cnt : 0;
        std::string copy;
        try {
            copy.assign(n ? reinterpret_cast<const char*>((*h)->str) : "", size_t(n));
        } catch (const std::bad_alloc&) {
            return kErrMemFull;
        }
        status = set(vi, channel, attr, kEngineOptions, copy.c_str());
    } else if (type == kIviTypeBoolean) {
        status = set(vi, channel, attr, kEngineOptions, int32(*static_cast<const uInt8*>(value) ? 1 : 0));
    } else {
        status = set(vi, channel, attr, kEngineOptions, *static_cast<const int32*>(value));
    }
    if (status < 0 && view.clearError) As<ClearError>(view.clearError)(vi);
    return status;
}

int32 AppendErrorText(const IviView& view, void* cluster, int32 status, int32 item, UHandle context) {
    // The cluster must be filled first: this call sets up the source string to which the driver's
    // text is appended below. If it fails, nothing is appended.
    if (MgErr err = SetErrorClusterWithNodeName(cluster, 1, status, kIviNodeName, item + 1, context)) return int32(err);
    const uInt32 vi = view.vi;
    std::string text;
    try {
        text = " <ERR>";
        // IviBindDriver looks up the older pair of entries only when the _GetError entry is
        // missing, so at most one of these two branches has entries to call.
        if (view.errorQuery) {
            int32 code = 0;
            DriverText description;
            // The answer of the error call is ignored. DriverText starts zeroed, so a call that
            // writes nothing adds an empty text and no stray bytes.
            As<ErrorQuery>(view.errorQuery)(vi, &code, kIviTextBuffer, description.data());
            text += "\n\n" + description.str();
        } else if (view.errorInfo && view.errorMessage) {
            int32 primary = 0, secondary = 0;
            DriverText elaboration, message;
            As<ErrorInfo>(view.errorInfo)(vi, &primary, &secondary, elaboration.data());
            As<ErrorMessage>(view.errorMessage)(vi, primary, message.data());
            text += "\n\n" + message.str();
            // A zero secondary code means there is no second error, and its text is left out. With
            // both codes and an elaboration, the order is primary message, secondary message,
            // elaboration, each after a blank line.
            if (secondary) {
                DriverText second;
                As<ErrorMessage>(view.errorMessage)(vi, secondary, second.data());
                text += "\n\n" + second.str();
            }
            const std::string more = elaboration.str();
            if (!more.empty()) text += "\n\n" + more;
        }
    } catch (const std::bad_alloc&) {
        return kErrMemFull;
    }
    LStrHandle source = nullptr;
    // The source handle lies at byte 5 of the cluster and so need not be aligned for a pointer,
    // hence the byte copy. It copies the handle itself, so the append below works on the cluster's
    // own string.
    std::memcpy(&source, static_cast<uChar*>(cluster) + 5, sizeof source);
    if (!source) return kErrMemFull;
    std::vector<uChar> add(sizeof(int32) + text.size());
    const int32 n = int32(text.size());
    // The block is laid out like a string handle's contents, a four-byte count and then the bytes,
    // because the append routine takes an LStr.
    std::memcpy(add.data(), &n, sizeof n);
    std::memcpy(add.data() + sizeof n, text.data(), text.size());
    return LStrAppendBytesTrim(source, reinterpret_cast<const LStr*>(add.data())) ? kErrMemFull : 0;
}

// A driver call by type; *known false for a type the driver binding does not
// take.
int32 DriverCall(const IviView& view, const char* channel, int32 attr, void* value, int32 type, bool set, bool* known) {
    *known = true;
    const IviBinding* b = &view.binding;
    const uInt32 vi = view.vi;
    if (set) {
        switch (type) {
        case kIviTypeInt32:
            return As<SetI32>(b->setInt32)(vi, channel, attr, *static_cast<int32*>(value));
        case kIviTypeReal64: {
            double d;
            std::memcpy(&d, value, sizeof d);
            return As<SetF64>(b->setReal64)(vi, channel, attr, d);
        }
        case kIviTypeBoolean:
            // The entry takes a 16-bit boolean while the caller holds one byte. Any nonzero byte
            // is sent as 1.
            return As<SetBool>(b->setBoolean)(vi, channel, attr, *static_cast<uInt8*>(value) ? 1 : 0);
        case kIviTypeString: {
            LStrHandle h = *static_cast<LStrHandle*>(value);
            const int32 n = h && *h && (*h)->cnt > 0 ? (*h)->cnt : 0;
            std::string copy;
            try {
                copy.assign(n ? reinterpret_cast<const char*>((*h)->str) : "", size_t(n));
            } catch (const std::bad_alloc&) {
                return kErrMemFull;
            }
            return As<SetStr>(b->setString)(vi, channel, attr, copy.c_str());
        }
        default:
            break;
        }
    } else {
        switch (type) {
        case kIviTypeInt32:
            return As<GetAny>(b->getInt32)(vi, channel, attr, value);
        case kIviTypeReal64:
            return As<GetAny>(b->getReal64)(vi, channel, attr, value);
        case kIviTypeBoolean: {
            // As in EngineGetValue, the 16-bit answer must not go straight into the caller's
            // one-byte boolean.
            uInt16 flag = 0;
            const int32 status = As<GetAny>(b->getBoolean)(vi, channel, attr, &flag);
            *static_cast<uInt8*>(value) = flag ? 1 : 0;
            return status;
        }
        case kIviTypeString:
            return StringAttribute(view, channel, attr, static_cast<LStrHandle*>(value));
        default:
            break;
        }
    }
    // The result kErrArg is 1, which a driver could return as well. The known flag lets Attribute
    // tell a bad type from a driver's answer, so it does not ask the driver for the text of an
    // error it never had.
    DWarn(set ? "IVISetAttribute: Invalid dataType" : "IVIGetAttribute: Invalid dataType");
    *known = false;
    return kErrArg;
}

// Binds a record once: two threads reaching an unbound record bind it once.
std::mutex gBindLock;
int32 BindOnce(const char* description, VisaSession* rec) {
    // The binding is tested inside the lock. Tested only outside, two threads could both find
    // none, and the second bind would overwrite the first and leak its block.
    std::lock_guard<std::mutex> hold(gBindLock);
    return rec->iviBinding ? 0 : IviBindDriver(description, rec);
}

// Binds the refnum's record once, and the view after. The driver is bound
// into a record of this call's own without the refnum-object lock (loading
// takes the loader's locks), and its entries move into the refnum's record
// under the lock, when the refnum still holds it.
int32 BindRefnum(const char* description, RefObj* refnum, VisaSession* rec, IviView* view) {
    // gBindLock is taken before the refnum-object lock, and code that needs both must keep that
    // order or two threads can deadlock. It is held across the driver load, so one slow load
    // delays other binds, while the refnum-object lock stays free.
    std::lock_guard<std::mutex> hold(gBindLock);
    {
        ThMutexLock lock(RefObjLock());
        if (!HeldAsViewed(refnum, rec, *view)) return kErrInvObject;
        // Another thread may have bound the record while this one waited for gBindLock. The view
        // was copied before that and shows no binding, so it is made again.
        if (rec->iviBinding) {
            *view = ViewOf(rec);
            return 0;
        }
    }
    VisaSession own{};
    if (int32 status = IviBindDriver(description, &own)) return status;
    ThMutexLock lock(RefObjLock());
    // The refnum may have been closed during the load. Only the binding block is freed then; the
    // library is already in the list and stays loaded until IviUnloadDrivers.
    if (!HeldAsViewed(refnum, rec, *view)) {
        DSDisposePtr(static_cast<UPtr>(own.iviBinding));
        return kErrInvObject;
    }
    // gBindLock does not rule this out, because IviBindDriver can be called directly without it.
    // The binding already in the record wins and this call's block is freed, so neither leaks.
    if (rec->iviBinding) {
        DSDisposePtr(static_cast<UPtr>(own.iviBinding));
    } else {
        rec->iviGet = own.iviGet;
        rec->iviSet = own.iviSet;
        rec->iviGetString = own.iviGetString;
        rec->iviClearError = own.iviClearError;
        rec->iviErrorQuery = own.iviErrorQuery;
        rec->iviErrorInfo = own.iviErrorInfo;
        rec->iviErrorMessage = own.iviErrorMessage;
        // A non-null iviBinding is what marks the record as bound. It is stored together with the
        // other entries under one lock, so a view made under that lock sees all of them or none.
        rec->iviBinding = own.iviBinding;
    }
    *view = ViewOf(rec);
    return 0;
}

// The common path of get and set: resolve, bind if needed, then call by the kind of binding.
// Failures before the binding is known are returned without touching the cluster; later ones are
// reported there unless noReport is set.
int32 Attribute(RefObj* refnum, LStrHandle channel, const char* description, int32 attr, void* value, int32 type,
                void* cluster, int32 item, UHandle context, int32 noReport, bool set) {
    VisaSession* rec = nullptr;
    IviView view;
    // A refnum that does not resolve, or a driver that does not bind, ends
    // the call with its status.
    int32 status = ResolveRefnum(refnum, &rec, &view);
    if (!status && !view.bound) status = BindRefnum(description, refnum, rec, &view);
    if (status) return status;
    const std::string ch = ChannelOf(channel);
    if (view.binding.engine) {
        status = set ? EngineSetValue(view, ch.c_str(), attr, value, type)
                     : EngineGetValue(view, ch.c_str(), attr, value, type);
        // Engine failures get the plain report only. EngineGetValue and EngineSetValue have
        // already cleared the engine's error information on a negative status, so there would be
        // no text left to fetch.
        if (status) ReportEarly(cluster, status, item, context, noReport);
        return status;
    }
    if (!value) {
        ReportEarly(cluster, kErrArg, item, context, noReport);
        return kErrArg;
    }
    bool known = true;
    status = DriverCall(view, ch.c_str(), attr, value, type, set, &known);
    if (!known) {
        ReportEarly(cluster, kErrArg, item, context, noReport);
        return kErrArg;
    }
    // This runs before any other call on the view, so the driver's stored error should still be
    // the one that belongs to status.
    if (status && cluster && !noReport) AppendErrorText(view, cluster, status, item, context);
    return status;
}

} // namespace

// ---- Binding ------------------------------------------------------------------------------

int32 IviBindDriver(const char* description, VisaSession* rec) {
    // The description is a run of NUL-terminated strings: prefix, then library, and for the engine
    // library also the names of the get and set entries. "abc", NUL, "abc.dll", NUL binds the
    // prefix abc. A missing part cannot be detected here, as strlen would read on past the end.
    if (!description || !rec) return kErrArg;
    const char* prefix = description;
    const char* library = prefix + std::strlen(prefix) + 1;
    auto* b = reinterpret_cast<IviBinding*>(DSNewPClr(int32(sizeof(IviBinding))));
    if (!b) return kErrMemFull;
    pl::HMODULE lib = nullptr;
    int32 status = LoadLibrary(library, &lib);
    // Each failure after the allocation must leave through here or the binding block leaks. The
    // loaded library is not released, as it is already in the list.
    auto fail = [&](int32 err) {
        DSDisposePtr(reinterpret_cast<UPtr>(b));
        return err;
    };
    if (status) return fail(status);
    void* engineGet = nullptr;
    void* engineSet = nullptr;
    void* engineGetString = nullptr;
    void* clearError = nullptr;
    void* errorQuery = nullptr;
    void* errorInfo = nullptr;
    void* errorMessage = nullptr;
    // The comparison is exact, including upper and lower case. Any other spelling of the library
    // name is bound as a driver with typed entries.
    if (std::strcmp(library, kEngineLibrary) == 0) {
        const char* getName = library + std::strlen(library) + 1;
        const char* setName = getName + std::strlen(getName) + 1;
        b->engine = 1;
        if ((status = Resolve(lib, setName, &engineSet)) || (status = Resolve(lib, getName, &engineGet)) ||
            (status = Resolve(lib, "Ivi_GetAttributeViString", &engineGetString)) ||
            (status = Resolve(lib, "Ivi_ClearErrorInfo", &clearError)))
            return fail(status);
    } else {
        const struct {
            const char* suffix;
            void** field;
        } typed[] = {
            {"_SetAttributeViBoolean", &b->setBoolean}, {"_SetAttributeViString", &b->setString},
            {"_SetAttributeViReal64", &b->setReal64},   {"_SetAttributeViInt32", &b->setInt32},
            {"_GetAttributeViBoolean", &b->getBoolean}, {"_GetAttributeViString", &b->getString},
            {"_GetAttributeViReal64", &b->getReal64},   {"_GetAttributeViInt32", &b->getInt32},
        };
        std::string name;
        // All eight typed entries are required, and the first missing one ends the bind.
        // DriverCall relies on this when it calls them without a null test. The prefix abc gives
        // names such as abc_GetAttributeViReal64.
        for (const auto& t : typed) {
            if (!EntryName(prefix, t.suffix, &name)) return fail(kErrArg);
            if ((status = Resolve(lib, name, t.field))) return fail(status);
        }
        if (!EntryName(prefix, "_GetError", &name)) return fail(kErrArg);
        // A missing _GetError entry is no failure yet; it only sends the bind to the older pair,
        // which must then both be present.
        if (Resolve(lib, name, &errorQuery)) {
            if (!EntryName(prefix, "_GetErrorInfo", &name)) return fail(kErrArg);
            if ((status = Resolve(lib, name, &errorInfo))) return fail(status);
            if (!EntryName(prefix, "_error_message", &name)) return fail(kErrArg);
            if ((status = Resolve(lib, name, &errorMessage))) return fail(status);
        }
        // This entry is optional, so its status is dropped. A driver without it still serves
        // attributes, and IviUseSpecificDriver tests the field before it calls.
        if (EntryName(prefix, "_GetSpecificDriverCHandle", &name)) (void)Resolve(lib, name, &b->specificDriver);
    }
    // The record is written only once everything needed has resolved, so a failed bind leaves it
    // as it was. An earlier binding is overwritten without being freed, so callers test iviBinding
    // first.
    rec->iviGet = engineGet;
    rec->iviSet = engineSet;
    rec->iviGetString = engineGetString;
    rec->iviClearError = clearError;
    rec->iviErrorQuery = errorQuery;
    rec->iviErrorInfo = errorInfo;
    rec->iviErrorMessage = errorMessage;
    rec->iviBinding = b;
    return 0;
}

void IviUnloadDrivers() {
    // The list is swapped out under the lock and unloaded without it, since unloading runs library
    // code. A second call finds an empty list and does nothing. Entry points held in records are
    // no longer valid afterwards.
    std::vector<pl::HMODULE> libs;
    {
        std::lock_guard<std::mutex> hold(Libs().lock);
        libs.swap(Libs().libs);
    }
    for (pl::HMODULE lib : libs)
        UnloadExternalLib(lib);
}

int32 IviLoadedDriverCount() {
    std::lock_guard<std::mutex> hold(Libs().lock);
    // Counts loads, not distinct libraries: two records bound to the same library add 2.
    return int32(Libs().libs.size());
}

// ---- Strings and engine calls ---------------------------------------------------------

int32 IviGetStringAttribute(VisaSession* rec, const char* channel, int32 attr, LStrHandle* value,
                            const char* description) {
    if (!rec || !value) return kErrArg;
    // An unbound record with a null description is not bound here; StringAttribute then answers
    // kErrInvObject.
    if (!rec->iviBinding && description)
        if (int32 status = BindOnce(description, rec)) return status;
    return StringAttribute(ViewOf(rec), channel, attr, value);
}

int32 IviEngineGetAttribute(RefObj* refnum, const char* channel, int32 attr, void* value, int32 type) {
    VisaSession* rec = nullptr;
    IviView view;
    if (int32 status = ResolveRefnum(refnum, &rec, &view)) return status;
    // Unlike Attribute, the two engine routines do not bind. The record must already hold an
    // engine binding, and one bound to a driver is refused.
    if (!view.bound || !view.binding.engine) return kErrInvObject;
    return EngineGetValue(view, channel, attr, value, type);
}

int32 IviEngineSetAttribute(RefObj* refnum, const char* channel, int32 attr, const void* value, int32 type) {
    VisaSession* rec = nullptr;
    IviView view;
    if (int32 status = ResolveRefnum(refnum, &rec, &view)) return status;
    if (!view.bound || !view.binding.engine) return kErrInvObject;
    return EngineSetValue(view, channel, attr, value, type);
}

// ---- Error texts ------------------------------------------------------------------------

int32 IviAppendErrorText(VisaSession* rec, void* cluster, int32 status, int32 item, UHandle context) {
    if (!cluster || !rec) return kErrArg;
    return AppendErrorText(ViewOf(rec), cluster, status, item, context);
}

// ---- Routines ---------------------------------------------------------------------------

extern "C" {

int32 IVIGetAttribute(RefObj* refnum, LStrHandle channel, const char* description, int32 attr, void* value, int32 type,
                      void* cluster, int32 item, UHandle context, int32 noReport) noexcept {
    return Attribute(refnum, channel, description, attr, value, type, cluster, item, context, noReport, false);
}

int32 IVISetAttribute(RefObj* refnum, LStrHandle channel, const char* description, int32 attr, void* value, int32 type,
                      void* cluster, int32 item, UHandle context, int32 noReport) noexcept {
    return Attribute(refnum, channel, description, attr, value, type, cluster, item, context, noReport, true);
}

int32 IviUseSpecificDriver(RefObj* refnum, const TD* specificTD, const TD* ownTD) noexcept {
    if (!refnum) return kIviErrNoSession;
    VisaSession* rec = nullptr;
    IviView view;
    if (int32 status = ResolveRefnum(refnum, &rec, &view)) return status;
    std::string ownName, ownPath;
    const IviClassSeams& classes = gIviClassSeams.Now();
    // The class the caller holds must have a description, because its name and library path are
    // what the record is bound with below. This differs from the specific class, whose missing
    // description is accepted further down.
    if (!classes.describe(ownTD, &ownName, &ownPath)) return kErrArg;
    // The description: class name, NUL, library path, NUL, within the room
    // a description has.
    if (ownName.size() + ownPath.size() + 2 > size_t(kIviNameBuffer)) return kErrArg;
    std::string description = ownName;
    description += '\0';
    description += ownPath;
    description += '\0';
    int32 status = 0;
    if (!view.bound && (status = BindRefnum(description.c_str(), refnum, rec, &view))) return status;
    LStrHandle prefix = nullptr;
    status = StringAttribute(view, "", kIviAttrSpecificPrefix, &prefix);
    std::string answer;
    // The handle is tested before the status, because a failed size query can still leave an
    // allocated empty string. Returning on the status first would leak it.
    if (prefix) {
        answer.assign(reinterpret_cast<const char*>((*prefix)->str), size_t((*prefix)->cnt));
        DSDisposeHandle(reinterpret_cast<UHandle>(prefix));
    }
    if (status < 0) return status;
    // Without a reported prefix there is nothing to compare, and the call succeeds with the
    // record's session choice unchanged.
    if (answer.empty()) return 0;
    if (answer.size() > 255) return kErrArg;
    std::string wanted, wantedPath;
    if (!classes.describe(specificTD, &wanted, &wantedPath)) return 0;
    if (answer.size() != wanted.size() ||
        LenBlockCaseCmp(reinterpret_cast<const uChar*>(answer.data()), int32(answer.size()),
                        reinterpret_cast<const uChar*>(wanted.data()), int32(wanted.size())) != 0)
        return kIviErrWrongDriver;
    if (!view.bound || !view.binding.specificDriver) return kErrInvObject;
    uInt32 second = 0;
    // The entry gets the record's own session and not view.vi, which would be the specific session
    // if an earlier call had already switched to it.
    status = As<SpecificDriver>(view.binding.specificDriver)(view.session, &second);
    if (status == 0) {
        // The specific session belongs to the session asked about: a record
        // freed or given another session meanwhile does not take it.
        ThMutexLock hold(RefObjLock());
        if (!HeldAsViewed(refnum, rec, view) || rec->session != view.session) return kErrInvObject;
        // From here on, new views take the specific session through DriverSession. Calls already
        // running keep the session they copied.
        rec->second = second;
        rec->secondFlag = 1;
    }
    return status;
}

int32 IviUseClassDriver(RefObj* refnum) noexcept {
    VisaSession* rec = nullptr;
    RefObj* ref = refnum;
    if (int32 status = VisaRefnumToSession(&ref, nullptr, &rec, true)) return status;
    if (!rec) return kErrInvObject;
    ThMutexLock hold(RefObjLock());
    if (!Held(refnum, rec)) return kErrInvObject;
    if (!rec->session) return kIviErrNoSession;
    // Only the flag is cleared, so later views use the record's own session again. No driver call
    // is made, and the specific session is not closed here.
    rec->secondFlag = 0;
    return 0;
}

} // extern "C"

// The table is static and shared, so the caller must not free or change it. The count is written
// without a test and must not be null.
const GenCodeEntry* IviGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {354, GenCodeProcOf(&IVIGetAttribute)},
        {355, GenCodeProcOf(&IVISetAttribute)},
        {356, GenCodeProcOf(&IviUseSpecificDriver)},
        {357, GenCodeProcOf(&IviUseClassDriver)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
