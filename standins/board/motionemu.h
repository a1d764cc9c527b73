// The control API of the motion-board emulator ("KQMtnCom.dll",
// motionemu.cpp) and of the configuration store ("KQMCInit.dll",
// motionstore.cpp), as tests reach them: by name through the engine's
// GetProcAddress. The types below are the entries' signatures.
//
// The emulator keeps boards by id (type, GetInfo counts, parameters by
// resource/section/type, variables, calibration areas of records 0 and 1,
// free text, temperature, the CSR busy bit, move status, an analog model),
// parses every packet against its own length table, checks header,
// resource and terminator, logs every packet and can be told to misbehave.
// Its virtual clock answers timeGetTime, Sleep and GetLocalTime: Sleep
// advances the clock at once, so nothing in a test waits.
//
// An axis keeps the target position loaded into it (command 467); a start
// (471) on it moves it there at once, and its position (453) is read back.
// A program that cannot reach the control API, such as the engine loading
// the emulator for a VI, gets boards from the environment at the first
// call: QX_EMU_BOARDS="1:27,2:27" (id:type, default counts), and with
// QX_EMU_MOVES naming a file, each start appends "axis N at P" to it.
#pragma once

#include <cstdint>

// Outside results of the emulated communication class (0: success).
enum QXEmuResult : int32_t {
    kQXEmuOk = 0,
    kQXEmuTransferFailed = 1, // followed by the board's status word (ReadMCS)
    kQXEmuMalformed = 2,      // length, header or terminator wrong
    kQXEmuBadResource = 3,    // the board has no such resource
    kQXEmuNoBoard = 12,       // no board with this id
};

// The board's status word in a reply to a packet it refused.
constexpr uint16_t kQXEmuStatusBadResource = 0x000B;
constexpr uint16_t kQXEmuStatusUnknownCommand = 0x000C;
// The CSR bit that says the board is busy.
constexpr uint16_t kQXEmuCsrBusy = 0x20;

// What the emulator does wrong on the next exchanges (QXEmuInjectFault).
enum QXEmuFault : int32_t {
    kQXEmuFaultNone = 0,
    kQXEmuFaultResult = 1,       // the transfer answers value, nothing is done
    kQXEmuFaultStatus = 2,       // reply word 0 := value
    kQXEmuFaultEchoCommand = 3,  // reply word 2 := value
    kQXEmuFaultEchoResource = 4, // low byte of reply word 1 := value
    kQXEmuFaultReceived = 5,     // the received count reported := value (the words written are the reply's)
    kQXEmuFaultClaim = 6,        // high byte of reply word 1 := value (the words claimed)
};

// One logged packet.
struct QXEmuLogRecord {
    uint32_t mBoard;
    int32_t mOp; // 0 SendPacket, 1 SendRead, 2 SendReadLong
    uint32_t mCount;
    int32_t mVerdict; // the outside result given
    uint16_t mWords[36];
};

// Counters (QXEmuCounter).
enum QXEmuCounterKind : int32_t {
    kQXEmuObjects = 0,     // communication objects alive
    kQXEmuInitializes = 1, // Initialize calls
    kQXEmuInfoReads = 2,   // GetHWInfou32 calls
    kQXEmuPerifReads = 3,  // GetHWPerifsu32 calls
    kQXEmuMcsReads = 4,    // ReadMCS calls
    kQXEmuCsrReads = 5,    // ReadCSR calls
};

// A board's GetInfo items as the emulator answers them.
enum QXEmuPerif : uint32_t {
    kQXEmuAxes = 10001,
    kQXEmuAdcChannels = 10002,
    kQXEmuDacChannels = 10003,
    kQXEmuSteppers = 10004,
    kQXEmuAdcRanges = 10008,
    kQXEmuSpaces = 10009,
};

extern "C" {
using QXEmuResetFn = void (*)();
// A board with default counts (4 axes, 3 spaces, 2 ADC and 2 DAC channels,
// 4 steppers, 4 ranges).
using QXEmuAddBoardFn = void (*)(uint32_t board, uint32_t type);
using QXEmuSetPerifFn = void (*)(uint32_t board, uint32_t item, uint32_t value);
using QXEmuSetInitResultFn = void (*)(int32_t result);
using QXEmuInjectFaultFn = void (*)(int32_t fault, int32_t value, int32_t times);
using QXEmuSetMcsFn = void (*)(uint16_t word, int32_t result);
// A canned reply for a command id: the data words after the three fixed
// ones (status 0, echo of command and resource).
using QXEmuSetReplyFn = void (*)(uint32_t board, uint32_t command, const uint16_t* data, uint32_t count);
using QXEmuLogCountFn = uint32_t (*)();
using QXEmuLogGetFn = int32_t (*)(uint32_t index, QXEmuLogRecord* out);
using QXEmuLogClearFn = void (*)();
using QXEmuCounterFn = int32_t (*)(int32_t kind);
// The emulator's own packet length table: L for a command id (variable
// commands: 0).
using QXEmuPacketLengthFn = int32_t (*)(uint32_t command);
// The exchange itself with a prebuilt packet, without a communication
// object (the benchmark's baseline).
using QXEmuExchangeFn = int32_t (*)(uint32_t board, uint16_t* words, uint32_t count, uint16_t* reply, uint32_t capacity,
                                    uint32_t* received);
// Board state.
using QXEmuGetParamFn = int32_t (*)(uint32_t board, uint32_t resource, uint32_t section, uint32_t type,
                                    uint16_t* words);
using QXEmuBusyFn = void (*)(uint32_t board, uint32_t milliseconds);
using QXEmuThrottleFn = int32_t (*)(uint32_t board);
// The status word a move (446) or reference (430) status read of a kind
// answers on a resource, after zeroReads reads that answer 0.
using QXEmuSetMoveStatusFn = void (*)(uint32_t board, uint32_t resource, uint32_t kind, uint16_t value,
                                      uint32_t zeroReads);
// An on-board variable (written by a read whose terminator names it).
using QXEmuGetVariableFn = int32_t (*)(uint32_t board, uint32_t index);
// The voltage on an ADC channel's input (source 0).
using QXEmuSetInputFn = void (*)(uint32_t board, uint32_t channel, double volts);
// The trim at which a channel (resource 0x50 + n or 0x30 + n) is exact, by
// trim index (ADC: range, | 0x8000 for span; DAC: 0 zero, 0x8000 span).
using QXEmuTrueTrimFn = int32_t (*)(uint32_t resource, uint32_t index);
// Calibration storage: an area entry as the board keeps it (trims and
// reference values per channel resource, the rest per board whatever
// resource is given), set as a write of command 419 leaves it and read
// back as stored, the closing 0 of the areas that have one included (-1:
// none); the commit codes received (command 423), oldest first; the trim a
// channel holds (-1: never loaded); the characters per reply of the free
// text (485).
using QXEmuSetAreaFn = void (*)(uint32_t board, uint32_t resource, uint32_t area, uint32_t index, const uint16_t* words,
                                uint32_t count);
using QXEmuGetAreaFn = int32_t (*)(uint32_t board, uint32_t resource, uint32_t area, uint32_t index, uint16_t* words,
                                   uint32_t capacity);
using QXEmuCommitsFn = int32_t (*)(uint32_t board, uint16_t* codes, uint32_t capacity);
using QXEmuGetTrimFn = int32_t (*)(uint32_t board, uint32_t resource, uint32_t index);
using QXEmuSetTextChunkFn = void (*)(uint32_t board, uint32_t characters);
// The virtual clock.
using QXEmuClockFn = uint32_t(__attribute__((stdcall)) *)();
using QXEmuSleepFn = void(__attribute__((stdcall)) *)(uint32_t ms);
using QXEmuLocalTimeFn = void(__attribute__((stdcall)) *)(uint16_t* eightWords);
using QXEmuSetClockFn = void (*)(uint32_t ms);

// The configuration store.
using QXStoreSetIntFn = void (*)(uint32_t board, uint32_t resource, uint32_t attribute, uint32_t value);
using QXStoreSetRealFn = void (*)(uint32_t board, uint32_t resource, uint32_t attribute, double value);
using QXStoreSetResultFn = void (*)(int32_t result);
using QXStoreResetFn = void (*)();
using QXStoreQueriesFn = int32_t (*)();
}
