// The motion-board emulator: a stand-in for the motion board and its
// communication library "KQMtnCom.dll", with the communication class
// CKQMotionLegacyHW as the motion library calls it, boards kept by id, a
// virtual clock, and a control API for tests (motionemu.h). `make build`
// builds it; scripts/whole-system and the tests put it beside kqmcdrv.dll in
// the system folder of their target roots. It is never part of the engine.
//
// What a real board does and where this one differs:
//   - The real class talks to the board over its bus and waits for the
//     reply; here every packet is parsed and answered at once, on the
//     caller's thread.
//   - Packet lengths come from the emulator's own table (kLengthText),
//     written apart from the library's, so each checks the other.
//   - The real board's analog front end is modelled by a line per channel
//     (AdcReading, DacVolts): each trim moves its channel's gain or offset
//     away from exact by its distance from the channel's true trim
//     (TrueTrim), so a calibration that finds the true trims reads and puts
//     out exactly, and tests know which trims it must find.
//   - Time is virtual: timeGetTime reads the clock, Sleep advances it.
//   - Faults come only when a test asks for them (QXEmuInjectFault).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "motionemu.h"

#define FX extern "C" __attribute__((visibility("default")))
#define QX_EMU_STDCALL __attribute__((stdcall))

namespace {

// ---- Packet lengths ---------------------------------------------------------

// "L:ids" groups; "a-b" is a run of ids; L 0 marks variable-length
// commands. Ids not listed have length 4.
constexpr const char* kLengthText =
    "3:2,7,10,13,18,40,41,44,46,48,56,57,60,64,66,110,258,261-264,283,291,310,319,320,326-332,339-343,"
    "361-364,367,374,377,392,394,395,403,405,408,411,441,448,480,484,485,497,504,509,510;"
    "5:39,43,45,50,58,59,63,68,73,86,281,284,288,289,304,306,334,351,359,382,384,385,391,393,397,402,410,"
    "414,420,421,426,430,431,433,436,437,440,442,443,473,499,506,508;"
    "6:31,280,285,292,303,335,336,345,379,406,412,416,438,471,472,475,495,512,513;"
    "7:29,42,62,103,371-373,376,390,450,451,457,464,467;"
    "8:307,380,388,428,445,496,507;"
    "9:305,378,432,444;"
    "11:32,104,375,458;"
    "12:489;"
    "13:290;"
    "14:407;"
    "19:366,465;"
    "27:101;"
    "0:409,419,422,446,447,449,453,455,456,459-463,466,468-470,474,476-479,482,483,486,501,502,505";

struct LengthTable {
    uint8_t mLength[65536];
    LengthTable() {
        std::memset(mLength, 4, sizeof mLength);
        const char* p = kLengthText;
        while (*p) {
            unsigned length = 0;
            while (*p >= '0' && *p <= '9')
                length = length * 10 + unsigned(*p++ - '0');
            ++p; // ':'
            while (*p && *p != ';') {
                unsigned first = 0, last;
                while (*p >= '0' && *p <= '9')
                    first = first * 10 + unsigned(*p++ - '0');
                last = first;
                if (*p == '-') {
                    ++p;
                    last = 0;
                    while (*p >= '0' && *p <= '9')
                        last = last * 10 + unsigned(*p++ - '0');
                }
                for (unsigned id = first; id <= last; id++)
                    mLength[id] = uint8_t(length);
                if (*p == ',') ++p;
            }
            if (*p == ';') ++p;
        }
    }
};

// Static storage, not the heap: a test loads and unloads this library many
// times in one process, and each unload runs the destructor.
const LengthTable& Lengths() {
    static LengthTable table;
    return table;
}

// ---- Boards -------------------------------------------------------------------

struct Board {
    uint32_t mType = 0;
    std::map<uint32_t, uint32_t> mPerifs;
    std::map<uint32_t, std::vector<uint16_t>> mParams;  // resource << 16 | section << 8 | type
    std::map<uint32_t, std::vector<uint16_t>> mReplies; // canned, by command
    uint16_t mVariables[256] = {};
    // Calibration storage (AreaKey) -> words.
    std::map<uint64_t, std::vector<uint16_t>> mAreas;
    uint16_t mRecordSelect = 0;
    std::vector<uint16_t> mCommits;
    std::vector<uint16_t> mText;
    bool mTextContinues = false;
    size_t mTextRead = 0;
    size_t mTextChunk = 30;
    double mTemperature = 31.5;
    uint32_t mBusyUntil = 0;
    uint32_t mThrottle = 1;
    // Analog model.
    std::map<uint32_t, uint16_t> mTrims; // channel resource << 16 | trim index
    uint16_t mSource = 0;
    uint16_t mRange[16] = {};
    int16_t mDac[16] = {};
    double mInput[16] = {};
    // Move and reference status words by resource << 16 | kind: the value,
    // answered once the reads before it have answered 0.
    struct Status {
        uint16_t mValue = 0;
        uint32_t mZeroReads = 0;
    };
    std::map<uint32_t, Status> mMoveStatus;
    std::map<uint32_t, std::vector<uint16_t>> mSpaceAxes; // by space resource
    // Axis model, by axis resource: the target position loaded, and the
    // position, which a start moves to the target at once.
    std::map<uint32_t, double> mTarget;
    std::map<uint32_t, double> mPosition;
};

struct Fault {
    int32_t mKind = kQXEmuFaultNone;
    int32_t mValue = 0;
    int32_t mTimes = 0;
};

struct Emulator {
    std::map<uint32_t, Board> mBoards;
    std::vector<QXEmuLogRecord> mLog;
    Fault mFault;
    int32_t mInitResult = 0;
    uint16_t mMcsWord = 0;
    int32_t mMcsResult = 0;
    int32_t mCounters[6] = {};
    uint32_t mClock = 0;
};

void AddBoard(Emulator& e, uint32_t board, uint32_t type);

// The boards a program that cannot call the control API (the engine itself)
// has from the start: "id:type[,id:type...]" in QX_EMU_BOARDS.
void AddBoardsFromEnvironment(Emulator& e) {
    const char* p = std::getenv("QX_EMU_BOARDS");
    while (p && *p) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(p, &end, 10);
        if (end == p || *end != ':') return;
        p = end + 1;
        const unsigned long type = std::strtoul(p, &end, 10);
        if (end == p || (*end != ',' && *end != '\0')) return;
        AddBoard(e, uint32_t(id), uint32_t(type));
        p = *end == ',' ? end + 1 : end;
    }
}

// A program that cannot call the control API tells where its axes went:
// with QX_EMU_MOVES naming a file, each start appends "axis N at P" (the
// position after it) as a line.
void NoteArrival(uint32_t axis, double position) {
    const char* path = std::getenv("QX_EMU_MOVES");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "axis %u at %.17g\n", unsigned(axis), position);
        std::fclose(f);
    }
}

// Static storage, as the length table: freed when the library is unloaded.
Emulator& Emu() {
    static Emulator emu;
    static bool boarded = (AddBoardsFromEnvironment(emu), true);
    (void)boarded;
    return emu;
}

constexpr size_t kMaxLog = 100000;
constexpr double kReferenceVolts = 5.0;
// A DAC word per volt of output.
constexpr double kDacWordsPerVolt = 3276.8;
// ADC counts per volt by range: 0 to 5 V, +-5 V, 0 to 10 V, +-10 V. The
// unipolar ranges (0 and 2) read nothing below 0.
constexpr double kAdcCountsPerVolt[4] = {13107.0, 6553.6, 6553.5, 3276.8};

// The trims at which a channel reads (or puts out) exactly: they differ by
// channel, so that a calibration must find each one. ADC trims have 10
// bits, DAC trims 8.
uint16_t TrueTrim(uint32_t resource, uint32_t index) {
    uint32_t n = resource & 15;
    bool span = (index & 0x8000) != 0;
    if ((resource & 0xF0) == 0x50) return uint16_t(span ? 600 + 20 * n + 5 * (index & 3) : 500 + 5 * n);
    return uint16_t(span ? 140 - n : 100 + n);
}

Board* FindBoard(uint32_t id) {
    auto it = Emu().mBoards.find(id);
    return it == Emu().mBoards.end() ? nullptr : &it->second;
}

uint32_t Perif(const Board& b, uint32_t item) {
    auto it = b.mPerifs.find(item);
    return it == b.mPerifs.end() ? 0 : it->second;
}

// True when the board has the resource a packet is addressed to.
bool HasResource(const Board& b, uint32_t resource) {
    uint32_t kind = resource & 0xF0, n = resource & 0x0F;
    // 0: the board; 0x50: its ADCs as a whole.
    if (resource == 0 || resource == 0x50) return true;
    uint32_t limit;
    switch (kind) {
    case 0x00:
    case 0x20:
        limit = Perif(b, kQXEmuAxes);
        break;
    case 0x10:
        limit = Perif(b, kQXEmuSpaces);
        break;
    case 0x30:
        limit = Perif(b, kQXEmuDacChannels);
        break;
    case 0x40:
        limit = Perif(b, kQXEmuSteppers);
        break;
    case 0x50:
        limit = Perif(b, kQXEmuAdcChannels);
        break;
    default:
        return false;
    }
    return n >= 1 && n <= limit;
}

bool Busy(const Board& b) {
    return int32_t(b.mBusyUntil - Emu().mClock) > 0;
}

// Words per value of a parameter type in commands 432 and 433.
uint32_t ParamWords(uint32_t type) {
    switch (type) {
    case 5:
    case 6:
    case 7:
    case 9:
    case 11:
        return 2;
    default:
        return 1;
    }
}

uint16_t Trim(const Board& b, uint32_t resource, uint32_t index) {
    auto it = b.mTrims.find(resource << 16 | index);
    return it == b.mTrims.end() ? TrueTrim(resource, index) : it->second;
}

// What DAC channel n puts out, in volts: the span trim scales it down as it
// grows, the zero trim shifts it down.
double DacVolts(const Board& b, uint32_t n) {
    uint32_t res = 0x30 | n;
    double gain = 1.0 - (double(Trim(b, res, 0x8000)) - TrueTrim(res, 0x8000)) / 1024.0;
    double offset = -(double(Trim(b, res, 0)) - TrueTrim(res, 0)) * 0.002;
    return b.mDac[n & 15] / kDacWordsPerVolt * gain + offset;
}

// One reading of ADC channel n in counts: the span trim scales it up as it
// grows, the zero trim shifts it up.
int32_t AdcReading(const Board& b, uint32_t n) {
    double volts;
    switch (b.mSource) {
    case 1: // the DAC of the same number, looped back
        volts = DacVolts(b, n);
        break;
    case 2: // ground
        volts = 0.0;
        break;
    case 3: // the on-board reference
        volts = kReferenceVolts;
        break;
    default:
        volts = b.mInput[n & 15];
        break;
    }
    uint32_t res = 0x50 | n;
    uint16_t range = b.mRange[n & 15] & 3;
    double gain = 1.0 + (double(Trim(b, res, range | 0x8000)) - TrueTrim(res, range | 0x8000)) / 2048.0;
    double counts =
        volts * kAdcCountsPerVolt[range] * gain + 4.0 * (double(Trim(b, res, range)) - TrueTrim(res, range));
    if ((range & 1) == 0 && counts < 0) counts = 0;
    return int32_t(counts);
}

// Trims (type 0x01) and reference values (0x80) belong to the channel the
// area commands address; the record's password, date and temperature to
// the board, whatever resource addressed them.
uint64_t AreaKey(uint32_t resource, uint32_t area, uint32_t index) {
    uint32_t type = area & 0x3FFF;
    uint64_t owner = type == 0x01 || type == 0x80 ? resource & 0xFF : 0;
    return owner << 32 | (area & 0xFFFF) << 16 | (index & 0xFFFF);
}

// Areas whose entries the board closes with a word 0 (all but dates and
// reference values).
bool AreaClosed(uint32_t area) {
    return (area & 0x3FFF) != 0x10 && (area & 0x3FFF) != 0x80;
}

struct Reply {
    uint16_t mStatus = 0;
    std::vector<uint16_t> mData;
};

void Push32(Reply& r, uint32_t v) {
    r.mData.push_back(uint16_t(v >> 16));
    r.mData.push_back(uint16_t(v));
}

void PushDouble(Reply& r, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int shift = 48; shift >= 0; shift -= 16)
        r.mData.push_back(uint16_t(bits >> shift));
}

double WordsDouble(const uint16_t* words) {
    uint64_t bits = 0;
    for (int i = 0; i < 4; i++)
        bits = bits << 16 | words[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// What the board does with a well-formed packet: data is words 2 .. n-2.
Reply Execute(Board& b, uint32_t resource, uint32_t command, const uint16_t* data, uint32_t n, uint8_t variable) {
    Reply r;
    auto canned = b.mReplies.find(command);
    if (canned != b.mReplies.end()) {
        r.mData = canned->second;
        return r;
    }
    auto word = [&](uint32_t i) -> uint16_t { return i < n ? data[i] : 0; };
    switch (command) {
    case 258: // begin a calibration run: busy for a while
        b.mBusyUntil = Emu().mClock + 1500;
        break;
    case 418:
        b.mRecordSelect = word(0);
        break;
    case 419: { // write an area entry
        uint64_t key = AreaKey(resource, word(0), word(1));
        std::vector<uint16_t> v(data + (n > 2 ? 2 : n), data + n);
        // An empty temperature entry (its closing 0 alone) records the
        // board's temperature now.
        if ((word(0) & 0x3FFF) == 0x40 && v.size() <= 1) {
            Reply t;
            PushDouble(t, b.mTemperature);
            v = t.mData;
            v.push_back(0);
        }
        b.mAreas[key] = v;
        break;
    }
    case 420: { // read an area entry: count, then the words
        auto it = b.mAreas.find(AreaKey(resource, word(0), word(1)));
        std::vector<uint16_t> v = it == b.mAreas.end() ? std::vector<uint16_t>() : it->second;
        // Entries written with a closing 0 (all but dates and reference
        // values) are read without it.
        if (AreaClosed(word(0)) && !v.empty()) v.pop_back();
        if (v.size() > 30) v.resize(30);
        r.mData.push_back(uint16_t(v.size()));
        r.mData.insert(r.mData.end(), v.begin(), v.end());
        break;
    }
    case 421: // load a trim into a channel
        b.mTrims[resource << 16 | word(0)] = word(1);
        break;
    case 423: // commit
        b.mCommits.push_back(word(0));
        break;
    case 432: { // write a board parameter: type, section, value
        uint32_t type = word(0), section = word(1);
        std::vector<uint16_t> v;
        for (uint32_t i = 0; i < ParamWords(type); i++)
            v.push_back(word(2 + i));
        b.mParams[resource << 16 | section << 8 | (type & 0xFF)] = v;
        break;
    }
    case 433: { // read one back
        uint32_t type = word(0), section = word(1);
        auto it = b.mParams.find(resource << 16 | section << 8 | (type & 0xFF));
        std::vector<uint16_t> v = it == b.mParams.end() ? std::vector<uint16_t>(ParamWords(type), 0) : it->second;
        r.mData = v;
        break;
    }
    case 401:
        if ((resource & 0xF0) == 0x50) b.mRange[resource & 15] = word(0);
        break;
    case 487:
        b.mSource = word(0);
        break;
    case 61:
        if ((resource & 0xF0) == 0x30) b.mDac[resource & 15] = int16_t(word(0));
        break;
    case 480: { // read the selected ADC
        int32_t v = AdcReading(b, resource & 15);
        if (variable != 0xFF)
            b.mVariables[variable] = uint16_t(v);
        else
            Push32(r, uint32_t(v));
        break;
    }
    case 484:
        PushDouble(r, b.mTemperature);
        break;
    case 467: // load an axis's target position
        if (n >= 4) b.mTarget[resource] = WordsDouble(data);
        break;
    case 471: { // start: the axis arrives at its target
        auto it = b.mTarget.find(resource);
        if (it != b.mTarget.end()) b.mPosition[resource] = it->second;
        NoteArrival(resource, b.mPosition[resource]);
        break;
    }
    case 453: // the axis's position
        if (variable == 0xFF) PushDouble(r, b.mPosition[resource]);
        break;
    case 430:   // reference status
    case 446: { // move status of a kind
        auto it = b.mMoveStatus.find(resource << 16 | word(0));
        uint16_t v = 0;
        if (it != b.mMoveStatus.end()) {
            if (it->second.mZeroReads > 0)
                it->second.mZeroReads--;
            else
                v = it->second.mValue;
        }
        r.mData.push_back(v);
        break;
    }
    case 447: // the axes of a coordinate space
        b.mSpaceAxes[resource] = std::vector<uint16_t>(data, data + n);
        break;
    case 448: {
        const std::vector<uint16_t>& axes = b.mSpaceAxes[resource];
        r.mData.push_back(uint16_t(axes.size()));
        r.mData.insert(r.mData.end(), axes.begin(), axes.end());
        break;
    }
    case 485: { // the free text, up to mTextChunk characters per reply
        size_t left = b.mText.size() - b.mTextRead;
        size_t take = left > b.mTextChunk ? b.mTextChunk : left;
        r.mData.push_back(uint16_t(take | (left > take ? 0x100 : 0)));
        for (size_t i = 0; i < take; i++)
            r.mData.push_back(b.mText[b.mTextRead + i]);
        b.mTextRead = left > take ? b.mTextRead + take : 0;
        break;
    }
    case 486: { // free text in chunks: count word (bit 0x100: more follow), characters
        uint16_t head = word(0);
        if (!b.mTextContinues) b.mText.clear();
        uint32_t count = head & 0xFF;
        for (uint32_t i = 0; i < count && 1 + i < n; i++)
            b.mText.push_back(data[1 + i]);
        b.mTextContinues = (head & 0x100) != 0;
        b.mTextRead = 0;
        break;
    }
    default:
        break;
    }
    return r;
}

// Parses, checks, logs and answers one packet. reply null: no answer wanted.
int32_t Exchange(int32_t op, uint32_t boardId, uint16_t* words, uint32_t count, uint16_t* reply, uint32_t capacity,
                 uint32_t* received) {
    Emulator& e = Emu();
    QXEmuLogRecord rec{};
    rec.mBoard = boardId;
    rec.mOp = op;
    rec.mCount = count;
    if (words) std::memcpy(rec.mWords, words, (count < 36 ? count : 36) * sizeof(uint16_t));
    auto finish = [&](int32_t verdict) {
        rec.mVerdict = verdict;
        if (e.mLog.size() < kMaxLog) e.mLog.push_back(rec);
        return verdict;
    };
    if (received) *received = 0;
    Fault fault = e.mFault;
    if (fault.mTimes > 0 && --e.mFault.mTimes == 0) e.mFault = Fault{};
    if (fault.mTimes > 0 && fault.mKind == kQXEmuFaultResult) return finish(fault.mValue);

    Board* b = FindBoard(boardId);
    if (!b) return finish(kQXEmuNoBoard);
    if (!words || count < 3 || count > 36) return finish(kQXEmuMalformed);
    uint32_t resource = words[0] & 0xFF, command = words[1];
    uint32_t length = Lengths().mLength[command];
    bool lengthOk = length == 0 ? true : count == length;
    if ((words[0] >> 8) != count || (words[count - 1] & 0xFF) != 0x0A || !lengthOk) return finish(kQXEmuMalformed);
    uint8_t variable = uint8_t(words[count - 1] >> 8);

    Reply r;
    if (!HasResource(*b, resource)) {
        if (!reply) return finish(kQXEmuBadResource);
        r.mStatus = kQXEmuStatusBadResource;
    } else {
        r = Execute(*b, resource, command, words + 2, count - 3, variable);
    }
    if (!reply) return finish(kQXEmuOk);

    // The reply: status, (n << 8) | resource, command, data.
    std::vector<uint16_t> out;
    out.push_back(r.mStatus);
    out.push_back(uint16_t(((r.mData.size() + 2) & 0xFF) << 8 | resource));
    out.push_back(uint16_t(command));
    out.insert(out.end(), r.mData.begin(), r.mData.end());
    if (fault.mTimes > 0) {
        switch (fault.mKind) {
        case kQXEmuFaultStatus:
            out[0] = uint16_t(fault.mValue);
            break;
        case kQXEmuFaultEchoCommand:
            out[2] = uint16_t(fault.mValue);
            break;
        case kQXEmuFaultEchoResource:
            out[1] = uint16_t((out[1] & 0xFF00) | (fault.mValue & 0xFF));
            break;
        case kQXEmuFaultClaim:
            out[1] = uint16_t((fault.mValue & 0xFF) << 8 | (out[1] & 0xFF));
            break;
        default:
            break;
        }
    }
    uint32_t n = uint32_t(out.size()) < capacity ? uint32_t(out.size()) : capacity;
    std::memcpy(reply, out.data(), n * sizeof(uint16_t));
    uint32_t got = n;
    if (fault.mTimes > 0 && fault.mKind == kQXEmuFaultReceived) got = uint32_t(fault.mValue);
    if (received) *received = got;
    return finish(kQXEmuOk);
}

constexpr uint32_t kHWMagic = 0x51584857; // "QXHW"

} // namespace

// ---- The communication class ---------------------------------------------------

class __attribute__((visibility("default"))) CKQMotionLegacyHW {
public:
    CKQMotionLegacyHW();
    ~CKQMotionLegacyHW();
    int32_t Initialize();
    int32_t GetHWInfou32(uint32_t board, uint32_t item, uint32_t* value);
    int32_t GetHWPerifsu32(uint32_t board, uint32_t item, uint32_t* value);
    int32_t SendPacket(uint32_t board, uint16_t* words, uint8_t count);
    int32_t SendRead(uint32_t board, uint16_t* words, uint32_t count, uint16_t* reply, uint32_t capacity,
                     uint32_t* received);
    int32_t SendReadLong(uint32_t board, uint16_t* words, uint32_t count, uint16_t* reply, uint32_t capacity,
                         uint32_t* received);
    int32_t SetHostThrottle(uint32_t board, uint32_t value);
    int32_t ReadCSR(uint32_t board, uint16_t* status);
    int32_t ReadMCS(uint32_t board, uint16_t* status);

private:
    uint32_t mMagic;
    uint32_t mInitialized;
    uint8_t mReserved[56];
};
static_assert(sizeof(CKQMotionLegacyHW) == 64, "the size the motion library reserves");

CKQMotionLegacyHW::CKQMotionLegacyHW() : mMagic(kHWMagic), mInitialized(0), mReserved{} {
    Emu().mCounters[kQXEmuObjects]++;
}

CKQMotionLegacyHW::~CKQMotionLegacyHW() {
    mMagic = 0;
    Emu().mCounters[kQXEmuObjects]--;
}

int32_t CKQMotionLegacyHW::Initialize() {
    Emu().mCounters[kQXEmuInitializes]++;
    if (Emu().mInitResult == 0) mInitialized = 1;
    return Emu().mInitResult;
}

int32_t CKQMotionLegacyHW::GetHWInfou32(uint32_t board, uint32_t item, uint32_t* value) {
    Emu().mCounters[kQXEmuInfoReads]++;
    Board* b = FindBoard(board);
    if (!b) return kQXEmuNoBoard;
    if (item == 1 && value) *value = b->mType;
    return kQXEmuOk;
}

int32_t CKQMotionLegacyHW::GetHWPerifsu32(uint32_t board, uint32_t item, uint32_t* value) {
    Emu().mCounters[kQXEmuPerifReads]++;
    Board* b = FindBoard(board);
    if (!b) return kQXEmuNoBoard;
    if (value) *value = Perif(*b, item);
    return kQXEmuOk;
}

int32_t CKQMotionLegacyHW::SendPacket(uint32_t board, uint16_t* words, uint8_t count) {
    return Exchange(0, board, words, count, nullptr, 0, nullptr);
}

int32_t CKQMotionLegacyHW::SendRead(uint32_t board, uint16_t* words, uint32_t count, uint16_t* reply, uint32_t capacity,
                                    uint32_t* received) {
    return Exchange(1, board, words, count, reply, capacity, received);
}

int32_t CKQMotionLegacyHW::SendReadLong(uint32_t board, uint16_t* words, uint32_t count, uint16_t* reply,
                                        uint32_t capacity, uint32_t* received) {
    return Exchange(2, board, words, count, reply, capacity, received);
}

int32_t CKQMotionLegacyHW::SetHostThrottle(uint32_t board, uint32_t value) {
    Board* b = FindBoard(board);
    if (!b) return kQXEmuNoBoard;
    b->mThrottle = value;
    return kQXEmuOk;
}

int32_t CKQMotionLegacyHW::ReadCSR(uint32_t board, uint16_t* status) {
    Emu().mCounters[kQXEmuCsrReads]++;
    Board* b = FindBoard(board);
    if (!b) return kQXEmuNoBoard;
    *status = Busy(*b) ? kQXEmuCsrBusy : 0;
    return kQXEmuOk;
}

int32_t CKQMotionLegacyHW::ReadMCS(uint32_t, uint16_t* status) {
    Emu().mCounters[kQXEmuMcsReads]++;
    *status = Emu().mMcsWord;
    return Emu().mMcsResult;
}

// ---- The virtual clock -----------------------------------------------------------

FX uint32_t QX_EMU_STDCALL timeGetTime() {
    return Emu().mClock;
}

FX void QX_EMU_STDCALL QXEmuSleep(uint32_t ms) {
    Emu().mClock += ms;
}

// Year, month, day of week, day, hour, minute, second, milliseconds: 2026-03-14
// 09:26:00 plus the clock.
FX void QX_EMU_STDCALL QXEmuGetLocalTime(uint16_t* t) {
    uint32_t ms = Emu().mClock;
    uint32_t seconds = 26 * 60 + ms / 1000;
    const uint16_t words[8] = {2026,
                               3,
                               6,
                               14,
                               uint16_t(9 + seconds / 3600 % 24),
                               uint16_t(seconds / 60 % 60),
                               uint16_t(seconds % 60),
                               uint16_t(ms % 1000)};
    std::memcpy(t, words, sizeof words);
}

FX void QXEmuSetClock(uint32_t ms) {
    Emu().mClock = ms;
}

// ---- Control ---------------------------------------------------------------------

FX void QXEmuReset() {
    Emulator& e = Emu();
    int32_t objects = e.mCounters[kQXEmuObjects];
    e = Emulator{};
    e.mCounters[kQXEmuObjects] = objects;
}

namespace {
void AddBoard(Emulator& e, uint32_t board, uint32_t type) {
    Board b;
    b.mType = type;
    b.mPerifs = {{kQXEmuAxes, 4}, {kQXEmuAdcChannels, 2}, {kQXEmuDacChannels, 2}, {kQXEmuSteppers, 4}, {10006, 6},
                 {10007, 7},      {kQXEmuAdcRanges, 4},   {kQXEmuSpaces, 3},      {10010, 10},         {10011, 11}};
    e.mBoards[board] = b;
}
} // namespace

FX void QXEmuAddBoard(uint32_t board, uint32_t type) {
    AddBoard(Emu(), board, type);
}

FX void QXEmuSetPerif(uint32_t board, uint32_t item, uint32_t value) {
    if (Board* b = FindBoard(board)) b->mPerifs[item] = value;
}

FX void QXEmuSetInitResult(int32_t result) {
    Emu().mInitResult = result;
}

FX void QXEmuInjectFault(int32_t fault, int32_t value, int32_t times) {
    Emu().mFault = Fault{fault, value, times};
}

FX void QXEmuSetMcs(uint16_t word, int32_t result) {
    Emu().mMcsWord = word;
    Emu().mMcsResult = result;
}

FX void QXEmuSetReply(uint32_t board, uint32_t command, const uint16_t* data, uint32_t count) {
    if (Board* b = FindBoard(board)) b->mReplies[command] = std::vector<uint16_t>(data, data + count);
}

FX uint32_t QXEmuLogCount() {
    return uint32_t(Emu().mLog.size());
}

FX int32_t QXEmuLogGet(uint32_t index, QXEmuLogRecord* out) {
    if (index >= Emu().mLog.size() || !out) return -1;
    *out = Emu().mLog[index];
    return 0;
}

FX void QXEmuLogClear() {
    Emu().mLog.clear();
}

FX int32_t QXEmuCounter(int32_t kind) {
    return kind >= 0 && kind < 6 ? Emu().mCounters[kind] : -1;
}

FX int32_t QXEmuPacketLength(uint32_t command) {
    return command <= 0xFFFF ? Lengths().mLength[command] : -1;
}

FX int32_t QXEmuExchange(uint32_t board, uint16_t* words, uint32_t count, uint16_t* reply, uint32_t capacity,
                         uint32_t* received) {
    return Exchange(1, board, words, count, reply, capacity, received);
}

FX int32_t QXEmuGetParam(uint32_t board, uint32_t resource, uint32_t section, uint32_t type, uint16_t* words) {
    Board* b = FindBoard(board);
    if (!b) return -1;
    auto it = b->mParams.find(resource << 16 | section << 8 | (type & 0xFF));
    if (it == b->mParams.end()) return 0;
    std::memcpy(words, it->second.data(), it->second.size() * sizeof(uint16_t));
    return int32_t(it->second.size());
}

FX void QXEmuSetBusy(uint32_t board, uint32_t milliseconds) {
    if (Board* b = FindBoard(board)) b->mBusyUntil = Emu().mClock + milliseconds;
}

FX void QXEmuSetMoveStatus(uint32_t board, uint32_t resource, uint32_t kind, uint16_t value, uint32_t zeroReads) {
    if (Board* b = FindBoard(board)) b->mMoveStatus[resource << 16 | kind] = Board::Status{value, zeroReads};
}

FX int32_t QXEmuGetVariable(uint32_t board, uint32_t index) {
    Board* b = FindBoard(board);
    return b && index < 256 ? b->mVariables[index] : -1;
}

FX void QXEmuSetInput(uint32_t board, uint32_t channel, double volts) {
    if (Board* b = FindBoard(board)) b->mInput[channel & 15] = volts;
}

FX int32_t QXEmuTrueTrim(uint32_t resource, uint32_t index) {
    return TrueTrim(resource, index);
}

FX int32_t QXEmuThrottle(uint32_t board) {
    Board* b = FindBoard(board);
    return b ? int32_t(b->mThrottle) : -1;
}

FX void QXEmuSetArea(uint32_t board, uint32_t resource, uint32_t area, uint32_t index, const uint16_t* words,
                     uint32_t count) {
    Board* b = FindBoard(board);
    if (!b) return;
    std::vector<uint16_t> v(words, words + count);
    if (AreaClosed(area)) v.push_back(0);
    b->mAreas[AreaKey(resource, area, index)] = v;
}

FX int32_t QXEmuGetArea(uint32_t board, uint32_t resource, uint32_t area, uint32_t index, uint16_t* words,
                        uint32_t capacity) {
    Board* b = FindBoard(board);
    if (!b) return -1;
    auto it = b->mAreas.find(AreaKey(resource, area, index));
    if (it == b->mAreas.end()) return -1;
    for (uint32_t i = 0; i < it->second.size() && i < capacity; i++)
        words[i] = it->second[i];
    return int32_t(it->second.size());
}

FX int32_t QXEmuCommits(uint32_t board, uint16_t* codes, uint32_t capacity) {
    Board* b = FindBoard(board);
    if (!b) return -1;
    for (uint32_t i = 0; i < b->mCommits.size() && i < capacity; i++)
        codes[i] = b->mCommits[i];
    return int32_t(b->mCommits.size());
}

FX int32_t QXEmuGetTrim(uint32_t board, uint32_t resource, uint32_t index) {
    Board* b = FindBoard(board);
    if (!b) return -1;
    auto it = b->mTrims.find(resource << 16 | index);
    return it == b->mTrims.end() ? -1 : it->second;
}

FX void QXEmuSetTextChunk(uint32_t board, uint32_t characters) {
    if (Board* b = FindBoard(board)) b->mTextChunk = characters == 0 ? 1 : characters;
}
