// The instruments behind the fake GPIB driver and the fake VISA library: one
// model library ("qxinstr.dll") that both need, so that a GPIB device
// descriptor and a VISA session on the same address reach the same
// instrument. Never loaded by make run.
//
// Boards 0..3, instruments at primary addresses 0..30. An instrument answers
// "*IDN?" with its identification, "*TRG" triggers it, "*CLS" withdraws its
// service request; it counts device clears and triggers, remembers the last
// message it received, and raises a service request whose serial-poll byte
// is 0x40. The model serialises every call with one lock.
//
// The drivers' interface (QxInstr_*) and the tests' control API are plain C.
#include <cstring>
#include <mutex>
#include <string>

#include "qxexport.h"
#include "qxtypes.h"

#define FX QX_EXTERN_C

namespace {

constexpr int32 kBoards = 4, kPads = 31;

struct Instrument {
    bool present = false;
    std::string idn;
    std::string output;    // what a read answers next
    std::string lastWrite; // the last message received
    int32 clears = 0, triggers = 0;
    bool srq = false;
};

struct Model {
    std::mutex lock;
    Instrument inst[kBoards][kPads];
};

Model& M() {
    static Model sModel;
    return sModel;
}

using Lock = std::lock_guard<std::mutex>;

Instrument* At(int32 board, int32 pad) {
    if (board < 0 || board >= kBoards || pad < 0 || pad >= kPads) return nullptr;
    Instrument* in = &M().inst[board][pad];
    return in->present ? in : nullptr;
}

} // namespace

// ---- For the drivers ----

FX int32 QxInstr_Boards() {
    return kBoards;
}

// 1 when an instrument listens at board/pad.
FX int32 QxInstr_Exists(int32 board, int32 pad) {
    Lock hold(M().lock);
    return At(board, pad) ? 1 : 0;
}

// A message to the instrument; -1 without one.
FX int32 QxInstr_Write(int32 board, int32 pad, const char* buf, int32 count) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in) return -1;
    std::string msg(buf, size_t(count));
    in->lastWrite = msg;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    if (msg == "*IDN?")
        in->output = in->idn + "\n";
    else if (msg == "*TRG")
        ++in->triggers;
    else if (msg == "*CLS")
        in->srq = false;
    return 0;
}

// Reads up to count bytes of the instrument's answer into buf, stopping after
// the byte eos when eos is 0..255. *got receives the bytes read. Answers 1
// when the transfer ended (EOI with the last byte, or the end-of-string
// byte), 0 when more is waiting, -1 without an instrument, -2 when it has
// nothing to say (the reader would time out).
FX int32 QxInstr_Read(int32 board, int32 pad, int32 eos, char* buf, int32 count, int32* got) {
    Lock hold(M().lock);
    *got = 0;
    Instrument* in = At(board, pad);
    if (!in) return -1;
    if (in->output.empty()) return -2;
    int32 n = 0;
    bool end = false;
    while (n < count && !in->output.empty()) {
        const char c = in->output.front();
        in->output.erase(0, 1);
        buf[n++] = c;
        if (eos >= 0 && eos <= 0xFF && c == char(eos)) {
            end = true;
            break;
        }
    }
    *got = n;
    return end || in->output.empty() ? 1 : 0;
}

// Device clear: the pending answer is dropped.
FX int32 QxInstr_Clear(int32 board, int32 pad) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in) return -1;
    ++in->clears;
    in->output.clear();
    return 0;
}

FX int32 QxInstr_Trigger(int32 board, int32 pad) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in) return -1;
    ++in->triggers;
    return 0;
}

// Serial poll: 0x40 while a service request is raised (the poll withdraws
// it), 0 otherwise, -1 without an instrument.
FX int32 QxInstr_Poll(int32 board, int32 pad) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in) return -1;
    const int32 byte = in->srq ? 0x40 : 0;
    in->srq = false;
    return byte;
}

// 1 while the instrument (pad -1: any instrument of the board) requests
// service.
FX int32 QxInstr_Requesting(int32 board, int32 pad) {
    Lock hold(M().lock);
    if (pad >= 0) {
        Instrument* in = At(board, pad);
        return in && in->srq ? 1 : 0;
    }
    if (board < 0 || board >= kBoards) return 0;
    for (const Instrument& in : M().inst[board])
        if (in.present && in.srq) return 1;
    return 0;
}

// ---- Control API for the tests ----

// Empties every bus.
FX void QxInstr_Reset() {
    Lock hold(M().lock);
    for (auto& board : M().inst)
        for (Instrument& in : board)
            in = Instrument{};
}

// Puts an instrument answering "*IDN?" with idn at board/pad.
FX int32 QxInstr_Add(int32 board, int32 pad, const char* idn) {
    Lock hold(M().lock);
    if (board < 0 || board >= kBoards || pad < 0 || pad >= kPads || !idn) return -1;
    Instrument in;
    in.present = true;
    in.idn = idn;
    M().inst[board][pad] = in;
    return 0;
}

FX void QxInstr_SetServiceRequest(int32 board, int32 pad, int32 on) {
    Lock hold(M().lock);
    if (Instrument* in = At(board, pad)) in->srq = on != 0;
}

// "clears" or "triggers" of an instrument; -1 without one.
FX int32 QxInstr_Get(int32 board, int32 pad, const char* what) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in || !what) return -1;
    if (!std::strcmp(what, "clears")) return in->clears;
    if (!std::strcmp(what, "triggers")) return in->triggers;
    return -1;
}

// The last message an instrument received, copied into out (NUL-ended).
FX int32 QxInstr_LastWrite(int32 board, int32 pad, char* out, int32 size) {
    Lock hold(M().lock);
    Instrument* in = At(board, pad);
    if (!in || !out || size <= 0) return -1;
    const size_t n = in->lastWrite.size() < size_t(size - 1) ? in->lastWrite.size() : size_t(size - 1);
    std::memcpy(out, in->lastWrite.data(), n);
    out[n] = 0;
    return int32(n);
}
