// The GPIB primitives beyond writes and reads: device clear, trigger, serial
// poll, the IEEE 488.2 routines and the service-request wait. No state of
// their own (see gpibio.h).
#include <cstring>
#include <limits>

#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/gpibsupp.h"
#include "qxsource/typeddata/gencode.h"

namespace {

// Bounds a result list to 65536 elements, so the size 4 + 2 * n in SizeList is at most 131076
// bytes and cannot overflow.
constexpr int32 kMaxList = 1 << 16;

// Ends a call that got no descriptor: nothing stays pending, and the error bit goes out with code
// 0. The callers then return kMgErrNone, because the failure is reported in the status block and
// not as their result.
void NoDescriptor(GPIBStatus* s, UHandle* bools) {
    s->pending = 0;
    GpibStoreStatus(s, bools, kGpibStErr, 0);
}

// An int16 array handle's element count (0 for none; bounded by its block).
int32 ListCount(UHandle h) {
    if (!h || !*h || DSGetHandleSize(h) < 4) return 0;
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    // A 10-byte block has room for (10 - 4) / 2 = 3 elements, so a stored count of 7 is answered
    // as 3 and a negative one as 0.
    const int32 room = (DSGetHandleSize(h) - 4) / 2;
    return n < 0 ? 0 : n > room ? room : n;
}

// The elements start behind the 4-byte count word. The handle must hold a block, and the pointer
// must be fetched again after a resize, which may move the block.
int16* ListData(UHandle h) {
    return reinterpret_cast<int16*>(*h + 4);
}

// Sizes an int16 array for n elements (created when null) and sets its count.
MgErr SizeList(UHandle* h, int32 n) {
    if (n < 0 || n > kMaxList) return kMgErrArg;
    if (DSSetHandleSizeOrNew(h, 4 + 2 * n) != kMgErrNone) return kMgErrMemFull;
    std::memcpy(**h, &n, 4);
    return kMgErrNone;
}

void DisposeList(UHandle* h) {
    if (*h) DSDisposeHandle(*h);
    *h = nullptr;
}

// The address list with the end marker appended for the call; the count
// word keeps the caller's count.
class MarkedList {
public:
    // Grows the caller's own block by one element instead of copying it. With 3 addresses the
    // block goes from 10 to 12 bytes, element 3 becomes -1 and the count word stays 3. A null *h
    // gets a new block with just the marker, which then belongs to the caller.
    explicit MarkedList(UHandle* h) : mH(h), mN(ListCount(h ? *h : nullptr)) {
        UHandle tmp = h ? *h : nullptr;
        if (DSSetHandleSizeOrNew(&tmp, 4 + 2 * (mN + 1)) != kMgErrNone) return;
        if (h) *h = tmp;
        mOwned = !h;
        mList = tmp;
        std::memcpy(*mList, &mN, 4);
        ListData(mList)[mN] = -1;
    }
    // Cuts the marker off again, so the caller's list has its old length when the call ends,
    // whichever return is taken. A block made for a null h has no other owner and is disposed of
    // here.
    ~MarkedList() {
        if (!mList) return;
        if (mOwned)
            DSDisposeHandle(mList);
        else
            DSSetHandleSize(mList, 4 + 2 * mN);
    }
    // A copy would make two destructors shrink or dispose of the same block.
    MarkedList(const MarkedList&) = delete;
    MarkedList& operator=(const MarkedList&) = delete;
    const int16* data() const { return mList ? ListData(mList) : nullptr; }
    int32 count() const { return mN; }

private:
    UHandle* mH;
    int32 mN;
    UHandle mList = nullptr;
    bool mOwned = false;
};

// Cuts a result list to the count the driver reports; a count beyond the n
// elements it had room for is an error (answered true).
bool CutList(UHandle* h, int32 reported, int32 n) {
    const bool over = reported > n;
    // With room for 5, a report of 3 keeps 3 elements in a 10-byte block, and a report of 8 keeps
    // 5 and answers true. Zero or a negative report leaves a null handle rather than an empty
    // list.
    const int32 keep = reported < 0 ? 0 : over ? n : reported;
    if (keep == 0) {
        DisposeList(h);
    } else {
        std::memcpy(**h, &keep, 4);
        DSSetHandleSize(*h, 4 + 2 * keep);
    }
    return over;
}

// The string counterpart of CutList. It sets only the length and leaves the block at its full
// size, so a report of 4 bytes with room for 10 gives cnt 4 in a 14-byte block.
bool CutString(LStrHandle* h, int32 reported, int32 n) {
    const bool over = reported > n;
    const int32 keep = reported < 0 ? 0 : over ? n : reported;
    if (keep == 0) {
        if (*h) DSDisposeHandle(reinterpret_cast<UHandle>(*h));
        *h = nullptr;
    } else {
        (**h)->cnt = keep;
    }
    return over;
}

// Makes room for n bytes behind the length word but does not set cnt; CutString does that once the
// driver has reported how much arrived. The upper bound keeps n + 4 from overflowing.
MgErr SizeString(LStrHandle* h, int32 n) {
    if (n < 0 || n > std::numeric_limits<int32>::max() - 4) return kMgErrArg;
    UHandle u = reinterpret_cast<UHandle>(*h);
    if (DSSetHandleSizeOrNew(&u, n + 4) != kMgErrNone) return kMgErrMemFull;
    *h = reinterpret_cast<LStrHandle>(u);
    return kMgErrNone;
}

// Together with StringBytes this turns a null string into a null pointer with length 0, so the
// send routines need no case of their own for it.
int32 StringLen(LStrHandle h) {
    return h && *h ? (*h)->cnt : 0;
}

const void* StringBytes(LStrHandle h) {
    return h && *h ? (*h)->str : nullptr;
}

// The shared frame of clear, trigger and serial poll: it holds the board for the whole call, finds
// the descriptor, runs op on it and stores the outcome. Driver errors travel in the status block;
// the return value tells only of a null block or a missing board state.
template <class Op> MgErr OnDescriptor(int32 board, int32 address, UHandle* bools, GPIBStatus* s, Op op) {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) return kMgErrMemFull;
    // Address -1 means the board itself, and any other value is a packed device address.
    const int32 d =
        address == -1 ? GpibBoardDescriptor(st, -1, -1, -1, -1, true) : GpibDeviceDescriptor(st, address, -1, -1, -1);
    if (d < 0) {
        NoDescriptor(s, bools);
        return kMgErrNone;
    }
    const int32 sta = op(d);
    GpibStoreStatus(s, bools, sta, GpibThreadIberr());
    return kMgErrNone;
}

} // namespace

extern "C" {

MgErr GpibClear(int32 board, int32 address, UHandle* bools, GPIBStatus* s) noexcept {
    return OnDescriptor(board, address, bools, s, [](int32 d) { return Gpibibclr(d); });
}

MgErr GpibTrigger(int32 board, int32 address, UHandle* bools, GPIBStatus* s) noexcept {
    return OnDescriptor(board, address, bools, s, [](int32 d) { return Gpibibtrg(d); });
}

MgErr GpibSerialPoll(int32 board, int32 address, int16* pollByte, UHandle* bools, GPIBStatus* s) noexcept {
    return OnDescriptor(board, address, bools, s, [pollByte](int32 d) {
        char c = 0;
        const int32 sta = Gpibibrsp(d, &c);
        // The step through uChar keeps the byte unsigned where char is signed: 0xC0 is stored as
        // 192 and not as -64.
        if (pollByte) *pollByte = int16(uChar(c));
        return sta;
    });
}

// Runs one routine chosen by code, with inputs and results in the status block. The order is
// fixed: settle the board's time-out, open it, clear the bus if needed, mark the address list,
// call the driver, then cut the results to what was reported and store the status.
MgErr GpibIEEE4882Call(int32 board, int32 code, UHandle* bools, GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) return kMgErrMemFull;
    // The board is (re)opened; the bus is cleared first unless the routine
    // is the clear itself.
    if (st->boardDesc >= 0 && st->tmo != GpibDefaultTimeoutCode()) {
        Gpibibonl(st->boardDesc, 0);
        st->boardDesc = -1;
    }
    if (GpibBoardDescriptor(st, -1, -1, -1, -1, false) < 0) {
        NoDescriptor(s, bools);
        return kMgErrNone;
    }
    if (code != kGpib4882SendIFC && !st->cleared) {
        GpibSendIFC(board);
        // A list of just the end marker names no device, so this call addresses none of them.
        const int16 all[] = {-1};
        GpibEnableRemote(board, all);
        st->cleared = 1;
    }
    const int32 addr = s->address;
    int32 sta = 0;
    bool over = false;
    int16 result = 0;
    // Must outlive the switch, since addrs points into its block. Its destructor also covers the
    // early returns below.
    MarkedList list(&s->addrList);
    const int16* addrs = list.data();
    const int32 n = list.count();
    // Sizes the data string before the call and cuts it afterwards. The callers fetch the str
    // pointer inside their lambda because sizing may create or move the block; a pointer taken
    // earlier could be stale.
    auto withData = [&](int32 room, auto call) -> MgErr {
        if (MgErr err = SizeString(&s->data, room)) return err;
        call(room);
        s->count = GpibThreadIbcnt();
        over = CutString(&s->data, s->count, room);
        return kMgErrNone;
    };
    MgErr err = kMgErrNone;
    switch (code) {
    case 10:
    case 37:
    case kGpib4882FindLstn: {
        // A listener search is limited by both the caller's count and the list length: count 20
        // with 5 addresses gives room for 5. The other two routines get one result element per
        // address.
        const int32 room = code == kGpib4882FindLstn ? (s->count < n ? s->count : n) : n;
        if ((err = SizeList(&s->resultList, room)) != kMgErrNone) break;
        int16* out = ListData(s->resultList);
        if (code == 10) sta = GpibAllSpoll(board, addrs, out);
        if (code == 37) sta = GpibTestSys(board, addrs, out);
        if (code == kGpib4882FindLstn) sta = GpibFindLstn(board, addrs, out, room);
        s->count = code == kGpib4882FindLstn ? GpibThreadIbcnt() : room;
        over = CutList(&s->resultList, s->count, room);
        break;
    }
    case 11:
        sta = GpibDevClear(board, addr);
        break;
    case 12:
        sta = GpibDevClearList(board, addrs);
        break;
    case 13:
        sta = GpibEnableLocal(board, addrs);
        break;
    case 14:
        sta = GpibEnableRemote(board, addrs);
        break;
    case 16:
        sta = GpibFindRQS(board, addrs, &result);
        break;
    case 18:
        sta = GpibPassControl(board, addr);
        break;
    case 19:
        sta = GpibPPoll(board, &result);
        break;
    case 20:
        sta = GpibPPollConfig(board, addr, s->arg, s->value);
        break;
    case 21:
        sta = GpibPPollUnconfig(board, addrs);
        break;
    case 22:
        err = withData(s->count, [&](int32 room) { sta = GpibRcvRespMsg(board, (*s->data)->str, room, s->mode); });
        break;
    case 23:
        sta = GpibReadStatusByte(board, addr, &result);
        break;
    case kGpib4882Receive:
        err = withData(s->count, [&](int32 room) { sta = GpibReceive(board, addr, (*s->data)->str, room, s->mode); });
        break;
    case 25:
        sta = GpibReceiveSetup(board, addr);
        break;
    case 26:
        sta = GpibResetSys(board, addrs);
        break;
    case 27:
        sta = GpibSend(board, addr, StringBytes(s->data), StringLen(s->data), s->mode);
        break;
    case 28:
        sta = GpibSendCmds(board, StringBytes(s->data), StringLen(s->data));
        break;
    case 29:
        sta = GpibSendDataBytes(board, StringBytes(s->data), StringLen(s->data), s->mode);
        break;
    case kGpib4882SendIFC:
        sta = GpibSendIFC(board);
        st->cleared = 1;
        break;
    case 31:
        sta = GpibSendList(board, addrs, StringBytes(s->data), StringLen(s->data), s->mode);
        break;
    case 32:
        sta = GpibSendLLO(board);
        break;
    case 33:
        sta = GpibSendSetup(board, addrs);
        break;
    case 34:
        sta = GpibSetRWLS(board, addrs);
        break;
    case kGpib4882TestSRQ:
        sta = GpibTestSRQ(board, &result);
        break;
    case 38:
        sta = GpibTrigger(board, addr);
        break;
    case 39:
        sta = GpibTriggerList(board, addrs);
        break;
    case 40:
        sta = GpibWaitSRQ(board, &result);
        break;
    // An unknown code stores a clean status of 0, but by now the board has been opened and the bus
    // may have been cleared.
    default: // nothing to do
        GpibStoreStatus(s, bools, 0, 0);
        return kMgErrNone;
    }
    // A failed sizing leaves the switch before the driver routine runs, so it is answered as the
    // return value and the status is not stored.
    if (err) return err;
    // For other codes resultValue keeps what it held before the call.
    if (code == 16 || code == 19 || code == 23 || code == 36 || code == 40) s->resultValue = result;
    const int32 drvErr = GpibThreadIberr();
    if (over) {
        // A count beyond the room is an error even if the driver reported none. The driver's own
        // code takes precedence, and kMgErrArg fills in when there is none.
        sta |= kGpibStErr;
        GpibStoreStatus(s, bools, sta, drvErr ? drvErr : kMgErrArg);
    } else {
        GpibStoreStatus(s, bools, sta, drvErr);
    }
    return kMgErrNone;
}

// Polls once per call and never blocks. Step 1 tests and, without a request, sets the deadline;
// step 2 tests again until a request or the deadline; step 3 just drops the wait. While pending is
// 1 the caller has to call again. With other step values a single test settles the call.
MgErr GpibWaitSRQ(int32 board, UHandle* bools, GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    if (!use.get()) return kMgErrMemFull;
    if (s->step == 3) {
        s->pending = 0;
        return kMgErrNone;
    }
    int16 requested = 0;
    const int32 sta = GpibTestSRQ(board, &requested);
    if (!requested) {
        if (s->step == 1) {
            const int32 ms = GpibTimeoutCodeMs(GpibDefaultTimeoutCode());
            // Zero stands for no deadline, so the low bit is forced on to keep a real deadline
            // from being 0, at a cost of 1 ms at most. A time-out of 0 ms therefore waits without
            // limit.
            s->deadline = ms > 0 ? int32(MilliSecs() + uInt32(ms)) | 1 : 0;
            s->pending = 1;
            return kMgErrNone;
        }
        if (s->step == 2) {
            // The signed difference stays right when the millisecond counter wraps. With the
            // deadline at 5 just after the wrap and the clock at 0xFFFFFFFB, it is -10, so the
            // wait goes on.
            if (s->deadline && int32(MilliSecs() - uInt32(s->deadline)) >= 0) {
                s->pending = 0;
                GpibStoreStatus(s, bools, kGpibStErr | kGpibStTimo, 6);
                return kMgErrNone;
            }
            s->pending = 1;
            return kMgErrNone;
        }
    }
    s->pending = 0;
    s->resultValue = requested;
    GpibStoreStatus(s, bools, sta, GpibThreadIberr());
    return kMgErrNone;
}

} // extern "C"

const GenCodeEntry* GpibGenCodeList(int32* count) {
    // Each number is tied to its routine, not to its place in the table. The casts pick one
    // overload, since GpibTrigger and GpibWaitSRQ also name driver routines with other parameters.
    // The table is static, so the returned pointer stays valid.
    static const GenCodeEntry kEntries[] = {
        {288, GenCodeProcOf(&GpibParseAddress)},
        {289, GenCodeProcOf(&GpibParseCommand)},
        {290, GenCodeProcOf(&GpibBoardUnitAccess)},
        {291, GenCodeProcOf(&GpibWrite)},
        {292, GenCodeProcOf(&GpibRead)},
        {293, GenCodeProcOf(&GpibClear)},
        {294, GenCodeProcOf(static_cast<MgErr (*)(int32, int32, UHandle*, GPIBStatus*) noexcept>(&GpibTrigger))},
        {296, GenCodeProcOf(&GpibStatus)},
        {297, GenCodeProcOf(&GpibSerialPoll)},
        {298, GenCodeProcOf(&GpibMisc)},
        {295, GenCodeProcOf(&GpibWait)},
        {299, GenCodeProcOf(&GpibInitialize)},
        {300, GenCodeProcOf(&GpibIEEE4882Call)},
        {301, GenCodeProcOf(static_cast<MgErr (*)(int32, UHandle*, GPIBStatus*) noexcept>(&GpibWaitSRQ))},
        {302, GenCodeProcOf(&GpibPackAddress)},
        {303, GenCodeProcOf(&GpibSetTimeout)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
