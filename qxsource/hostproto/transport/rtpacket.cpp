// Building host packets from queued messages (BuildPacket), converting them
// for hosts of the other byte order (EndianizePacket) and printing messages.
//
// Owns the default builders of every opcode the target sends; the parts
// that own a VI's data build those bodies while they are active (the sent
// rows of rtmsgtable.cpp, their builders registered through the handler
// seam). Runs on the main thread (the write pump); the printing
// switch is a plain flag read there.
#include <cstdio>
#include <cstring>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/paths.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rthandlerseams.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"

namespace {

int32 gPrinting = 0;

// Largest body the target builds from a message's own pointer (the sizes
// come from other parts, never from the wire, but are checked all the same).
constexpr int32 kMaxBuiltBody = 64 << 20;

void PutW(UPtr p, int32 word, int32 v) {
    std::memcpy(p + 4 * word, &v, 4);
}

int32 GetW(const uChar* p, int32 word) {
    int32 v;
    std::memcpy(&v, p + 4 * word, 4);
    return v;
}

void PutBE(UPtr p, int32 v) {
    const uInt32 b = __builtin_bswap32(uInt32(v));
    std::memcpy(p, &b, 4);
}

// Appends n bytes (null: zeros) to the packet, setting w22 to the body size.
MgErr Append(UHandle h, int32* size, const void* bytes, int32 n) {
    if (n < 0 || n > kMaxBuiltBody) return kMgErrArg;
    if (n == 0) return kMgErrNone;
    if (MgErr err = DSSetHandleSize(h, *size + n)) return err;
    if (bytes)
        std::memcpy(*h + *size, bytes, size_t(n));
    else
        std::memset(*h + *size, 0, size_t(n));
    *size += n;
    PutW(*h, 22, *size - kRQXHeaderSize);
    return kMgErrNone;
}

MgErr AppendBE(UHandle h, int32* size, int32 v) {
    uChar b[4];
    PutBE(b, v);
    return Append(h, size, b, 4);
}

void Words(UHandle h, const RTProtoMsg* m, int32 firstWord, int32 firstM, int32 count) {
    for (int32 i = 0; i < count; ++i)
        PutW(*h, firstWord + i, m->M(firstM + i));
}

bool IsHeaderOnlyAck(int32 op) {
    switch (op) {
    case kOpPingAck:
    case kOpDoRunCommandAck:
    case kOpDoResetCommandAck:
    case kOpUserUpdateDCODisplayAck:
    case kOpContinuousUpdateAck:
    case kOpNoUpdateAck:
    case kOpDownLoadAck:
    case kOpCloseAppAck:
    case kOpCleanedUpTestSet:
    case kOpDownLoadedQXSBAck:
    case kOpDoFreeRunAck:
    case kOpNodeFlagAck:
    case kOpSetInstrStateAck:
    case kOpSetDSNodeDBGFlagsFlagsAck:
    case kOpUpdateStepDebugFlagsAck:
    case kOpEnQRunQAck:
    case kOpDelQEFromHiliteListAck:
    case kOpCanGoAck:
    case kOpCallGoProcAck:
    case kOpSetVIFreeRunAck:
    case kOpSetVINoFreeRunAck:
    case kOpResetVIAck:
    case kOpResumeAck:
    case kOpDeQSSQAck:
    case kOpEmptyHiliteListReply:
    case kOpRetryCoreAck:
    case kOpEnqPrEQAck:
    case kOpSetOrClearVIFlagsReply:
    case kOpDeQNodeFlagEnQRunQAck:
    case kOpEmptySSQAndEnQRunQAck:
    case kOpSetLoggingFlagAck:
    case kOpSetviWindowFlagAck:
    case kOpSetviSuspendFlagAck:
    case kOpSetPriorityAckReply:
    case kOpDSFPHeapStatusAck:
    case kOpDoResetAck:
    case kOpConfirmPasswordAck:
    case kOpClearEQXErrorsAck:
    case kOpCopyBuildAppFileAck:
        return true;
    default:
        return false;
    }
}

bool IsHeaderOnly(int32 op) {
    switch (op) {
    case kOpDisconnect:
    case kOpEmptyHiliteList:
    case kOpPingFromEQX:
    case kOpInstrCloseRequest:
    case kOpEmptySSQAndEnQRunQ:
    case kOpAddHiliteVI:
    case kOpDrawSetVIPaused:
    case kOpSetVIRetryingAck:
    case kOpSetVIResumingAck:
    case kOpDrawSetVIActive:
    case kOpSetVISuspended:
    case kOpSetVIRunning:
    case kOpDrawClearVIReserved:
    case kOpDrawSetOrClearedSStep:
    case kOpDrawSetVIBad:
    case kOpInstrumentClosed:
    // Without the VI's data (its builders are installed with the VIs):
    case kOpSetVIState:
    case kOpVIStateInfo:
    case kOpQXHierInfo:
    case kOpAttachAck:
    case kOpVIHasReferencesAck:
        return true;
    default:
        return IsHeaderOnlyAck(op);
    }
}

// Seven memory figures of the target, from the application zone's statistics.
void MemoryFigures(int32 out[7]) {
    MemStatRec st{};
    std::memset(out, 0, 7 * sizeof(int32));
    if (AZMemStats(&st) != kMgErrNone) return;
    out[0] = st.totFreeSize + st.totAllocSize; // total
    out[1] = st.totFreeSize + st.totAllocSize; // initial pool size
    out[2] = st.totAllocSize;                  // in use
    out[3] = st.totFreeSize;                   // available
    out[4] = st.maxFreeSize;                   // largest block
    out[5] = st.totFreeSize;                   // heap available
    out[6] = st.maxFreeSize;                   // contiguous heap
    DPrintf("Total=%ld,InitPoolSz=%ld,BeforeAppInit=%ld,Avail=%ld,largetBlock=%ld,HeapAvail=%ld,HeapContig=%ld",
            long(out[0]), long(out[1]), long(out[2]), long(out[3]), long(out[4]), long(out[5]), long(out[6]));
}

// Default builders: 0 built, an error when nothing is to be sent.
MgErr BuildDefault(RTEmbConnection*, RTProtoMsg* m, UHandle ds, UHandle h, int32* size) {
    const int32 op = m->opcode;
    if (IsHeaderOnly(op)) return kMgErrNone;
    switch (op) {
    case kOpClearChartHistory:
        Words(h, m, 7, 0, 2);
        return kMgErrNone;
    case kOpDrawReservedVI:
    case kOpSetActiveFPWindowsToNonModal:
        PutW(*h, 9, m->M(2));
        return kMgErrNone;
    case kOpShowBreakObj:
    case kOpInitDisposeProtectedStripChartRec:
    case kOpAutoProbeVal:
        Words(h, m, 7, 0, 3);
        return kMgErrNone;
    case kOpVIDebugInvalidateService: {
        auto a = reinterpret_cast<UHandle>(intptr_t(m->M(0)));
        auto b = reinterpret_cast<UHandle>(intptr_t(m->M(1)));
        PutW(*h, 7, a ? int32(gRQXHandlerSeams.Now().viChannelIdOf(a)) : 0);
        PutW(*h, 8, b ? int32(gRQXHandlerSeams.Now().viChannelIdOf(b)) : 0);
        PutW(*h, 9, m->M(2));
        return kMgErrNone;
    }
    case kOpDoMultiDebugStep:
        Words(h, m, 7, 0, 15);
        return kMgErrNone;
    case kOpUQSynchronize:
    case kOpDrawSetVIIdle:
        PutW(*h, 7, m->M(0));
        return kMgErrNone;
    case kOpDelQEFromHiliteList:
    case kOpDeQNodeFlagEnQRunQ:
        Words(h, m, 12, 5, 5);
        return kMgErrNone;
    case kOpSetOrClearVIFlags:
    case kOpUpdateFPObserverStatus:
        Words(h, m, 7, 0, 2);
        return kMgErrNone;
    case kOpExecOpenFP:
    case kOpExecCloseFP:
        Words(h, m, 7, 0, 4);
        return kMgErrNone;
    case kOpScheduleUpdateDCODisplay:
    case kOpSetReservedCount:
    case kOpInsertSubPanelVI:
        // Need a valid VI with a channel; without one nothing is sent.
        return kMgErrArg;
    case kOpOneButtonAlert:
    case kOpTwoButtonAlert: {
        uChar body[528];
        std::memcpy(body, m->area, sizeof body);
        // The one-button alert has no second text nor the word after it:
        // those 260 bytes go out as zeros, never as whatever the record held.
        if (op == kOpOneButtonAlert) std::memset(body + 260, 0, 260);
        if (MgErr err = Append(h, size, body, sizeof body)) return err;
        if (op == kOpTwoButtonAlert) {
            int32 n = 0;
            const UHandle lh = m->ownedHandle;
            if (lh && *lh) std::memcpy(&n, *lh, 4);
            if (n < 0 || (lh && n > DSGetHandleSize(lh) - 4)) n = 0;
            if (MgErr err = AppendBE(h, size, n)) return err;
            if (n && lh) return Append(h, size, *lh + 4, n);
        }
        return kMgErrNone;
    }
    case kOpDownLoadRequest: {
        auto p = reinterpret_cast<Path>(intptr_t(m->M(0)));
        if (!p) return kMgErrArg;
        const int32 n = FFlattenPath(p, nullptr);
        if (n <= 0) return kMgErrArg;
        if (MgErr err = Append(h, size, nullptr, n)) return err;
        FFlattenPath(p, *h + *size - n);
        return kMgErrNone;
    }
    case kOpSyncAck: {
        int32 fig[7] = {};
        if (m->arg3 != 0) MemoryFigures(fig);
        return Append(h, size, fig, sizeof fig);
    }
    case kOpAZMemStatsAck: {
        uChar body[48] = {};
        MemStatRec st{};
        const MgErr err = AZMemStats(&st);
        if (err == kMgErrNone) {
            std::memcpy(body, &st, sizeof st < sizeof body ? sizeof st : sizeof body);
            int32 fig[7];
            MemoryFigures(fig);
        }
        PutW(*h, 5, err);
        return Append(h, size, body, sizeof body);
    }
    case kOpDoDDOAttrCall: {
        const int32 n = m->M(0);
        auto p = reinterpret_cast<UPtr>(intptr_t(m->M(1)));
        if (n < 0 || n > kMaxBuiltBody || (n > 0 && !p)) return kMgErrArg;
        MgErr err = Append(h, size, p, n);
        if (p) DSDisposePtr(p);
        m->SetM(1, 0);
        for (int32 i = 4; i <= 9 && !err; ++i)
            err = AppendBE(h, size, m->M(i));
        PutW(*h, 7, n);
        PutW(*h, 8, m->M(3));
        PutW(*h, 9, m->M(2));
        return err;
    }
    case kOpDllRequest: {
        uChar body[520] = {};
        std::memcpy(body, m->area, 512);
        body[255] = 0;
        body[511] = 0;
        DPrintf("DLLRequest: dllFullName=%s\\n\\ttFileName=%s", reinterpret_cast<const char*>(body),
                reinterpret_cast<const char*>(body + 256));
        return Append(h, size, body, sizeof body);
    }
    case kOpRQXRetProfileData:
    case kOpRQXRetHiliteFlags:
    case kOpGetEQXErrorsAck:
    case kOpUpdateRemoteTagListAck:
        // The snapshot, node flags, error log and tag list belong to other
        // parts; without them the body is empty.
        return kMgErrNone;
    case kOpGetCfgInfoAck:
    case kOpTestDLLLoadableAck:
        // An empty configuration block; no pending test result: one zero word.
        return Append(h, size, nullptr, 4);
    case kOpGetEmbeddedPathAck: {
        Path p = FEmptyPath(nullptr);
        if (!p) return kMgErrMemFull;
        const int32 n = FFlattenPath(p, nullptr);
        MgErr err = n > 0 ? Append(h, size, nullptr, n) : kMgErrArg;
        if (!err) FFlattenPath(p, *h + *size - n);
        FDestroyPath(&p);
        return err;
    }
    case kOpFPTLStatusUpdate: {
        const int32 n = m->M(4);
        auto p = reinterpret_cast<UPtr>(intptr_t(m->M(3)));
        Words(h, m, 7, 0, 3);
        PutW(*h, 11, n);
        MgErr err = (n < 0 || (n > 0 && !p)) ? kMgErrArg : Append(h, size, p, n);
        if (p) DSDisposePtr(p);
        m->SetM(3, 0);
        return err;
    }
    case kOpRequestErrorList: {
        // An int32 count, then each entry of the owned list as a flattened
        // long string.
        const UHandle lh = m->ownedHandle;
        int32 count = 0;
        const int32 have = !lh ? 0 : (m->ownedFlags & kRQXMsgDSHandle) ? DSGetHandleSize(lh) : AZGetHandleSize(lh);
        if (lh && have >= 4) std::memcpy(&count, *lh, 4);
        if (count < 0) count = 0;
        const int32 at = *size;
        if (MgErr err = Append(h, size, nullptr, 4)) return err;
        int32 off = 4, written = 0;
        for (int32 i = 0; i < count && off < have; ++i) {
            const int32 n = (*lh)[off];
            if (off + 1 + n > have) break;
            if (MgErr err = AppendBE(h, size, n)) return err;
            if (MgErr err = Append(h, size, *lh + off + 1, n)) return err;
            off += 1 + n;
            ++written;
        }
        PutW(*h + at, 0, written);
        return kMgErrNone;
    }
    default:
        (void)ds;
        DPrintf("RTEbmConnection::BuildPacket: unhandled opCode %d", int(op));
        return kMgErrArg;
    }
}

} // namespace

MgErr RQXBuildDefaultBody(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size) {
    return BuildDefault(conn, msg, dataSpace, handle, size);
}

MgErr RQXAppendToPacket(UHandle packet, int32* size, const void* bytes, int32 n) {
    return Append(packet, size, bytes, n);
}

int32 RQXBuildPacket(RTEmbConnection* conn, RTProtoMsg* msg, UHandle handle, int32* size) {
    *size = 0;
    if (!msg || !handle) return 0;
    UHandle ds = msg->dataSpace;
    uInt32 channelId = msg->channelId;
    const RQXHandlerSeams& handlers = gRQXHandlerSeams.Now();
    if (ds && (handlers.viMainDataSpaceInMemory(ds) || handlers.viKnownDataSpace(ds))) {
        channelId = handlers.viChannelIdOf(ds);
    } else {
        ds = nullptr;
    }
    MgErr err = DSSetHandleSize(handle, kRQXHeaderSize);
    if (err == kMgErrNone) {
        std::memset(*handle, 0, kRQXHeaderSize);
        PutW(*handle, 0, int32(msg->sequence));
        PutW(*handle, 1, msg->opcode);
        PutW(*handle, 2, msg->hostChannel);
        PutW(*handle, 3, int32(channelId));
        PutW(*handle, 4, msg->arg1);
        PutW(*handle, 5, msg->arg2);
        PutW(*handle, 6, msg->arg3);
        *size = kRQXHeaderSize;
        RQXBuilder b = RQXActiveBuilder(msg->opcode);
        err = b ? b(conn, msg, ds, handle, size) : RQXBuildDefaultBody(conn, msg, ds, handle, size);
        // Word 22 counts exactly the bytes that follow the header, whatever
        // a builder appended: the host frames every later packet by it.
        if (err == kMgErrNone && (*size < kRQXHeaderSize || DSGetHandleSize(handle) < *size)) err = kMgErrArg;
        if (err == kMgErrNone) PutW(*handle, 22, *size - kRQXHeaderSize);
    }
    RQXFreeMsgHandle(msg);
    if (err != kMgErrNone) {
        if (DSGetHandleSize(handle) >= kRQXHeaderSize) PutW(*handle, 1, 0);
        *size = 0;
        return 0;
    }
    return 1;
}

// ---- Byte order -----------------------------------------------------------------------------------

namespace {

void SwapWordAt(UPtr p, int32 size, int32 offset) {
    if (offset < 0 || offset + 4 > size) return;
    uInt32 v;
    std::memcpy(&v, p + offset, 4);
    v = __builtin_bswap32(v);
    std::memcpy(p + offset, &v, 4);
}

void SwapHeaderWords(UPtr p, int32 size, int32 first, int32 last) {
    for (int32 w = first; w <= last; ++w)
        SwapWordAt(p, size, 4 * w);
}

void SwapBodyWords(UPtr p, int32 size, int32 first, int32 last) {
    for (int32 w = first; w <= last; ++w)
        SwapWordAt(p, size, kRQXHeaderSize + 4 * w);
}

} // namespace

void EndianizePacket(UPtr p, int32 size) {
    if (!p || size < kRQXHeaderSize) return;
    const int32 op = GetW(p, 1);
    const int32 tail = GetW(p, 22);
    SwapHeaderWords(p, size, 0, 6);
    SwapHeaderWords(p, size, 22, 22);
    switch (op) {
    case kOpClearChartHistory:
    case kOpSetVIState:
    case kOpSetOrClearVIFlags:
    case kOpUpdateFPObserverStatus:
        SwapHeaderWords(p, size, 7, 8);
        break;
    case kOpDrawReservedVI:
    case kOpSetActiveFPWindowsToNonModal:
        SwapHeaderWords(p, size, 9, 9);
        break;
    case kOpScheduleUpdateDCODisplay:
    case kOpShowBreakObj:
    case kOpVIDebugInvalidateService:
    case kOpAutoProbeVal:
    case kOpInitDisposeProtectedStripChartRec:
    case kOpDoDDOAttrCall:
        SwapHeaderWords(p, size, 7, 9);
        break;
    case kOpSetReservedCount: {
        uInt16 v;
        std::memcpy(&v, p + 44, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p + 44, &v, 2);
        break;
    }
    case kOpDoMultiDebugStep:
        SwapHeaderWords(p, size, 7, 15);
        SwapHeaderWords(p, size, 17, 21);
        break;
    case kOpUQSynchronize:
    case kOpDrawSetVIIdle:
        SwapHeaderWords(p, size, 7, 7);
        break;
    case kOpOneButtonAlert:
        SwapBodyWords(p, size, 0, 0);
        SwapBodyWords(p, size, 130, 131);
        break;
    case kOpDelQEFromHiliteList:
    case kOpDeQNodeFlagEnQRunQ:
        SwapHeaderWords(p, size, 12, 15);
        break;
    case kOpExecOpenFP:
    case kOpExecCloseFP:
        SwapHeaderWords(p, size, 7, 10);
        break;
    case kOpFPTLStatusUpdate:
        SwapHeaderWords(p, size, 7, 9);
        SwapHeaderWords(p, size, 11, 11);
        break;
    case kOpDllRequest:
        SwapBodyWords(p, size, 128, 129);
        break;
    case kOpTwoButtonAlert:
        SwapBodyWords(p, size, 0, 0);
        SwapBodyWords(p, size, 129, 131);
        break;
    case kOpVIStateInfo:
    case kOpAttachAck:
        // The state information: words 0..3 and 9, and the eight 16-bit
        // values at 18..32; the rest is a name and flattened (big-endian) data.
        if (tail >= 296 && size >= kRQXHeaderSize + 296) {
            SwapBodyWords(p, size, 0, 3);
            SwapBodyWords(p, size, 9, 9);
            for (int32 off = 18; off <= 32; off += 2)
                std::swap(p[kRQXHeaderSize + off], p[kRQXHeaderSize + off + 1]);
        }
        break;
    case kOpQXHierInfo: {
        // The count, then in each 296-byte entry the nine words after the
        // name (kind, identity word, callers, callees, the modification
        // record, the path size); the names and flattened paths stay.
        int32 n = 0;
        if (tail >= 4 && size >= kRQXHeaderSize + 4) n = GetW(p + kRQXHeaderSize, 0);
        SwapBodyWords(p, size, 0, 0);
        // Our own builder's count; bounded by the body all the same.
        const int32 room = (size - kRQXHeaderSize - 4) / kRQXHierEntrySize;
        for (int32 i = 0; i < n && i < room; ++i) {
            const int32 first = (4 + i * kRQXHierEntrySize + 256) / 4;
            SwapBodyWords(p, size, first, first + 8);
        }
        break;
    }
    case kOpSyncAck:
        SwapBodyWords(p, size, 0, 6);
        break;
    case kOpAZMemStatsAck:
        SwapBodyWords(p, size, 0, 7);
        break;
    case kOpGetCfgInfoAck:
        SwapBodyWords(p, size, 0, 0);
        break;
    case kOpTestDLLLoadableAck: {
        int32 n = 0;
        if (tail >= 4 && size >= kRQXHeaderSize + 4) n = GetW(p + kRQXHeaderSize, 0);
        SwapBodyWords(p, size, 0, 0);
        // The count comes from our own builder; bounded by the body all the same.
        if (n > 0 && n <= (size - kRQXHeaderSize) / 4 - 1) SwapBodyWords(p, size, 1, n);
        break;
    }
    default:
        // Header-only messages, and bodies that are byte strings or already
        // in their stored (big-endian) form.
        break;
    }
}

// ---- Printing -----------------------------------------------------------------------------------------

int32 RQXMessagePrinting() {
    return gPrinting;
}

void RQXSetMessagePrinting(int32 on) {
    gPrinting = on ? 1 : 0;
}

void PrintMessage(int32 received, RTEmbConnection* conn) {
    if (!gPrinting || !conn) return;
    const uChar* hdr = nullptr;
    if (received) {
        hdr = conn->mHeader;
    } else {
        if (conn->mBytesToWrite < kRQXHeaderSize || !conn->mWriteBuffer) {
            DPrintf("PrintMessage: sending, but no data!");
            return;
        }
        hdr = *conn->mWriteBuffer;
    }
    const int32 op = GetW(hdr, 1);
    const char* dir = received ? "Recv" : "Sent";
    if (!((op >= 1 && op <= kRQXOpLowLast) || (op >= 1102 && op <= kRQXOpHighLast))) {
        DPrintf("%s Unknown OpCode = %ld", dir, long(op));
        DPrintf("PrintMessage: Unknown opcode");
        return;
    }
    const char* name = RQXOpcodeName(op);
    char detail[64] = "(no info)";
    switch (op) {
    case kOpDrawSetVIIdle:
    case kOpUQSynchronize:
        std::snprintf(detail, sizeof detail, "qeIndex=%ld", long(GetW(hdr, 7)));
        break;
    case kOpSetVIState:
        std::snprintf(detail, sizeof detail, "instrState = 0x%lx, execState = 0x%lx",
                      static_cast<unsigned long>(GetW(hdr, 7)), static_cast<unsigned long>(GetW(hdr, 8)));
        break;
    case kOpScheduleUpdateDCODisplay:
    case kOpGetDCOVal:
        std::snprintf(detail, sizeof detail, "dcoIdx=%ld", long(GetW(hdr, 7)));
        break;
    default:
        break;
    }
    if (!name) {
        std::snprintf(detail, sizeof detail, "[opCode %d ???]", int(op));
        name = "";
    }
    DPrintf("%s %ld: %s %s; %s, msgTailSz=%ld", dir, long(GetW(hdr, 0)), name, "", detail, long(GetW(hdr, 22)));
}
