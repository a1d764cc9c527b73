// The VISA primitives (see visaprims.h).
#include "qxsource/dio/visaprims.h"

#include <cstring>
#include <new>

#include "mgsource/dbgtools.h"
#include "mgsource/thread.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/visamgr.h"

namespace {

constexpr uInt32 kAttrTimeout = 0x3FFF001A, kAttrJobStatus = 0x3FFF4025, kAttrRetCount = 0x3FFF4026;
constexpr int32 kVisaErrPendingRead = int32(0xBFFF0039), kVisaErrPendingWrite = int32(0xBFFF003B);
constexpr uInt16 kQueueMechanism = 1;
constexpr uInt32 kInfinite = 0xFFFFFFFFu;

using GetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, void*);
using ReadFn = int32(QX_STDCALL*)(uInt32, uInt8*, uInt32, uInt32*);
using WriteFn = int32(QX_STDCALL*)(uInt32, const uInt8*, uInt32, uInt32*);
using EnableEventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt16, uInt32);
using WaitOnEventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32, uInt32*, uInt32*);
using TerminateFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32);
using CloseFn = int32(QX_STDCALL*)(uInt32);
using SetBufFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32);
using FlushFn = int32(QX_STDCALL*)(uInt32, uInt16);
using StatusDescFn = int32(QX_STDCALL*)(uInt32, int32, char*);
using UsbOutFn = int32(QX_STDCALL*)(uInt32, int16, int16, uInt16, uInt16, uInt16, const uInt8*);
constexpr uInt32 kAttrUsbIntSize = 0x3FFF41B0, kAttrUsbIntData = 0xBFFF41B1;
// Room for what the library writes where it is given 256 bytes: a library
// that writes more is caught within it instead of overrunning the stack.
constexpr size_t kTextRoom = 4096;

// A library text into a long string; longer than 255 bytes is an error.
int32 StoreText(const char* buf, LStrHandle* out, const char* what) {
    const size_t len = strnlen(buf, kTextRoom);
    if (len > 255) {
        DWarn("%s", what);
        return kVisaErrIO;
    }
    if (!out) return 0;
    if (DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(out), int32(sizeof(int32) + len)) != kMgErrNone)
        return kMgErrMemFull;
    (**out)->cnt = int32(len);
    if (len) std::memcpy((**out)->str, buf, len);
    return 0;
}

template <typename Fn> Fn Entry(VisaEntry e) {
    return reinterpret_cast<Fn>(VisaEntryTable()[e].proc);
}

// Binds the library and resolves the refnum (opening on first use); the
// session out. Non-zero: the routine's answer.
int32 Resolve(RefObj** ref, const TD* td, VisaSession** rec, uInt32* session) {
    *session = 0;
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) return err;
    }
    VisaSession* r = nullptr;
    const int32 status = VisaRefnumToSession(ref, td, &r, true);
    if (status < 0) return status;
    if (!r) return status ? status : kVisaErrInvObject;
    ThMutexLock hold(RefObjLock());
    *session = r->session;
    if (rec) *rec = r;
    return 0;
}

// An attribute read into an 8-byte local, so that a library storing more than
// the caller's width overruns nothing.
int32 GetAttr(uInt32 object, uInt32 attr, uInt64* value) {
    *value = 0;
    auto fn = Entry<GetAttrFn>(kViGetAttribute);
    if (!fn) return kVisaMissingEntry;
    uInt64 local[2] = {0, 0}; // room beyond 8 bytes for a library that writes more
    const int32 status = fn(object, attr, local);
    *value = local[0];
    return status;
}

void DisposeString(LStrHandle* data) {
    if (data && *data) {
        DSDisposeHandle(reinterpret_cast<UHandle>(*data));
        *data = nullptr;
    }
}

// A finished read: the string cut to the count returned. A library that
// claims more than the count asked is cut to the count, with an error.
int32 FinishRead(LStrHandle* data, uInt32 count, uInt32* retCount, int32 status) {
    if (*retCount > count) {
        DWarn("VISA read answered %u bytes for %u asked", unsigned(*retCount), unsigned(count));
        *retCount = count;
        if (status >= 0) status = kVisaErrIO;
    }
    if (*retCount == 0) {
        DisposeString(data);
    } else if (data && *data) {
        (**data)->cnt = int32(*retCount);
    }
    return status;
}

int32 PollCompletion(uInt32 session, uInt32 timeout, uInt32* event) {
    auto wait = Entry<WaitOnEventFn>(kViWaitOnEvent);
    if (!wait) return kVisaMissingEntry;
    uInt32 type = 0;
    return wait(session, kVisaEventIOCompletion, timeout, &type, event);
}

void CloseEvent(uInt32 event) {
    if (auto close = Entry<CloseFn>(kViClose)) close(event);
}

int32 ReadWrite(bool read, RefObj** ref, LStrHandle* data, uInt32 count, uInt32* retCount, VisaIOControl* ctl,
                const TD* td) {
    uInt32 localCount = 0;
    if (!retCount) retCount = &localCount;
    VisaSession* rec = nullptr;
    uInt32 session = 0;
    if (int32 err = Resolve(ref, td, &rec, &session)) return err;
    VisaIOControl localCtl{0, 0, 0, 0};
    if (!ctl) ctl = &localCtl;
    const int32 step = ctl->step;
    if (step == 0 || step == 1) {
        ctl->pending = 0;
        ctl->deadline = 0;
        {
            ThMutexLock hold(RefObjLock());
            rec->jobId = 0;
        }
        const VisaEntry asyncEntry = read ? kViReadAsync : kViWriteAsync;
        bool async = step == 1;
        if (async && !VisaEntryTable()[asyncEntry].proc) {
            DPrintf("VISA Read/Write operations will be synchronous.");
            async = false;
        }
        if (async) {
            uInt64 timeout = 0;
            const int32 st = GetAttr(session, kAttrTimeout, &timeout);
            if (st < 0) {
                ctl->status = st;
            } else {
                ctl->deadline = uInt32(timeout) == kInfinite ? -1 : int32(GetTickCount() + uInt32(timeout));
            }
            bool enabled;
            {
                ThMutexLock hold(RefObjLock());
                enabled = rec->ioCompletion != 0;
            }
            if (!enabled) {
                auto enable = Entry<EnableEventFn>(kViEnableEvent);
                const int32 st2 =
                    enable ? enable(session, kVisaEventIOCompletion, kQueueMechanism, 0) : kVisaMissingEntry;
                if (st2 < 0) {
                    ctl->status = st2;
                    ctl->pending = 0;
                    *retCount = 0;
                    if (read) DisposeString(data);
                    return 0;
                }
                ThMutexLock hold(RefObjLock());
                rec->ioCompletion = 1;
            }
        }
        int32 status = 0;
        bool moved = false;
        uInt32 job = 0;
        *retCount = 0;
        if (read) {
            if (count > 0) {
                if (count > 0x7FFFFFF0u) return kMgErrArg;
                if (MgErr err = DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(data), int32(count) + 4)) return err;
                (**data)->cnt = 0;
                moved = true;
                if (async) {
                    auto fn = Entry<ReadFn>(kViReadAsync);
                    status = fn(session, (**data)->str, count, &job);
                } else {
                    auto fn = Entry<ReadFn>(kViRead);
                    status = fn ? fn(session, (**data)->str, count, retCount) : kVisaMissingEntry;
                }
            }
        } else {
            const uInt32 n = data && *data && (**data)->cnt > 0 ? uInt32((**data)->cnt) : 0;
            const uInt8* bytes = n ? (**data)->str : nullptr;
            moved = true;
            if (async) {
                auto fn = Entry<WriteFn>(kViWriteAsync);
                status = fn(session, bytes, n, &job);
            } else {
                auto fn = Entry<WriteFn>(kViWrite);
                status = fn ? fn(session, bytes, n, retCount) : kVisaMissingEntry;
                if (status >= 0 && *retCount > n) {
                    DWarn("VISA write answered %u bytes for %u sent", unsigned(*retCount), unsigned(n));
                    *retCount = n;
                    status = kVisaErrIO;
                }
            }
        }
        if (!moved) {
            ctl->status = 0;
            ctl->pending = 0;
            *retCount = 0;
            DisposeString(data);
            return 0;
        }
        if (async) {
            {
                ThMutexLock hold(RefObjLock());
                rec->jobId = job;
            }
            ctl->status = status;
            ctl->pending = status >= 0 || status == kVisaErrPendingRead || status == kVisaErrPendingWrite ? 1 : 0;
            return 0;
        }
        if (read) status = FinishRead(data, count, retCount, status);
        ctl->status = status;
        return status;
    }
    if (step == 2) {
        uInt32 event = 0;
        int32 st = PollCompletion(session, 0, &event);
        auto finish = [&](uInt32 ev) {
            ctl->pending = 0;
            uInt64 moved = 0, jobStatus = 0;
            GetAttr(ev, kAttrRetCount, &moved);
            GetAttr(ev, kAttrJobStatus, &jobStatus);
            *retCount = uInt32(moved);
            ctl->status = int32(uInt32(jobStatus));
            CloseEvent(ev);
            if (read) ctl->status = FinishRead(data, count, retCount, ctl->status);
        };
        if (st >= 0) {
            finish(event);
            return 0;
        }
        if (st == kVisaErrTimeout) st = 0;
        if (ctl->pending && ctl->deadline != -1 && int32(GetTickCount() - uInt32(ctl->deadline)) >= 0) {
            uInt32 job;
            {
                ThMutexLock hold(RefObjLock());
                job = rec->jobId;
            }
            if (auto term = Entry<TerminateFn>(kViTerminate)) term(session, 0, job);
            DPrintf("VISA: Async timeout forced");
            st = PollCompletion(session, 250, &event);
            if (st >= 0) {
                finish(event);
                if (ctl->status == kVisaErrAbort || (ctl->status >= 0 && *retCount == 0)) ctl->status = kVisaErrTimeout;
            } else {
                ctl->pending = 0;
                ctl->status = kVisaErrTimeout;
                *retCount = 0;
                if (read) DisposeString(data);
            }
        }
        return 0;
    }
    if (step == 3) {
        ctl->pending = 0;
        uInt32 job;
        {
            ThMutexLock hold(RefObjLock());
            job = rec->jobId;
            rec->jobId = 0;
        }
        if (job) {
            auto term = Entry<TerminateFn>(kViTerminate);
            ctl->status = term ? term(session, 0, job) : kVisaMissingEntry;
            DPrintf("VISA: got abort in Read/Write");
            uInt32 event = 0;
            if (PollCompletion(session, 250, &event) >= 0) CloseEvent(event);
        }
        return 0;
    }
    return kMgErrArg;
}

int32 MaskCall(RefObj** ref, uInt16 mask, uInt32 size, bool setBuf, const TD* td) {
    uInt32 session = 0;
    if (int32 err = Resolve(ref, td, nullptr, &session)) return err;
    if (mask & 0x0F) return kVisaErrBufMask;
    if (setBuf) {
        auto fn = Entry<SetBufFn>(kViSetBuf);
        return fn ? fn(session, mask, size) : kVisaMissingEntry;
    }
    auto fn = Entry<FlushFn>(kViFlush);
    return fn ? fn(session, mask) : kVisaMissingEntry;
}

} // namespace

extern "C" {

int32 VisaRead(RefObj** ref, LStrHandle* data, uInt32 count, uInt32* retCount, VisaIOControl* ctl,
               const TD* td) noexcept {
    return ReadWrite(true, ref, data, count, retCount, ctl, td);
}

int32 VisaWrite(RefObj** ref, LStrHandle* data, uInt32* retCount, VisaIOControl* ctl, const TD* td) noexcept {
    return ReadWrite(false, ref, data, 0, retCount, ctl, td);
}

int32 VisaGetAttribute(RefObj** ref, uInt32 attribute, void* value, int32 typeCode, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = Resolve(ref, td, nullptr, &session)) return err;
    if (!Entry<GetAttrFn>(kViGetAttribute)) return kVisaMissingEntry;
    if (typeCode == kTDString) {
        // A guarded buffer well beyond the 256 bytes a description may take.
        constexpr size_t kRoom = 4096;
        char* buf = new (std::nothrow) char[kRoom]();
        if (!buf) return kMgErrMemFull;
        const int32 status = Entry<GetAttrFn>(kViGetAttribute)(session, attribute, buf);
        const size_t len = strnlen(buf, kRoom);
        int32 result = status;
        if (len > 255) {
            DWarn("Attribute String length must be 255 or less");
            result = kVisaErrIO;
        } else if (status >= 0 && len > 0 && value) {
            auto* out = static_cast<LStrHandle*>(value);
            if (DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(out), int32(sizeof(int32) + len)) != kMgErrNone) {
                result = kMgErrMemFull;
            } else {
                (**out)->cnt = int32(len);
                std::memcpy((**out)->str, buf, len);
            }
        }
        delete[] buf;
        return result;
    }
    uInt64 v = 0;
    const int32 status = GetAttr(session, attribute, &v);
    if (!value) return status;
    switch (typeCode) {
    case kTDBoolean:
        *static_cast<uInt8*>(value) = uInt16(v) == 1 ? 1 : 0;
        break;
    case kTDU8:
    case kTDI8:
        *static_cast<uInt8*>(value) = uInt8(v);
        break;
    case kTDU16:
    case kTDI16:
        *static_cast<uInt16*>(value) = uInt16(v);
        break;
    case kTDI64:
    case kTDU64:
    case kTDDBL:
        std::memcpy(value, &v, 8);
        break;
    default: // 32 bits
        *static_cast<uInt32*>(value) = uInt32(v);
        break;
    }
    return status;
}

int32 VisaStatusDescription(RefObj** ref, const void* errorCluster, LStrHandle* description, const TD* td) noexcept {
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) return err;
    }
    uInt32 session = 0;
    VisaSession* rec = nullptr;
    if (VisaRefnumToSession(ref, td, &rec, true) == 0 && rec) {
        ThMutexLock hold(RefObjLock());
        session = rec->session;
    }
    int32 code = 0;
    if (errorCluster) std::memcpy(&code, static_cast<const uInt8*>(errorCluster) + 1, sizeof code);
    auto fn = Entry<StatusDescFn>(kViStatusDesc);
    if (!fn) return kVisaMissingEntry;
    char* buf = new (std::nothrow) char[kTextRoom]();
    if (!buf) return kMgErrMemFull;
    int32 status = fn(session, code, buf);
    buf[kTextRoom - 1] = 0;
    if (status >= 0) {
        if (int32 err = StoreText(buf, description, "Visa Status Desc, len > 255")) status = err;
    } else if (strnlen(buf, kTextRoom) > 255) {
        status = kVisaErrIO;
    }
    delete[] buf;
    return status;
}

int32 VisaUsbControlOut(RefObj** ref, int16 requestType, int16 request, uInt16 value, uInt16 index, LStrHandle data,
                        const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = Resolve(ref, td, nullptr, &session)) return err;
    const int32 n = data && (*data)->cnt > 0 ? (*data)->cnt : 0;
    if (n > 65535) return kVisaErrUsbLength;
    auto fn = Entry<UsbOutFn>(kViUsbControlOut);
    if (!fn) return kVisaMissingEntry;
    return fn(session, requestType, request, value, index, uInt16(n), n ? (*data)->str : nullptr);
}

int32 VisaGetUSBIntData(uInt32 event, UHandle* array) noexcept {
    UHandle temp = nullptr;
    UHandle* arr = array ? array : &temp;
    auto setLength = [arr](int32 n) -> bool {
        if (DSSetHandleSizeOrNew(arr, int32(sizeof(int32)) + n) != kMgErrNone) return false;
        *reinterpret_cast<int32*>(**arr) = n;
        return true;
    };
    int32 result = 0;
    if (!VisaDefaultRM() && (result = VisaLoadLibrary()) != 0) {
    } else if (event == 0) {
        setLength(0);
        result = kVisaErrInvObject;
    } else if (!Entry<GetAttrFn>(kViGetAttribute)) {
        result = kVisaMissingEntry;
    } else {
        uInt64 size = 0;
        result = GetAttr(event, kAttrUsbIntSize, &size);
        const int32 n = int32(uInt16(size));
        if (result >= 0) {
            // The library may write past the size it reported: it writes into
            // room for the largest size a 16-bit count can give.
            uInt8* room = new (std::nothrow) uInt8[65536 + 16]();
            if (!room || !setLength(n)) {
                result = kMgErrMemFull;
            } else {
                result = Entry<GetAttrFn>(kViGetAttribute)(event, kAttrUsbIntData, room);
                if (n) std::memcpy(reinterpret_cast<uInt8*>(**arr) + sizeof(int32), room, size_t(n));
            }
            delete[] room;
        }
    }
    if (temp) DSDisposeHandle(temp);
    return result;
}

int32 VisaSetBuf(RefObj** ref, uInt16 mask, uInt32 size, const TD* td) noexcept {
    return MaskCall(ref, mask, size, true, td);
}

int32 VisaFlush(RefObj** ref, uInt16 mask, const TD* td) noexcept {
    return MaskCall(ref, mask, 0, false, td);
}

} // extern "C"
