// A fake GPIB driver library ("GPIB-32.DLL") over the instrument model
// (instrmodel.cpp, "qxinstr.dll"), for the GPIB binding's tests and
// benchmark. Never loaded by make run.
//
// Boards "gpib0".."gpib3" and device descriptors over the model's
// instruments; reads end with EOI on the last byte or at the descriptor's
// end-of-string byte. Asynchronous transfers end by ibstop or after a set
// number of ibwait polls; a switch makes them answer "no capability" (error
// 11), another adds to every count the driver reports (a count above the
// room the caller gave). The status of each call is kept per thread (the
// Thread entries) and in the three exported status variables (the last call
// of any thread). The bytes of every ibcmd are logged for the tests.
//
// Built in variants: QX_GPIB_NO_CNTL lacks "user_ibcntl", QX_GPIB_NO_TRG
// lacks the ibtrg entry. The control API (QxGpibFake_*) is plain C.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "instrmodel.h"
#include "qxexport.h"
#include "qxtypes.h"

#define FX QX_EXTERN_C
#define FXS QX_EXTERN_C int32 QX_STDCALL
#define FXV QX_EXTERN_C void QX_STDCALL

namespace {

// Status bits and error codes as the driver reports them.
constexpr int32 kErr = 0x8000, kTimo = 0x4000, kEnd = 0x2000, kSrqi = 0x1000, kRqs = 0x0800, kCmpl = 0x0100,
                kCic = 0x0020, kDcas = 0x0001, kDtas = 0x0002;
constexpr int32 kEArg = 4, kEAbo = 6, kECap = 11, kEBus = 14;
constexpr int kDescs = 256;
constexpr int32 kNoAddr = -1;

struct Desc {
    bool used = false;
    int32 board = 0;
    int32 pad = kNoAddr;  // kNoAddr: the board itself
    bool isBoard = false; // made by ibfind: its service-request bit is the bus's
    int32 eos = 0, eot = 1, tmo = 13;
    bool async = false;  // a transfer in progress
    int32 asyncLeft = 0; // polls until it ends
    int32 asyncCount = 0;
};

struct Driver {
    std::mutex lock;
    Desc desc[kDescs];
    int32 asyncPolls = 2; // polls an asynchronous transfer takes
    bool noAsync = false; // asynchronous entries answer error 11
    int32 countExtra = 0; // added to every count reported
    std::string commands; // the bytes of every ibcmd since the reset
};

Driver& M() {
    static Driver sDriver;
    return sDriver;
}

struct ThreadStatus {
    int32 sta = 0, err = 0, cntl = 0;
};
thread_local ThreadStatus tStatus;

} // namespace

// The driver's status variables: the last call of any thread.
extern "C" {
QX_EXPORT int32 user_ibsta = 0;
QX_EXPORT int32 user_iberr = 0;
#ifndef QX_GPIB_NO_CNTL
QX_EXPORT int32 user_ibcntl = 0;
#endif
}

namespace {

int32 Finish(int32 sta, int32 err, int32 count) {
    if (err) sta |= kErr;
    count += M().countExtra;
    tStatus = ThreadStatus{sta, err, count};
    __atomic_store_n(&user_ibsta, sta, __ATOMIC_RELAXED);
    __atomic_store_n(&user_iberr, err, __ATOMIC_RELAXED);
#ifndef QX_GPIB_NO_CNTL
    __atomic_store_n(&user_ibcntl, count, __ATOMIC_RELAXED);
#endif
    return sta;
}

Desc* FindDesc(int32 ud) {
    return ud >= 0 && ud < kDescs && M().desc[ud].used ? &M().desc[ud] : nullptr;
}

int32 NewDesc(int32 board, int32 pad) {
    for (int32 i = 1; i < kDescs; ++i) {
        if (!M().desc[i].used) {
            M().desc[i] = Desc{true, board, pad};
            return i;
        }
    }
    return -1;
}

int32 Write(int32 board, int32 pad, const void* buf, int32 count) {
    if (!buf || count < 0) return Finish(kCmpl, kEArg, 0);
    if (QxInstr_Write(board, pad, static_cast<const char*>(buf), count) < 0) return Finish(kCmpl, kEBus, 0);
    return Finish(kCmpl | kCic, 0, count);
}

int32 Read(int32 eos, int32 board, int32 pad, void* buf, int32 count) {
    if (!buf || count < 0) return Finish(kCmpl, kEArg, 0);
    int32 got = 0;
    const int32 r = QxInstr_Read(board, pad, eos, static_cast<char*>(buf), count, &got);
    if (r == -1) return Finish(kCmpl, kEBus, 0);
    if (r == -2) return Finish(kTimo | kCmpl, kEAbo, 0);
    return Finish(kCmpl | kCic | (r == 1 ? kEnd : 0), 0, got);
}

// The end-of-string byte a descriptor's setting asks reads to stop at, or -1.
int32 EosByte(const Desc& d) {
    return (d.eos & 0x400) ? (d.eos & 0xFF) : -1;
}

int32 Ok(int32 count = 0) {
    return Finish(kCmpl | kCic, 0, count);
}

int32 Addr(int32 a) {
    return a & 0xFF;
}

using Lock = std::lock_guard<std::mutex>;

} // namespace

// ---- ib-entries ----

FXS ibfindA(const char* name) {
    Lock hold(M().lock);
    if (!name || std::strncmp(name, "gpib", 4) != 0) return Finish(kCmpl, kEArg, 0), -1;
    char* end = nullptr;
    const long board = std::strtol(name + 4, &end, 10);
    if (end == name + 4 || *end || board < 0 || board >= QxInstr_Boards()) return Finish(kCmpl, kEArg, 0), -1;
    const int32 ud = NewDesc(int32(board), kNoAddr);
    if (ud < 0) return Finish(kCmpl, kEArg, 0), -1;
    M().desc[ud].isBoard = true;
    Ok();
    return ud;
}

FXS ibfindW(const char16_t* name) {
    char text[16] = {};
    for (int i = 0; name && i < 15 && name[i]; ++i)
        text[i] = char(name[i]);
    return ibfindA(text);
}

FXS ibdev(int32 board, int32 pad, int32 sad, int32 tmo, int32 eot, int32 eos) {
    Lock hold(M().lock);
    (void)sad;
    if (board < 0 || board >= QxInstr_Boards() || pad < 0 || pad > 30) return Finish(kCmpl, kEArg, 0), -1;
    const int32 ud = NewDesc(board, pad);
    if (ud < 0) return Finish(kCmpl, kEArg, 0), -1;
    M().desc[ud].tmo = tmo;
    M().desc[ud].eot = eot;
    M().desc[ud].eos = eos;
    Ok();
    return ud;
}

FXS ibwrt(int32 ud, const void* buf, int32 count) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    return Write(d->board, d->pad, buf, count);
}

FXS ibrd(int32 ud, void* buf, int32 count) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    return Read(EosByte(*d), d->board, d->pad, buf, count);
}

// Asynchronous transfers move their bytes at once but report completion
// only after the set number of polls (or ibstop).
FXS ibwrta(int32 ud, const void* buf, int32 count) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    if (M().noAsync) return Finish(0, kECap, 0);
    const int32 sta = Write(d->board, d->pad, buf, count);
    if (sta & kErr) return sta;
    d->async = true;
    d->asyncLeft = M().asyncPolls;
    d->asyncCount = count;
    return Finish(kCic, 0, 0);
}

FXS ibrda(int32 ud, void* buf, int32 count) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    if (M().noAsync) return Finish(0, kECap, 0);
    const int32 sta = Read(EosByte(*d), d->board, d->pad, buf, count);
    if (sta & kErr) return sta;
    d->async = true;
    d->asyncLeft = M().asyncPolls;
    d->asyncCount = tStatus.cntl;
    return Finish(kCic, 0, 0);
}

FXS ibwait(int32 ud, int32 mask) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    (void)mask;
    int32 sta = kCic;
    if (d->async) {
        if (--d->asyncLeft <= 0) {
            d->async = false;
            sta |= kCmpl | kEnd;
        }
    } else {
        sta |= kCmpl;
    }
    const bool bus = d->isBoard || d->pad == kNoAddr;
    if (QxInstr_Requesting(d->board, bus ? kNoAddr : d->pad)) sta |= bus ? kSrqi : kRqs;
    return Finish(sta, 0, d->async ? 0 : d->asyncCount);
}

FXS ibstop(int32 ud) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    const bool was = d->async;
    d->async = false;
    return was ? Finish(kCmpl | kCic, kEAbo, d->asyncCount) : Ok();
}

FXS ibrsp(int32 ud, char* pollByte) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d || !pollByte) return Finish(kCmpl, kEArg, 0);
    const int32 byte = QxInstr_Poll(d->board, d->pad);
    if (byte < 0) return Finish(kCmpl, kEBus, 0);
    *pollByte = char(byte);
    return Ok(1);
}

FXS ibclr(int32 ud) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d || QxInstr_Clear(d->board, d->pad) < 0) return Finish(kCmpl, kEBus, 0);
    return Finish(kCmpl | kCic | kDcas, 0, 0);
}

#ifndef QX_GPIB_NO_TRG
FXS ibtrg(int32 ud) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d || QxInstr_Trigger(d->board, d->pad) < 0) return Finish(kCmpl, kEBus, 0);
    return Finish(kCmpl | kCic | kDtas, 0, 0);
}
#endif

FXS ibonl(int32 ud, int32 v) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    if (!v) *d = Desc{};
    return Ok();
}

FXS ibpad(int32 ud, int32 v) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d || v < 0 || v > 30) return Finish(kCmpl, kEArg, 0);
    d->pad = v;
    return Ok();
}

// Settings the descriptor keeps; the previous value is reported in the count.
#define QX_FAKE_SETTING(name, field)                                                                                   \
    FXS name(int32 ud, int32 v) {                                                                                      \
        Lock hold(M().lock);                                                                                           \
        Desc* d = FindDesc(ud);                                                                                        \
        if (!d) return Finish(kCmpl, kEArg, 0);                                                                        \
        const int32 previous = d->field;                                                                               \
        d->field = v;                                                                                                  \
        return Finish(kCmpl | kCic, 0, previous);                                                                      \
    }
QX_FAKE_SETTING(ibeos, eos)
QX_FAKE_SETTING(ibeot, eot)
QX_FAKE_SETTING(ibtmo, tmo)
#undef QX_FAKE_SETTING

// Entries the model accepts without effect: a known descriptor completes.
#define QX_FAKE_PLAIN(name, params, use)                                                                               \
    FXS name params {                                                                                                  \
        Lock hold(M().lock);                                                                                           \
        use;                                                                                                           \
        return FindDesc(ud) ? Ok() : Finish(kCmpl, kEArg, 0);                                                          \
    }
QX_FAKE_PLAIN(ibask, (int32 ud, int32 option, int32* value), (void)option; if (value) * value = 0)
QX_FAKE_PLAIN(ibbnaA, (int32 ud, const char* name), (void)name)
QX_FAKE_PLAIN(ibbnaW, (int32 ud, const char16_t* name), (void)name)
QX_FAKE_PLAIN(ibcac, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibcmd, (int32 ud, const void* buf, int32 count),
              if (buf && count > 0 && FindDesc(ud)) M().commands.append(static_cast<const char*>(buf), size_t(count)))
QX_FAKE_PLAIN(ibcmda, (int32 ud, const void* buf, int32 count), (void)buf; (void)count)
QX_FAKE_PLAIN(ibconfig, (int32 ud, int32 option, int32 v), (void)option; (void)v)
QX_FAKE_PLAIN(ibdiag, (int32 ud, void* buf, int32 count), (void)buf; (void)count)
QX_FAKE_PLAIN(ibdma, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibeventx, (int32 ud, int16* event), if (event) * event = 0)
QX_FAKE_PLAIN(ibgts, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibist, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(iblines, (int32 ud, int16* lines), if (lines) * lines = 0)
QX_FAKE_PLAIN(ibln, (int32 ud, int32 pad, int32 sad, int16* listen), (void)sad;
              if (listen) * listen = FindDesc(ud) && QxInstr_Exists(FindDesc(ud)->board, pad) ? 1 : 0)
QX_FAKE_PLAIN(ibloc, (int32 ud), (void)0)
QX_FAKE_PLAIN(ibnotify, (int32 ud, int32 mask, void* callback, void* ref), (void)mask; (void)callback; (void)ref)
QX_FAKE_PLAIN(ibpct, (int32 ud), (void)0)
QX_FAKE_PLAIN(ibpoke, (int32 ud, int32 option, int32 v), (void)option; (void)v)
QX_FAKE_PLAIN(ibppc, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibrdfA, (int32 ud, const char* file), (void)file)
QX_FAKE_PLAIN(ibrdfW, (int32 ud, const char16_t* file), (void)file)
QX_FAKE_PLAIN(ibrpp, (int32 ud, char* response), if (response) * response = 0)
QX_FAKE_PLAIN(ibrsc, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibrsv, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibsad, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibsic, (int32 ud), (void)0)
QX_FAKE_PLAIN(ibsre, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibwrtfA, (int32 ud, const char* file), (void)file)
QX_FAKE_PLAIN(ibwrtfW, (int32 ud, const char16_t* file), (void)file)
QX_FAKE_PLAIN(iblockxA, (int32 ud, int32 waitMs, const char* name), (void)waitMs; (void)name)
QX_FAKE_PLAIN(iblockxW, (int32 ud, int32 waitMs, const char16_t* name), (void)waitMs; (void)name)
QX_FAKE_PLAIN(ibunlockx, (int32 ud), (void)0)
QX_FAKE_PLAIN(iblock, (int32 ud), (void)0)
QX_FAKE_PLAIN(ibunlock, (int32 ud), (void)0)
#undef QX_FAKE_PLAIN

// ---- IEEE 488.2 routines (board numbers, 16-bit addresses, lists ending
// with -1) ----

namespace {

int32 ListLength(const int16* list) {
    int32 n = 0;
    while (list && n < 64 && list[n] != -1)
        ++n;
    return n;
}

// The end of a routine acting on one address: the bus error without an
// instrument there.
void Addressed(int32 result, int32 count = 0) {
    if (result < 0)
        Finish(kCmpl, kEBus, 0);
    else
        Ok(count);
}

} // namespace

FXV Send(int32 board, int32 addr, const void* buf, int32 count, int32 eot) {
    Lock hold(M().lock);
    (void)eot;
    Write(board, Addr(addr), buf, count);
}

FXV SendList(int32 board, const int16* addrs, const void* buf, int32 count, int32 eot) {
    Lock hold(M().lock);
    (void)eot;
    const int32 n = ListLength(addrs);
    Ok();
    for (int32 i = 0; i < n; ++i)
        Write(board, Addr(addrs[i]), buf, count);
}

// term: 0x100 stops at EOI only, 0..255 also at that byte.
FXV Receive(int32 board, int32 addr, void* buf, int32 count, int32 term) {
    Lock hold(M().lock);
    Read(term >= 0 && term <= 0xFF ? term : -1, board, Addr(addr), buf, count);
}

FXV DevClear(int32 board, int32 addr) {
    Lock hold(M().lock);
    Addressed(QxInstr_Clear(board, Addr(addr)));
}

FXV DevClearList(int32 board, const int16* addrs) {
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i)
        DevClear(board, addrs[i]);
}

FXV Trigger(int32 board, int32 addr) {
    Lock hold(M().lock);
    Addressed(QxInstr_Trigger(board, Addr(addr)));
}

FXV TriggerList(int32 board, const int16* addrs) {
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i)
        Trigger(board, addrs[i]);
}

FXV ReadStatusByte(int32 board, int32 addr, int16* result) {
    Lock hold(M().lock);
    const int32 byte = QxInstr_Poll(board, Addr(addr));
    if (byte >= 0 && result) *result = int16(byte);
    Addressed(byte, 1);
}

FXV AllSpoll(int32 board, const int16* addrs, int16* results) {
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i)
        ReadStatusByte(board, addrs[i], results ? &results[i] : nullptr);
}

FXV FindLstn(int32 board, const int16* pads, int16* results, int32 limit) {
    Lock hold(M().lock);
    const int32 n = ListLength(pads);
    int32 found = 0;
    for (int32 i = 0; i < n && found < limit; ++i)
        if (QxInstr_Exists(board, Addr(pads[i])) && results) results[found++] = pads[i];
    Ok(found);
}

FXV TestSRQ(int32 board, int16* result) {
    Lock hold(M().lock);
    if (result) *result = int16(QxInstr_Requesting(board, -1));
    Ok();
}

FXV WaitSRQ(int32 board, int16* result) {
    TestSRQ(board, result);
}

FXV FindRQS(int32 board, const int16* addrs, int16* result) {
    Lock hold(M().lock);
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i) {
        if (QxInstr_Requesting(board, Addr(addrs[i]))) {
            const int32 byte = QxInstr_Poll(board, Addr(addrs[i]));
            if (result) *result = int16(byte);
            Ok(i);
            return;
        }
    }
    Finish(kCmpl, kEBus, n);
}

// Routines the model accepts without effect.
#define QX_FAKE_4882(name, params, use)                                                                                \
    FXV name params {                                                                                                  \
        Lock hold(M().lock);                                                                                           \
        use;                                                                                                           \
        Ok();                                                                                                          \
    }
QX_FAKE_4882(EnableLocal, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(EnableRemote, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(PPoll, (int32 board, int16* result), (void)board; if (result) * result = 0)
QX_FAKE_4882(PPollConfig, (int32 board, int32 addr, int32 line, int32 sense), (void)board; (void)addr; (void)line;
             (void)sense)
QX_FAKE_4882(PPollUnconfig, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(PassControl, (int32 board, int32 addr), (void)board; (void)addr)
QX_FAKE_4882(RcvRespMsg, (int32 board, void* buf, int32 count, int32 term), (void)board; (void)buf; (void)count;
             (void)term)
QX_FAKE_4882(ReceiveSetup, (int32 board, int32 addr), (void)board; (void)addr)
QX_FAKE_4882(ResetSys, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(SendCmds, (int32 board, const void* buf, int32 count), (void)board; (void)buf; (void)count)
QX_FAKE_4882(SendDataBytes, (int32 board, const void* buf, int32 count, int32 eot), (void)board; (void)buf; (void)count;
             (void)eot)
QX_FAKE_4882(SendIFC, (int32 board), (void)board)
QX_FAKE_4882(SendLLO, (int32 board), (void)board)
QX_FAKE_4882(SendSetup, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(SetRWLS, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(TestSys, (int32 board, const int16* addrs, int16* results), (void)board; (void)addrs; (void)results)
#undef QX_FAKE_4882

// ---- Per-thread status ----

FXS ThreadIbsta() {
    return tStatus.sta;
}
FXS ThreadIberr() {
    return tStatus.err;
}
FXS ThreadIbcnt() {
    return tStatus.cntl;
}
FXS ThreadIbcntl() {
    return tStatus.cntl;
}

// ---- Control API for the tests (the instruments are the model's) ----

// Closes every descriptor, clears the switches and the command log.
FX void QxGpibFake_Reset() {
    Lock hold(M().lock);
    for (Desc& d : M().desc)
        d = Desc{};
    M().asyncPolls = 2;
    M().noAsync = false;
    M().countExtra = 0;
    M().commands.clear();
}

// The command bytes sent since the reset (at most room, no terminator);
// answers their full length.
FX int32 QxGpibFake_Commands(char* buf, int32 room) {
    Lock hold(M().lock);
    const int32 n = int32(M().commands.size());
    if (buf && room > 0) std::memcpy(buf, M().commands.data(), size_t(n < room ? n : room));
    return n;
}

// "asyncPolls" (polls before an asynchronous transfer ends), "noAsync" (its
// entries answer error 11), "countExtra" (added to every count reported).
FX void QxGpibFake_SetSwitch(const char* name, int32 value) {
    Lock hold(M().lock);
    if (!std::strcmp(name, "asyncPolls"))
        M().asyncPolls = value;
    else if (!std::strcmp(name, "noAsync"))
        M().noAsync = value != 0;
    else if (!std::strcmp(name, "countExtra"))
        M().countExtra = value;
}
