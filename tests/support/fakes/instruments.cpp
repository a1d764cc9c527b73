// A fake GPIB driver library ("GPIB-32.DLL") over a small model of a bus of
// instruments, for the GPIB binding's tests and benchmark. Never loaded by
// make run.
//
// The model: boards "gpib0".."gpib3"; on each, instruments at primary
// addresses 0..30 that answer "*IDN?" with their identification (ended by
// EOI, or by the end-of-string byte when the descriptor asks for it), count
// device clears and triggers, and raise a service request whose serial-poll
// byte is 0x40. Asynchronous transfers end by ibstop or after a set number of
// ibwait polls; a switch makes them answer "no capability" (error 11). The
// status of each call is kept per thread (the Thread entries) and in the
// three exported status variables (the last call of any thread).
//
// Built in variants: QX_GPIB_NO_CNTL lacks "user_ibcntl", QX_GPIB_NO_TRG
// lacks the ibtrg entry. The control API (QxGpibFake_*) is plain C.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qxexport.h"
#include "qxtypes.h"

// Answers GPIB calls from one in-memory Model. An entry that needs the model takes its lock, turns
// a descriptor or a board and address into an Instrument, acts on it and ends in Finish, which
// records the status for the calling thread and in the exported variables. ibdev and ibfindA hand
// out the descriptors that other ib-entries look up with FindDesc, while the 488.2 routines name
// board and address directly. The internal helpers take no lock, so their caller must hold it. A
// test fills the bus with QxGpibFake_AddInstrument first, and QxGpibFake_Reset empties it again.
#define FX QX_EXTERN_C
#define FXS QX_EXTERN_C int32 QX_STDCALL
#define FXV QX_EXTERN_C void QX_STDCALL

namespace {

// Status bits and error codes as the driver reports them.
constexpr int32 kErr = 0x8000, kTimo = 0x4000, kEnd = 0x2000, kSrqi = 0x1000, kRqs = 0x0800, kCmpl = 0x0100,
                kCic = 0x0020, kDcas = 0x0001, kDtas = 0x0002;
// Here 4 reports a bad argument or descriptor, 6 a read with nothing to answer or a stopped
// transfer, 11 a switched-off asynchronous entry, and 14 an address with no instrument.
constexpr int32 kEArg = 4, kEAbo = 6, kECap = 11, kEBus = 14;
constexpr int kBoards = 4, kPads = 31, kDescs = 256;
// Negative on purpose: At rejects pads below 0, so a transfer on a board descriptor finds no
// instrument and ends with kEBus.
constexpr int32 kNoAddr = -1;

// One slot of the bus. The slot exists for each address; present decides whether At will hand it
// out.
struct Instrument {
    bool present = false;
    std::string idn;
    // Take removes bytes from the front as they are read, so a message can be fetched in pieces. A
    // new "*IDN?" replaces what is left, and a device clear empties it.
    std::string output;    // what a read answers next
    // Kept exactly as sent, trailing line ends included, because Deliver stores it before
    // trimming.
    std::string lastWrite; // the last message received
    int32 clears = 0, triggers = 0;
    // Set by the test; cleared by "*CLS", by a serial poll (ibrsp, ReadStatusByte) and by FindRQS.
    bool srq = false;
};

// What a descriptor number stands for. The first three members keep this order because NewDesc and
// Receive fill them by position.
struct Desc {
    bool used = false;
    int32 board = 0;
    int32 pad = kNoAddr; // kNoAddr: the board itself
    // eos is read by Take: bit 0x400 turns the end byte on and the low eight bits name it. eot and
    // tmo are stored and handed back by their setting entries but change no transfer.
    int32 eos = 0, eot = 1, tmo = 13;
    bool async = false;  // a transfer in progress
    // Copied from Model::asyncPolls when the transfer starts, so changing the switch later leaves
    // a running transfer alone.
    int32 asyncLeft = 0; // polls until it ends
    // The byte count that ibwait reports on completion, or ibstop on an abort. It stays after the
    // transfer ends, so a further ibwait reports it again.
    int32 asyncCount = 0;
};

struct Model {
    // Not recursive: a function that holds it must not call another entry that locks. That is why
    // the list routines built on DevClear, Trigger and ReadStatusByte take no lock themselves.
    std::mutex lock;
    Instrument inst[kBoards][kPads];
    Desc desc[kDescs];
    int32 asyncPolls = 2; // polls an asynchronous transfer takes
    bool noAsync = false; // asynchronous entries answer error 11
    // Raised by ibfindA, ibdev, ibwrt and ibrd alone; ibfindW counts through ibfindA. The other
    // entries leave it as it is.
    int32 calls = 0;
};

// The model is built on the first call, and the language makes that first construction happen once
// even when threads race for it.
Model& M() {
    static Model sModel;
    return sModel;
}

struct ThreadStatus {
    int32 sta = 0, err = 0, cntl = 0;
};
// Lets a thread read the outcome of its own last call after another thread has overwritten the
// exported variables.
thread_local ThreadStatus tStatus;

} // namespace

// The driver's status variables: the last call of any thread.
extern "C" {
// Written with atomic stores in Finish, since a reader may look at these from a thread that does
// not hold the model's lock.
QX_EXPORT int32 user_ibsta = 0;
QX_EXPORT int32 user_iberr = 0;
#ifndef QX_GPIB_NO_CNTL
QX_EXPORT int32 user_ibcntl = 0;
#endif
}

namespace {

// Records the outcome of a call and returns the status word, so entries can end with "return
// Finish(...)". The error bit is added here whenever err is non-zero, so callers pass plain status
// bits: Finish(kCmpl, kEBus, 0) gives 0x8100. A later Finish in the same call replaces what an
// earlier one recorded.
int32 Finish(int32 sta, int32 err, int32 count) {
    if (err) sta |= kErr;
    tStatus = ThreadStatus{sta, err, count};
    __atomic_store_n(&user_ibsta, sta, __ATOMIC_RELAXED);
    __atomic_store_n(&user_iberr, err, __ATOMIC_RELAXED);
#ifndef QX_GPIB_NO_CNTL
    __atomic_store_n(&user_ibcntl, count, __ATOMIC_RELAXED);
#endif
    return sta;
}

// Returns null for a number out of range or a closed slot. The result points into the model's
// fixed array, so it is meaningful only while the caller holds the lock; once released, ibonl may
// free the slot.
Desc* FindDesc(int32 ud) {
    return ud >= 0 && ud < kDescs && M().desc[ud].used ? &M().desc[ud] : nullptr;
}

int32 NewDesc(int32 board, int32 pad) {
    // Starts at 1, so descriptor 0 is not handed out and 255 can be open at once. The lowest free
    // slot wins, which means a number closed by ibonl is soon reused.
    for (int32 i = 1; i < kDescs; ++i) {
        if (!M().desc[i].used) {
            // The remaining fields take their defaults, so a reused slot carries nothing over from
            // its previous owner.
            M().desc[i] = Desc{true, board, pad};
            return i;
        }
    }
    return -1;
}

// The one place that checks an address. Null covers both an address outside the bus and an empty
// slot, so callers report kEBus for either.
Instrument* At(int32 board, int32 pad) {
    if (board < 0 || board >= kBoards || pad < 0 || pad >= kPads) return nullptr;
    Instrument* in = &M().inst[board][pad];
    return in->present ? in : nullptr;
}

// A message to an instrument: "*IDN?" queues the identification, "*TRG"
// triggers, "*CLS" clears the request.
void Deliver(Instrument* in, const char* buf, int32 count) {
    // Built from the count, not from a terminator, so the buffer need not end in NUL. Write has
    // already ruled out a null buffer and a negative count.
    std::string msg(buf, size_t(count));
    in->lastWrite = msg;
    // Trims line ends so that "*IDN?\r\n" matches like "*IDN?". The comparison is otherwise exact,
    // and an unknown message is merely remembered.
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    if (msg == "*IDN?")
        in->output = in->idn + "\n";
    else if (msg == "*TRG")
        ++in->triggers;
    else if (msg == "*CLS")
        in->srq = false;
}

// Reads up to count bytes of the instrument's output, stopping after the
// end-of-string byte when the descriptor asks for it (bit 0x400).
int32 Take(Instrument* in, const Desc& d, char* buf, int32 count, bool* end) {
    // Worked example: with "ACME\n" queued, a count of 3 and no end byte, the first call takes
    // "ACM" and leaves end false; the next takes "E\n", empties the output and sets end.
    int32 n = 0;
    const bool useEos = (d.eos & 0x400) != 0;
    const char eos = char(d.eos & 0xFF);
    *end = false;
    while (n < count && !in->output.empty()) {
        const char c = in->output.front();
        in->output.erase(0, 1);
        buf[n++] = c;
        // The end byte itself is delivered and counted before the loop stops; what follows it
        // stays queued for the next read.
        if (useEos && c == eos) {
            *end = true;
            break;
        }
    }
    // The n > 0 test keeps a call that moved nothing from claiming an end.
    if (in->output.empty() && n > 0) *end = true; // EOI with the last byte
    return n;
}

// Shared by ibwrt, ibwrta, Send and SendList. The address is checked before the buffer, so a bad
// buffer sent to an empty address reports kEBus, not kEArg.
int32 Write(int32 board, int32 pad, const void* buf, int32 count) {
    Instrument* in = At(board, pad);
    if (!in) return Finish(kCmpl, kEBus, 0);
    if (!buf || count < 0) return Finish(kCmpl, kEArg, 0);
    Deliver(in, static_cast<const char*>(buf), count);
    return Finish(kCmpl | kCic, 0, count);
}

// Takes the descriptor for its end-byte setting only; board and pad come separately. Receive uses
// this with a temporary descriptor that is not in the table.
int32 Read(const Desc& d, int32 board, int32 pad, void* buf, int32 count) {
    Instrument* in = At(board, pad);
    if (!in) return Finish(kCmpl, kEBus, 0);
    if (!buf || count < 0) return Finish(kCmpl, kEArg, 0);
    // Stands in for a timeout and answers at once, without waiting tmo: the status becomes 0xC100
    // (error, timeout, complete) with error 6 and count 0.
    if (in->output.empty()) return Finish(kTimo | kCmpl, kEAbo, 0);
    bool end = false;
    const int32 n = Take(in, d, static_cast<char*>(buf), count, &end);
    return Finish(kCmpl | kCic | (end ? kEnd : 0), 0, n);
}

// Plain success: status 0x0120, no error, and the given count.
int32 Ok(int32 count = 0) {
    return Finish(kCmpl | kCic, 0, count);
}

// Keeps the low byte, the primary address, and drops the high one: 0x6005 becomes 5. Results above
// 30 are then turned away by At.
int32 Addr(int32 a) {
    return a & 0xFF;
}

using Lock = std::lock_guard<std::mutex>;

} // namespace

// ---- ib-entries ----

FXS ibfindA(const char* name) {
    Lock hold(M().lock);
    ++M().calls;
    // The comma records the status through Finish and then makes -1 the return value, since a
    // status word could be mistaken for a descriptor.
    if (!name || std::strncmp(name, "gpib", 4) != 0) return Finish(kCmpl, kEArg, 0), -1;
    char* end = nullptr;
    const long board = std::strtol(name + 4, &end, 10);
    // Refuses a name without digits ("gpib"), with text after them ("gpib0x") or with a board out
    // of range ("gpib4").
    if (end == name + 4 || *end || board < 0 || board >= kBoards) return Finish(kCmpl, kEArg, 0), -1;
    const int32 ud = NewDesc(int32(board), kNoAddr);
    Ok();
    return ud;
}

// Narrows the name and passes it to ibfindA, which takes the lock. Up to 15 characters are copied
// and the zeroed array supplies the terminator; a null name arrives as an empty one and is refused
// there.
FXS ibfindW(const char16_t* name) {
    char text[16] = {};
    for (int i = 0; name && i < 15 && name[i]; ++i)
        text[i] = char(name[i]);
    return ibfindA(text);
}

FXS ibdev(int32 board, int32 pad, int32 sad, int32 tmo, int32 eot, int32 eos) {
    Lock hold(M().lock);
    ++M().calls;
    (void)sad;
    // The range is checked but not whether an instrument is there: opening an empty address
    // succeeds, and the first transfer to it reports kEBus.
    if (board < 0 || board >= kBoards || pad < 0 || pad >= kPads) return Finish(kCmpl, kEArg, 0), -1;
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
    ++M().calls;
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    return Write(d->board, d->pad, buf, count);
}

FXS ibrd(int32 ud, void* buf, int32 count) {
    Lock hold(M().lock);
    ++M().calls;
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    return Read(*d, d->board, d->pad, buf, count);
}

// Asynchronous transfers move their bytes at once but report completion
// only after the set number of polls (or ibstop).
FXS ibwrta(int32 ud, const void* buf, int32 count) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    if (M().noAsync) return Finish(0, kECap, 0);
    // The bytes move now, and Write records a finished transfer. On success the Finish at the end
    // replaces that with a status lacking kCmpl, so the caller sees a transfer still running; on
    // failure Write's status stands.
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
    const int32 sta = Read(*d, d->board, d->pad, buf, count);
    if (sta & kErr) return sta;
    d->async = true;
    d->asyncLeft = M().asyncPolls;
    // Must be read before the next Finish, which sets the thread's count to 0. This is the number
    // of bytes actually read, which may be less than count.
    d->asyncCount = tStatus.cntl;
    return Finish(kCic, 0, 0);
}

// Counts as one poll and returns immediately. With asyncPolls at 2, the first call answers 0x0020
// with count 0 and the second 0x2120 with the transfer's byte count. With no transfer running it
// reports completion straight away.
FXS ibwait(int32 ud, int32 mask) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    (void)mask;
    int32 sta = kCic;
    if (d->async) {
        // The decrement comes before the test, so asyncPolls values of 1, 0 or less all end the
        // transfer on the first ibwait.
        if (--d->asyncLeft <= 0) {
            d->async = false;
            sta |= kCmpl | kEnd;
        }
    } else {
        sta |= kCmpl;
    }
    // A board descriptor reports a request from any instrument on its board (kSrqi); a device
    // descriptor reports its own instrument's alone (kRqs). Neither clears the request.
    if (d->pad == kNoAddr) {
        for (const Instrument& in : M().inst[d->board])
            if (in.present && in.srq) sta |= kSrqi;
    } else if (Instrument* in = At(d->board, d->pad); in && in->srq) {
        sta |= kRqs;
    }
    // async has been updated above, so the call that ends the transfer already carries its count.
    return Finish(sta, 0, d->async ? 0 : d->asyncCount);
}

FXS ibstop(int32 ud) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    // Remembered before the flag is cleared, because the answer depends on it: a stopped transfer
    // reports kEAbo with its byte count, while stopping an idle descriptor is plain success.
    const bool was = d->async;
    d->async = false;
    return was ? Finish(kCmpl | kCic, kEAbo, d->asyncCount) : Ok();
}

FXS ibrsp(int32 ud, char* pollByte) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    Instrument* in = d ? At(d->board, d->pad) : nullptr;
    // An unknown descriptor also ends as kEBus, since it leads to no instrument; kEArg is kept for
    // a null pollByte.
    if (!in || !pollByte) return Finish(kCmpl, in ? kEArg : kEBus, 0);
    *pollByte = in->srq ? 0x40 : 0;
    // Polling consumes the request, so a second poll reads 0 until the test raises it again.
    in->srq = false;
    return Ok(1);
}

FXS ibclr(int32 ud) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    Instrument* in = d ? At(d->board, d->pad) : nullptr;
    if (!in) return Finish(kCmpl, kEBus, 0);
    ++in->clears;
    // Drops an unread answer, so a read after the clear times out until another query is sent. The
    // clear count and the service request are separate: the latter survives.
    in->output.clear();
    return Finish(kCmpl | kCic | kDcas, 0, 0);
}

#ifndef QX_GPIB_NO_TRG
FXS ibtrg(int32 ud) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    Instrument* in = d ? At(d->board, d->pad) : nullptr;
    if (!in) return Finish(kCmpl, kEBus, 0);
    // Shares its counter with "*TRG" messages and with Trigger, so "triggers" adds up all three
    // routes.
    ++in->triggers;
    return Finish(kCmpl | kCic | kDtas, 0, 0);
}
#endif

FXS ibonl(int32 ud, int32 v) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d) return Finish(kCmpl, kEArg, 0);
    // Zero closes the descriptor: resetting the slot also drops a running transfer and frees the
    // number for NewDesc. Any other value leaves the descriptor untouched.
    if (!v) *d = Desc{};
    return Ok();
}

FXS ibpad(int32 ud, int32 v) {
    Lock hold(M().lock);
    Desc* d = FindDesc(ud);
    if (!d || v < 0 || v >= kPads) return Finish(kCmpl, kEArg, 0);
    // Also turns a board descriptor into a device descriptor, as pad is then no longer kNoAddr.
    d->pad = v;
    return Ok();
}

// Setting entries whose value the model keeps or ignores; each answers the
// previous value in the error code's place, as the driver does, when known.
#define QX_FAKE_SETTING(name, field)                                                                                   \
    FXS name(int32 ud, int32 v) {                                                                                      \
        Lock hold(M().lock);                                                                                           \
        Desc* d = FindDesc(ud);                                                                                        \
        if (!d) return Finish(kCmpl, kEArg, 0);                                                                        \
        const int32 previous = d->field;                                                                               \
        d->field = v;                                                                                                  \
        return Finish(kCmpl | kCic, 0, previous);                                                                      \
    }
// The old value is returned through the count, with the error left at 0: after ibdev with eos 0,
// ibeos(ud, 0x40A) leaves count 0, and a second ibeos leaves 0x40A.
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
QX_FAKE_PLAIN(ibcmd, (int32 ud, const void* buf, int32 count), (void)buf; (void)count)
QX_FAKE_PLAIN(ibcmda, (int32 ud, const void* buf, int32 count), (void)buf; (void)count)
QX_FAKE_PLAIN(ibconfig, (int32 ud, int32 option, int32 v), (void)option; (void)v)
QX_FAKE_PLAIN(ibdiag, (int32 ud, void* buf, int32 count), (void)buf; (void)count)
QX_FAKE_PLAIN(ibdma, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibeventx, (int32 ud, int16* event), if (event) * event = 0)
QX_FAKE_PLAIN(ibgts, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(ibist, (int32 ud, int32 v), (void)v)
QX_FAKE_PLAIN(iblines, (int32 ud, int16* lines), if (lines) * lines = 0)
QX_FAKE_PLAIN(ibln, (int32 ud, int32 pad, int32 sad, int16* listen), (void)sad;
              if (listen) * listen = FindDesc(ud) && At(FindDesc(ud)->board, pad) ? 1 : 0)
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

// A null list has length 0, and counting stops at 64 entries if no -1 turns up before then.
int32 ListLength(const int16* list) {
    int32 n = 0;
    while (list && n < 64 && list[n] != -1)
        ++n;
    return n;
}

} // namespace

FXV Send(int32 board, int32 addr, const void* buf, int32 count, int32 eot) {
    Lock hold(M().lock);
    (void)eot;
    // The routine returns nothing; the caller learns the outcome from the status variables or the
    // ThreadIb entries.
    Write(board, Addr(addr), buf, count);
}

FXV SendList(int32 board, const int16* addrs, const void* buf, int32 count, int32 eot) {
    Lock hold(M().lock);
    (void)eot;
    const int32 n = ListLength(addrs);
    // Gives an empty list a success status instead of the one left by an earlier call. Otherwise
    // the last address in the list decides the final status.
    int32 sta = Ok();
    for (int32 i = 0; i < n; ++i)
        sta = Write(board, Addr(addrs[i]), buf, count);
    (void)sta;
}

FXV Receive(int32 board, int32 addr, void* buf, int32 count, int32 term) {
    Lock hold(M().lock);
    Desc d{true, board, Addr(addr)};
    // Turns a terminator in 0..255 into a descriptor's end-byte setting: 10 becomes 0x40A. Any
    // other value gives 0, so the read runs until the output or the buffer is used up.
    d.eos = term >= 0 && term <= 0xFF ? 0x400 | term : 0;
    Read(d, board, Addr(addr), buf, count);
}

FXV DevClear(int32 board, int32 addr) {
    Lock hold(M().lock);
    Instrument* in = At(board, Addr(addr));
    if (!in) {
        Finish(kCmpl, kEBus, 0);
        return;
    }
    ++in->clears;
    in->output.clear();
    Ok();
}

// Takes the lock once per address inside DevClear, so other threads may get in between. The status
// left is that of the last address, and an empty list leaves the status as it was.
FXV DevClearList(int32 board, const int16* addrs) {
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i)
        DevClear(board, addrs[i]);
}

FXV Trigger(int32 board, int32 addr) {
    Lock hold(M().lock);
    Instrument* in = At(board, Addr(addr));
    if (!in) {
        Finish(kCmpl, kEBus, 0);
        return;
    }
    ++in->triggers;
    Ok();
}

FXV TriggerList(int32 board, const int16* addrs) {
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i)
        Trigger(board, addrs[i]);
}

FXV ReadStatusByte(int32 board, int32 addr, int16* result) {
    Lock hold(M().lock);
    Instrument* in = At(board, Addr(addr));
    if (!in || !result) {
        Finish(kCmpl, in ? kEArg : kEBus, 0);
        return;
    }
    *result = in->srq ? 0x40 : 0;
    // The poll clears the request, as in ibrsp; both routes share the one flag.
    in->srq = false;
    Ok(1);
}

// results runs parallel to addrs. An address without an instrument leaves its result entry
// unwritten, and the last poll decides the status.
FXV AllSpoll(int32 board, const int16* addrs, int16* results) {
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i)
        ReadStatusByte(board, addrs[i], results ? &results[i] : nullptr);
}

FXV FindLstn(int32 board, const int16* pads, int16* results, int32 limit) {
    Lock hold(M().lock);
    const int32 n = ListLength(pads);
    int32 found = 0;
    // Listeners are packed at the front of results in list order, and their number becomes the
    // count. With instruments at 3 and 7, the list 3, 5, 7 gives results 3, 7 and count 2.
    for (int32 i = 0; i < n && found < limit; ++i)
        if (At(board, Addr(pads[i])) && results) results[found++] = pads[i];
    Ok(found);
}

FXV TestSRQ(int32 board, int16* result) {
    Lock hold(M().lock);
    // An unknown board simply has no request. The flags are only looked at, so a serial poll can
    // still find who asked.
    int16 any = 0;
    if (board >= 0 && board < kBoards)
        for (const Instrument& in : M().inst[board])
            if (in.present && in.srq) any = 1;
    if (result) *result = any;
    Ok();
}

FXV WaitSRQ(int32 board, int16* result) {
    // Answers with the present state at once, so a test must raise the request before calling. The
    // lock is taken in TestSRQ.
    TestSRQ(board, result);
}

FXV FindRQS(int32 board, const int16* addrs, int16* result) {
    Lock hold(M().lock);
    const int32 n = ListLength(addrs);
    for (int32 i = 0; i < n; ++i) {
        if (Instrument* in = At(board, Addr(addrs[i])); in && in->srq) {
            if (result) *result = 0x40;
            in->srq = false;
            // The count carries the index in the list of the instrument found, not its address.
            // The search stops here, so later requesters keep their requests for the next call.
            Ok(i);
            return;
        }
    }
    // Nobody asked: result is left unwritten and the count is the list's length, one past the last
    // valid index.
    Finish(kCmpl, kEBus, n);
}

FXV RcvRespMsg(int32 board, void* buf, int32 count, int32 term) {
    (void)board;
    (void)buf;
    (void)count;
    (void)term;
    Lock hold(M().lock);
    Ok();
}

// Routines the model accepts without effect.
#define QX_FAKE_4882(name, params, use)                                                                                \
    FXV name params {                                                                                                  \
        Lock hold(M().lock);                                                                                           \
        use;                                                                                                           \
        Ok();                                                                                                          \
    }
// The routines below finish with success and count 0 whatever the board or addresses. Their
// arguments are ignored, apart from PPoll, which writes 0 through a non-null result.
QX_FAKE_4882(EnableLocal, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(EnableRemote, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(PPoll, (int32 board, int16* result), (void)board; if (result) * result = 0)
QX_FAKE_4882(PPollConfig, (int32 board, int32 addr, int32 line, int32 sense), (void)board; (void)addr; (void)line;
             (void)sense)
QX_FAKE_4882(PPollUnconfig, (int32 board, const int16* addrs), (void)board; (void)addrs)
QX_FAKE_4882(PassControl, (int32 board, int32 addr), (void)board; (void)addr)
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
// Gives the same value as ThreadIbcntl, since one count is kept per thread.
FXS ThreadIbcnt() {
    return tStatus.cntl;
}
FXS ThreadIbcntl() {
    return tStatus.cntl;
}

// ---- Control API for the tests ----

// Empties the bus and closes every descriptor.
FX void QxGpibFake_Reset() {
    // Restores the switches and the call count too, so one test's settings do not reach the next.
    // The status variables, exported and per thread, keep their last values.
    Lock hold(M().lock);
    for (auto& board : M().inst)
        for (Instrument& in : board)
            in = Instrument{};
    for (Desc& d : M().desc)
        d = Desc{};
    M().asyncPolls = 2;
    M().noAsync = false;
    M().calls = 0;
}

// Puts an instrument answering "*IDN?" with idn at board/pad.
FX int32 QxGpibFake_AddInstrument(int32 board, int32 pad, const char* idn) {
    Lock hold(M().lock);
    if (board < 0 || board >= kBoards || pad < 0 || pad >= kPads || !idn) return -1;
    // Built afresh and then assigned whole, so adding at an occupied address replaces the
    // instrument and zeroes its counters, output and request.
    Instrument in;
    in.present = true;
    in.idn = idn;
    M().inst[board][pad] = in;
    return 0;
}

FX void QxGpibFake_SetServiceRequest(int32 board, int32 pad, int32 on) {
    Lock hold(M().lock);
    // Without an instrument at the address this does nothing, so add the instrument first.
    if (Instrument* in = At(board, pad)) in->srq = on != 0;
}

// "asyncPolls" (polls before an asynchronous transfer ends), "noAsync" (its
// entries answer error 11).
FX void QxGpibFake_SetSwitch(const char* name, int32 value) {
    Lock hold(M().lock);
    // Names are matched exactly and an unknown one changes nothing.
    if (!std::strcmp(name, "asyncPolls"))
        M().asyncPolls = value;
    else if (!std::strcmp(name, "noAsync"))
        M().noAsync = value != 0;
}

// "clears", "triggers" of an instrument; "calls" of the bus (pad -1).
FX int32 QxGpibFake_Get(int32 board, int32 pad, const char* what) {
    Lock hold(M().lock);
    // Tested before the address lookup, so it works with pad -1, which At would refuse.
    if (!std::strcmp(what, "calls")) return M().calls;
    Instrument* in = At(board, pad);
    if (!in) return -1;
    if (!std::strcmp(what, "clears")) return in->clears;
    if (!std::strcmp(what, "triggers")) return in->triggers;
    // The same -1 answers an unknown name and a missing instrument.
    return -1;
}

// The last message an instrument received, copied into out (NUL-ended).
FX int32 QxGpibFake_LastWrite(int32 board, int32 pad, char* out, int32 size) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in || !out || size <= 0) return -1;
    // Leaves room for the terminator: with size 4, "*IDN?\n" is cut to "*ID" and 3 is returned.
    const size_t n = in->lastWrite.size() < size_t(size - 1) ? in->lastWrite.size() : size_t(size - 1);
    std::memcpy(out, in->lastWrite.data(), n);
    out[n] = 0;
    return int32(n);
}
