// A fake VISA library ("VISA32.DLL") over the instrument model
// (instrmodel.cpp, "qxinstr.dll"): a session on "GPIB<b>::<pad>::INSTR"
// reaches the same instrument as a GPIB device descriptor of the fake GPIB
// driver. Never loaded by make run.
//
// Resources: every instrument of the model as "GPIB<b>::<pad>::INSTR"; a
// register-based resource "PXI0::3::INSTR" with a 256-byte register window
// that viMapAddress maps (the window may be dereferenced unless a switch says
// otherwise); a USB resource "USB0::0x1234::0x5678::QX01::RAW" whose control
// transfers echo the last data sent, and whose interrupt-data events carry
// four bytes. Find mode 1 lists only the GPIB resources, mode 2 all of them.
// Every entry is stdcall and takes 32-bit slots, as the engine calls it.
//
// Sessions answer the attributes the engine reads: the time-out, the
// interface type and number, the window access, the resource name (a string
// attribute of the fake's own, 0xBFFF7F01), the resource-list change
// indication and find mode of the resource manager, and, on completion
// events, the job's status and count. Asynchronous reads and writes move
// their bytes at once and queue their completion event (when enabled with
// the queue mechanism) after a set number of waits, or once the engine's
// millisecond tick (the test clock) has passed a set delay. Locks are
// exclusive, or shared under an access key (one made up when none is asked
// for).
//
// Built in a variant (QX_VISA_NO_FINDNEXT) that lacks viFindNext and the
// asynchronous reads and writes. Files named to viReadToFile and
// viWriteFromFile ("X:\dir\name") are opened under the host folder
// QxVisaFake_SetFileRoot names ("<root>/X/dir/name"). Switches:
// "longStrings" (descriptions and access keys that long, beyond the 256
// bytes a caller gives), "countExtra" (added to every count reported), "noDirect" (the
// register window may not be dereferenced), "asyncWaits", "asyncMs". A test
// can hold the next asynchronous read or write, or event wait, inside the
// library (QxVisaFake_HoldAsync), and the next enable or disable of events
// (QxVisaFake_HoldEventChange). The control API (QxVisaFake_*) is plain C.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fakehold.h"
#include "instrmodel.h"
#include "qxapi/timemgr.h"
#include "qxexport.h"
#include "qxtypes.h"

#define FX QX_EXTERN_C
#define FXS QX_EXTERN_C int32 QX_STDCALL
#define FXV QX_EXTERN_C void QX_STDCALL

namespace {

// Status values.
constexpr int32 kOk = 0, kEventEnabled = 0x3FFF0002, kMaxCount = 0x3FFF0006;
constexpr int32 kErrInvObject = int32(0xBFFF000E), kErrLocked = int32(0xBFFF000F), kErrExpr = int32(0xBFFF0010),
                kErrNotFound = int32(0xBFFF0011), kErrTimeout = int32(0xBFFF0015), kErrAttr = int32(0xBFFF001D),
                kErrAttrState = int32(0xBFFF001E), kErrEvent = int32(0xBFFF0026), kErrAbort = int32(0xBFFF0030),
                kErrMech = int32(0xBFFF0027), kErrIO = int32(0xBFFF003E), kErrSpace = int32(0xBFFF004E),
                kErrOffset = int32(0xBFFF0051), kErrNotMapped = int32(0xBFFF0057), kErrNotLocked = int32(0xBFFF009C),
                kErrNSup = int32(0xBFFF0067), kErrJob = int32(0xBFFF0034);
// Attributes.
constexpr uInt32 kAttrTimeout = 0x3FFF001A, kAttrWinAccess = 0x3FFF00C3, kAttrGpibVxiNum = 0x3FFF0101,
                 kAttrIntfType = 0x3FFF0171, kAttrIntfNum = 0x3FFF0176, kAttrListChanged = 0x3FFF018F,
                 kAttrFindMode = 0x3FFF0190, kAttrJobStatus = 0x3FFF4025, kAttrRetCount = 0x3FFF4026,
                 kAttrEventType = 0x3FFF4010, kAttrJobId = 0x3FFF4006, kAttrUsbIntSize = 0x3FFF41B0,
                 kAttrUsbIntData = 0xBFFF41B1;
// A string attribute of the fake's own: the session's resource name.
constexpr uInt32 kAttrQxName = 0xBFFF7F01;
// Events.
constexpr uInt32 kEvIoCompletion = 0x3FFF2009, kEvServiceReq = 0x3FFF200B, kEvUsbIntr = 0x3FFF2037,
                 kEvAllEnabled = 0x3FFF7FFF;
// Interface types.
constexpr uInt16 kIntfGpib = 1, kIntfPxi = 5, kIntfUsb = 7;

constexpr int32 kWindowSize = 256;
constexpr int32 kDescRoom = 256; // what callers give for a description

enum class Kind { Free, Manager, Instr, FindList, Event };

struct Resource {
    std::string name;
    uInt16 intf = 0;
    int32 board = 0, pad = 0; // GPIB
};

struct Event {
    uInt32 type = 0;
    int32 status = 0;
    uInt32 count = 0;
    uInt32 job = 0;
};

struct Job {
    uInt32 id = 0;
    int32 status = 0;
    uInt32 count = 0;
    int32 waitsLeft = 0;
    uInt32 dueTick = 0;
    bool useTick = false;
};

struct Session {
    Kind kind = Kind::Free;
    Resource res;
    uInt32 timeout = 2000;
    uInt16 findMode = 2;
    std::vector<std::string> found; // a find list's remaining descriptions
    std::vector<uInt32> enabled;    // event types enabled (queue mechanism)
    std::vector<Event> queue;
    std::vector<Job> jobs;
    Event event;         // an event object's contents
    bool mapped = false; // the register window
};

struct LockState {
    uInt32 exclusive = 0; // the owning session
    std::string sharedKey;
    std::vector<uInt32> sharers;
};

struct Fake {
    std::mutex lock;
    std::vector<Session> sessions = std::vector<Session>(256); // 0 unused
    std::vector<std::pair<std::string, LockState>> locks;
    uInt8 window[kWindowSize] = {};
    std::vector<uInt8> usbLast;
    uInt16 listChanged = 1;
    uInt32 nextJob = 1;
    int32 nextKey = 1;
    int32 longStrings = 0, countExtra = 0, asyncWaits = 1, asyncMs = 0;
    int32 defaultRMStatus = 0; // answered by viOpenDefaultRM with the session (a warning) or alone
    bool noDirect = false;
    std::string fileRoot; // host folder of the drives' folders
};

Fake& F() {
    static Fake sFake;
    return sFake;
}

using Lock = std::lock_guard<std::mutex>;

// Holds an asynchronous read or write after it started its job, or an
// event wait after it looked for its event.
FakeHold& AsyncHold() {
    static FakeHold sHold;
    return sHold;
}

// Holds an enable or disable of events after it changed them.
FakeHold& EventChangeHold() {
    static FakeHold sHold;
    return sHold;
}

const char kPxi[] = "PXI0::3::INSTR";
const char kUsb[] = "USB0::0x1234::0x5678::QX01::RAW";

std::vector<Resource> AllResources() {
    std::vector<Resource> all;
    for (int32 b = 0; b < QxInstr_Boards(); ++b) {
        for (int32 pad = 0; pad <= 30; ++pad) {
            if (!QxInstr_Exists(b, pad)) continue;
            char name[32];
            std::snprintf(name, sizeof name, "GPIB%d::%d::INSTR", int(b), int(pad));
            all.push_back(Resource{name, kIntfGpib, b, pad});
        }
    }
    all.push_back(Resource{kPxi, kIntfPxi, 0, 0});
    all.push_back(Resource{kUsb, kIntfUsb, 0, 0});
    return all;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
        const char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// Resource expressions: '?' matches one character, a character followed by
// '*' matches any number of it ("?*" anything); case does not matter.
bool Match(const char* e, const char* s) {
    if (!*e) return !*s;
    auto same = [](char p, char c) {
        if (p == '?') return c != 0;
        const char x = p >= 'a' && p <= 'z' ? char(p - 32) : p;
        const char y = c >= 'a' && c <= 'z' ? char(c - 32) : c;
        return x == y;
    };
    if (e[1] == '*') {
        for (const char* t = s;; ++t) {
            if (Match(e + 2, t)) return true;
            if (!*t || !same(e[0], *t)) return false;
        }
    }
    return *s && same(e[0], *s) && Match(e + 1, s + 1);
}

bool FindResource(const char* name, Resource* out) {
    if (!name) return false;
    for (const Resource& r : AllResources()) {
        if (SameText(r.name, name)) {
            *out = r;
            return true;
        }
    }
    return false;
}

Session* Get(uInt32 vi, Kind kind) {
    if (vi == 0 || vi >= F().sessions.size()) return nullptr;
    Session* s = &F().sessions[vi];
    return s->kind == kind ? s : nullptr;
}

uInt32 NewSession(Kind kind) {
    for (uInt32 i = 1; i < F().sessions.size(); ++i) {
        if (F().sessions[i].kind == Kind::Free) {
            F().sessions[i] = Session{};
            F().sessions[i].kind = kind;
            return i;
        }
    }
    return 0;
}

LockState& LockOf(const std::string& name) {
    for (auto& l : F().locks)
        if (l.first == name) return l.second;
    F().locks.emplace_back(name, LockState{});
    return F().locks.back().second;
}

// I/O on a resource is refused while another session holds it exclusively.
bool LockedAgainst(uInt32 vi, const Session& s) {
    const LockState& l = LockOf(s.res.name);
    return l.exclusive && l.exclusive != vi;
}

void PutDesc(char* out, const std::string& text) {
    if (!out) return;
    if (F().longStrings > 0) {
        std::memset(out, 'r', size_t(F().longStrings));
        out[F().longStrings] = 0;
        return;
    }
    std::snprintf(out, size_t(kDescRoom), "%s", text.c_str());
}

uInt32 Count(uInt32 n) {
    return n + uInt32(F().countExtra);
}

bool Enabled(const Session& s, uInt32 type) {
    for (uInt32 t : s.enabled)
        if (t == type) return true;
    return false;
}

// Jobs whose time has come put their completion event in the queue.
void AdvanceJobs(Session& s, bool wait) {
    const uInt32 now = GetTickCount();
    for (size_t i = 0; i < s.jobs.size();) {
        Job& j = s.jobs[i];
        if (wait && j.waitsLeft > 0) --j.waitsLeft;
        const bool due = j.useTick ? int32(now - j.dueTick) >= 0 : j.waitsLeft <= 0;
        if (!due) {
            ++i;
            continue;
        }
        if (Enabled(s, kEvIoCompletion)) s.queue.push_back(Event{kEvIoCompletion, j.status, j.count, j.id});
        s.jobs.erase(s.jobs.begin() + long(i));
    }
}

[[maybe_unused]] int32 StartJob(Session& s, int32 status, uInt32 count, uInt32* jobId) {
    Job j;
    j.id = F().nextJob++;
    j.status = status;
    j.count = Count(count);
    j.waitsLeft = F().asyncWaits;
    if (F().asyncMs > 0) {
        j.useTick = true;
        j.dueTick = GetTickCount() + uInt32(F().asyncMs);
    }
    s.jobs.push_back(j);
    if (jobId) *jobId = j.id;
    return kOk;
}

int32 DoWrite(Session& s, const uInt8* buf, uInt32 count, uInt32* written) {
    if (written) *written = 0;
    if (s.res.intf != kIntfGpib) return kErrNSup;
    if (QxInstr_Write(s.res.board, s.res.pad, reinterpret_cast<const char*>(buf), int32(count)) < 0) return kErrIO;
    if (written) *written = Count(count);
    return kOk;
}

int32 DoRead(Session& s, uInt8* buf, uInt32 count, uInt32* got) {
    if (got) *got = 0;
    if (s.res.intf != kIntfGpib) return kErrNSup;
    int32 n = 0;
    const int32 r = QxInstr_Read(s.res.board, s.res.pad, -1, reinterpret_cast<char*>(buf), int32(count), &n);
    if (r == -1) return kErrIO;
    if (r == -2) return kErrTimeout;
    if (got) *got = Count(uInt32(n));
    return r == 1 ? kOk : kMaxCount;
}

} // namespace

// ---- Resource manager, sessions, finding ----

FXS viOpenDefaultRM(uInt32* rm) {
    Lock hold(F().lock);
    if (!rm) return kErrInvObject;
    if (F().defaultRMStatus < 0) return F().defaultRMStatus;
    *rm = NewSession(Kind::Manager);
    return *rm ? F().defaultRMStatus : kErrInvObject;
}

FXS viOpen(uInt32 rm, const char* name, uInt32 mode, uInt32 timeout, uInt32* vi) {
    Lock hold(F().lock);
    (void)mode;
    (void)timeout;
    if (vi) *vi = 0;
    if (!Get(rm, Kind::Manager) || !vi) return kErrInvObject;
    Resource r;
    if (!FindResource(name, &r)) return kErrNotFound;
    *vi = NewSession(Kind::Instr);
    if (!*vi) return kErrInvObject;
    F().sessions[*vi].res = r;
    return kOk;
}

FXS viClose(uInt32 obj) {
    Lock hold(F().lock);
    if (obj == 0 || obj >= F().sessions.size() || F().sessions[obj].kind == Kind::Free) return kErrInvObject;
    Session& s = F().sessions[obj];
    if (s.kind == Kind::Instr) {
        LockState& l = LockOf(s.res.name);
        if (l.exclusive == obj) l.exclusive = 0;
        std::erase(l.sharers, obj);
        if (l.sharers.empty()) l.sharedKey.clear();
    }
    s = Session{};
    return kOk;
}

FXS viParseRsrc(uInt32 rm, const char* name, uInt16* intfType, uInt16* intfNum) {
    Lock hold(F().lock);
    if (!Get(rm, Kind::Manager)) return kErrInvObject;
    Resource r;
    if (!FindResource(name, &r)) return kErrNotFound;
    if (intfType) *intfType = r.intf;
    if (intfNum) *intfNum = uInt16(r.board);
    return kOk;
}

FXS viFindRsrc(uInt32 rm, const char* expr, uInt32* list, uInt32* count, char* desc) {
    Lock hold(F().lock);
    if (list) *list = 0;
    if (count) *count = 0;
    Session* m = Get(rm, Kind::Manager);
    if (!m) return kErrInvObject;
    if (!expr) return kErrExpr;
    std::vector<std::string> found;
    for (const Resource& r : AllResources())
        if ((m->findMode == 2 || r.intf == kIntfGpib) && Match(expr, r.name.c_str())) found.push_back(r.name);
    if (found.empty()) return kErrNotFound;
    PutDesc(desc, found.front());
    if (count) *count = Count(uInt32(found.size()));
    if (list) {
        *list = NewSession(Kind::FindList);
        if (*list) F().sessions[*list].found.assign(found.begin() + 1, found.end());
    }
    return kOk;
}

#ifndef QX_VISA_NO_FINDNEXT
FXS viFindNext(uInt32 list, char* desc) {
    Lock hold(F().lock);
    Session* s = Get(list, Kind::FindList);
    if (!s) return kErrInvObject;
    if (s->found.empty()) return kErrNotFound;
    PutDesc(desc, s->found.front());
    s->found.erase(s->found.begin());
    return kOk;
}
#endif

// ---- Attributes ----

FXS viGetAttribute(uInt32 obj, uInt32 attr, void* value) {
    Lock hold(F().lock);
    if (obj == 0 || obj >= F().sessions.size() || F().sessions[obj].kind == Kind::Free) return kErrInvObject;
    Session& s = F().sessions[obj];
    if (!value) return kErrAttr;
    auto put32 = [value](uInt32 v) { std::memcpy(value, &v, 4); };
    auto put16 = [value](uInt16 v) { std::memcpy(value, &v, 2); };
    if (s.kind == Kind::Manager) {
        if (attr == kAttrListChanged) {
            put16(F().listChanged);
            F().listChanged = 0;
            return kOk;
        }
        if (attr == kAttrFindMode) return put16(s.findMode), kOk;
        return kErrAttr;
    }
    if (s.kind == Kind::Event) {
        if (attr == kAttrEventType) return put32(s.event.type), kOk;
        if (attr == kAttrJobStatus) return put32(uInt32(s.event.status)), kOk;
        if (attr == kAttrRetCount) return put32(s.event.count), kOk;
        if (attr == kAttrJobId) return put32(s.event.job), kOk;
        if (attr == kAttrUsbIntSize && s.event.type == kEvUsbIntr) return put16(4), kOk;
        if (attr == kAttrUsbIntData && s.event.type == kEvUsbIntr) {
            const uInt8 data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
            std::memcpy(value, data, 4);
            return kOk;
        }
        return kErrAttr;
    }
    if (s.kind != Kind::Instr) return kErrAttr;
    switch (attr) {
    case kAttrTimeout:
        put32(s.timeout);
        return kOk;
    case kAttrIntfType:
        put16(s.res.intf);
        return kOk;
    case kAttrIntfNum:
        if (s.res.intf != kIntfGpib) return kErrAttr;
        put16(uInt16(s.res.board));
        return kOk;
    case kAttrGpibVxiNum:
        return kErrAttr; // no GPIB-VXI here
    case kAttrWinAccess:
        put16(s.mapped ? (F().noDirect ? 2 : 3) : 1);
        return kOk;
    case kAttrQxName:
        PutDesc(static_cast<char*>(value), s.res.name);
        return kOk;
    default:
        return kErrAttr;
    }
}

FXS viSetAttribute(uInt32 obj, uInt32 attr, uInt32 value) {
    Lock hold(F().lock);
    if (obj == 0 || obj >= F().sessions.size() || F().sessions[obj].kind == Kind::Free) return kErrInvObject;
    Session& s = F().sessions[obj];
    if (s.kind == Kind::Manager && attr == kAttrFindMode) {
        if (value != 1 && value != 2) return kErrAttrState;
        s.findMode = uInt16(value);
        return kOk;
    }
    if (s.kind == Kind::Instr && attr == kAttrTimeout) {
        s.timeout = value;
        return kOk;
    }
    return kErrAttr;
}

FXS viStatusDesc(uInt32 obj, int32 status, char* desc) {
    (void)obj;
    if (!desc) return kErrInvObject;
    char text[64];
    std::snprintf(text, sizeof text, "QX fake VISA status 0x%08X", unsigned(status));
    Lock hold(F().lock);
    PutDesc(desc, text);
    return kOk;
}

// ---- Reads and writes ----

FXS viWrite(uInt32 vi, const uInt8* buf, uInt32 count, uInt32* written) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (LockedAgainst(vi, *s)) return kErrLocked;
    return DoWrite(*s, buf, count, written);
}

FXS viRead(uInt32 vi, uInt8* buf, uInt32 count, uInt32* got) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (LockedAgainst(vi, *s)) return kErrLocked;
    return DoRead(*s, buf, count, got);
}

#ifndef QX_VISA_NO_FINDNEXT
namespace {

int32 StartWrite(uInt32 vi, const uInt8* buf, uInt32 count, uInt32* jobId) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (LockedAgainst(vi, *s)) return kErrLocked;
    uInt32 n = 0;
    const int32 status = DoWrite(*s, buf, count, &n);
    return StartJob(*s, status, n - uInt32(F().countExtra), jobId);
}

int32 StartRead(uInt32 vi, uInt8* buf, uInt32 count, uInt32* jobId) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (LockedAgainst(vi, *s)) return kErrLocked;
    uInt32 n = 0;
    const int32 status = DoRead(*s, buf, count, &n);
    return StartJob(*s, status, n ? n - uInt32(F().countExtra) : 0, jobId);
}

} // namespace

// An armed hold keeps the call, its job started, from returning.
FXS viWriteAsync(uInt32 vi, const uInt8* buf, uInt32 count, uInt32* jobId) {
    const int32 status = StartWrite(vi, buf, count, jobId);
    AsyncHold().Pass();
    return status;
}

FXS viReadAsync(uInt32 vi, uInt8* buf, uInt32 count, uInt32* jobId) {
    const int32 status = StartRead(vi, buf, count, jobId);
    AsyncHold().Pass();
    return status;
}

#endif

// Ends a job at once: its completion event reports the abort.
FXS viTerminate(uInt32 vi, uInt16 degree, uInt32 jobId) {
    Lock hold(F().lock);
    (void)degree;
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    for (size_t i = 0; i < s->jobs.size(); ++i) {
        if (s->jobs[i].id == jobId) {
            if (Enabled(*s, kEvIoCompletion)) s->queue.push_back(Event{kEvIoCompletion, kErrAbort, 0, jobId});
            s->jobs.erase(s->jobs.begin() + long(i));
            return kOk;
        }
    }
    return kErrJob;
}

FXS viReadSTB(uInt32 vi, uInt16* status) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s || !status) return kErrInvObject;
    if (s->res.intf != kIntfGpib) return kErrNSup;
    const int32 byte = QxInstr_Poll(s->res.board, s->res.pad);
    if (byte < 0) return kErrIO;
    *status = uInt16(byte);
    return kOk;
}

FXS viClear(uInt32 vi) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (s->res.intf == kIntfGpib && QxInstr_Clear(s->res.board, s->res.pad) < 0) return kErrIO;
    return kOk;
}

FXS viAssertTrigger(uInt32 vi, uInt16 protocol) {
    Lock hold(F().lock);
    (void)protocol;
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (s->res.intf != kIntfGpib) return kErrNSup;
    return QxInstr_Trigger(s->res.board, s->res.pad) < 0 ? kErrIO : kOk;
}

// ---- Events ----

namespace {

int32 EnableEvent(uInt32 vi, uInt32 type, uInt16 mechanism, uInt32 context) {
    Lock hold(F().lock);
    (void)context;
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (mechanism != 1) return kErrMech;
    if (type != kEvIoCompletion && type != kEvServiceReq && type != kEvUsbIntr) return kErrEvent;
    if (Enabled(*s, type)) return kEventEnabled;
    s->enabled.push_back(type);
    return kOk;
}

int32 DisableEvent(uInt32 vi, uInt32 type, uInt16 mechanism) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (mechanism != 1 && mechanism != 0xFFFF) return kErrMech;
    if (type == kEvAllEnabled)
        s->enabled.clear();
    else
        std::erase(s->enabled, type);
    return kOk;
}

} // namespace

// An armed hold keeps them from returning.
FXS viEnableEvent(uInt32 vi, uInt32 type, uInt16 mechanism, uInt32 context) {
    const int32 status = EnableEvent(vi, type, mechanism, context);
    EventChangeHold().Pass();
    return status;
}

FXS viDisableEvent(uInt32 vi, uInt32 type, uInt16 mechanism) {
    const int32 status = DisableEvent(vi, type, mechanism);
    EventChangeHold().Pass();
    return status;
}

FXS viDiscardEvents(uInt32 vi, uInt32 type, uInt16 mechanism) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (mechanism != 1 && mechanism != 0xFFFF) return kErrMech;
    std::erase_if(s->queue, [type](const Event& e) { return type == kEvAllEnabled || e.type == type; });
    return kOk;
}

// Never blocks: a time-out is the engine's to count (on its test clock); the
// fake answers what is queued now.
namespace {

int32 WaitOnEvent(uInt32 vi, uInt32 type, uInt32 timeout, uInt32* outType, uInt32* outEvent) {
    Lock hold(F().lock);
    (void)timeout;
    if (outType) *outType = 0;
    if (outEvent) *outEvent = 0;
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    if (type != kEvAllEnabled && !Enabled(*s, type)) return kErrEvent;
    if (s->res.intf == kIntfGpib && Enabled(*s, kEvServiceReq) && QxInstr_Requesting(s->res.board, s->res.pad)) {
        bool queued = false;
        for (const Event& e : s->queue)
            queued = queued || e.type == kEvServiceReq;
        if (!queued) s->queue.push_back(Event{kEvServiceReq, 0, 0, 0});
    }
    AdvanceJobs(*s, true);
    for (size_t i = 0; i < s->queue.size(); ++i) {
        const Event e = s->queue[i];
        if (type != kEvAllEnabled && e.type != type) continue;
        s->queue.erase(s->queue.begin() + long(i));
        const uInt32 ev = NewSession(Kind::Event);
        if (!ev) return kErrInvObject;
        F().sessions[ev].event = e;
        if (outType) *outType = e.type;
        if (outEvent) *outEvent = ev;
        return kOk;
    }
    return kErrTimeout;
}

} // namespace

// An armed hold keeps the wait from returning.
FXS viWaitOnEvent(uInt32 vi, uInt32 type, uInt32 timeout, uInt32* outType, uInt32* outEvent) {
    const int32 status = WaitOnEvent(vi, type, timeout, outType, outEvent);
    AsyncHold().Pass();
    return status;
}

// ---- Locks ----

// lockType 1 exclusive, 2 shared (under requestedKey, or a new key).
FXS viLock(uInt32 vi, uInt32 lockType, uInt32 timeout, const char* requestedKey, char* accessKey) {
    Lock hold(F().lock);
    (void)timeout;
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    LockState& l = LockOf(s->res.name);
    if (l.exclusive && l.exclusive != vi) return kErrLocked;
    if (lockType == 1) {
        if (!l.sharers.empty() && !(l.sharers.size() == 1 && l.sharers[0] == vi)) return kErrLocked;
        l.exclusive = vi;
        return kOk;
    }
    if (lockType != 2) return kErrAttrState;
    const std::string asked = requestedKey ? requestedKey : "";
    if (!l.sharers.empty() && !asked.empty() && asked != l.sharedKey) return kErrLocked;
    if (!l.sharers.empty() && asked.empty()) return kErrLocked;
    if (l.sharers.empty()) l.sharedKey = asked.empty() ? "QxKey" + std::to_string(F().nextKey++) : asked;
    l.sharers.push_back(vi);
    PutDesc(accessKey, l.sharedKey);
    return kOk;
}

FXS viUnlock(uInt32 vi) {
    Lock hold(F().lock);
    Session* s = Get(vi, Kind::Instr);
    if (!s) return kErrInvObject;
    LockState& l = LockOf(s->res.name);
    if (l.exclusive == vi) {
        l.exclusive = 0;
        return kOk;
    }
    const size_t before = l.sharers.size();
    std::erase(l.sharers, vi);
    if (l.sharers.empty()) l.sharedKey.clear();
    return l.sharers.size() < before ? kOk : kErrNotLocked;
}

// ---- The register window ----

namespace {

Session* Register(uInt32 vi) {
    Session* s = Get(vi, Kind::Instr);
    return s && s->res.intf == kIntfPxi ? s : nullptr;
}

template <typename T> int32 In(uInt32 vi, uInt16 space, uInt32 offset, T* value) {
    Lock hold(F().lock);
    if (!Register(vi)) return kErrInvObject;
    if (space != 1) return kErrSpace;
    if (offset > uInt32(kWindowSize) - sizeof(T) || !value) return kErrOffset;
    std::memcpy(value, F().window + offset, sizeof(T));
    return kOk;
}

template <typename T> int32 Out(uInt32 vi, uInt16 space, uInt32 offset, T value) {
    Lock hold(F().lock);
    if (!Register(vi)) return kErrInvObject;
    if (space != 1) return kErrSpace;
    if (offset > uInt32(kWindowSize) - sizeof(T)) return kErrOffset;
    std::memcpy(F().window + offset, &value, sizeof(T));
    return kOk;
}

template <typename T> int32 MoveIn(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, T* buf) {
    for (uInt32 i = 0; i < length; ++i)
        if (int32 st = In<T>(vi, space, offset + i * uInt32(sizeof(T)), buf + i); st != kOk) return st;
    return kOk;
}

template <typename T> int32 MoveOut(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, const T* buf) {
    for (uInt32 i = 0; i < length; ++i)
        if (int32 st = Out<T>(vi, space, offset + i * uInt32(sizeof(T)), buf[i]); st != kOk) return st;
    return kOk;
}

// A mapped address inside the window, or null.
uInt8* WindowAt(const void* address, size_t width) {
    const auto* p = static_cast<const uInt8*>(address);
    if (p < F().window || p + width > F().window + kWindowSize) return nullptr;
    return F().window + (p - F().window);
}

template <typename T> void Peek(const void* address, T* value) {
    Lock hold(F().lock);
    if (uInt8* p = WindowAt(address, sizeof(T)); p && value) std::memcpy(value, p, sizeof(T));
}

template <typename T> void Poke(void* address, T value) {
    Lock hold(F().lock);
    if (uInt8* p = WindowAt(address, sizeof(T))) std::memcpy(p, &value, sizeof(T));
}

} // namespace

FXS viIn8(uInt32 vi, uInt16 space, uInt32 offset, uInt8* v) {
    return In(vi, space, offset, v);
}
FXS viIn16(uInt32 vi, uInt16 space, uInt32 offset, uInt16* v) {
    return In(vi, space, offset, v);
}
FXS viIn32(uInt32 vi, uInt16 space, uInt32 offset, uInt32* v) {
    return In(vi, space, offset, v);
}
FXS viOut8(uInt32 vi, uInt16 space, uInt32 offset, uInt8 v) {
    return Out(vi, space, offset, v);
}
FXS viOut16(uInt32 vi, uInt16 space, uInt32 offset, uInt16 v) {
    return Out(vi, space, offset, v);
}
FXS viOut32(uInt32 vi, uInt16 space, uInt32 offset, uInt32 v) {
    return Out(vi, space, offset, v);
}
FXS viMoveIn8(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, uInt8* buf) {
    return MoveIn(vi, space, offset, length, buf);
}
FXS viMoveIn16(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, uInt16* buf) {
    return MoveIn(vi, space, offset, length, buf);
}
FXS viMoveIn32(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, uInt32* buf) {
    return MoveIn(vi, space, offset, length, buf);
}
FXS viMoveOut8(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, const uInt8* buf) {
    return MoveOut(vi, space, offset, length, buf);
}
FXS viMoveOut16(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, const uInt16* buf) {
    return MoveOut(vi, space, offset, length, buf);
}
FXS viMoveOut32(uInt32 vi, uInt16 space, uInt32 offset, uInt32 length, const uInt32* buf) {
    return MoveOut(vi, space, offset, length, buf);
}

FXS viMove(uInt32 vi, uInt16 srcSpace, uInt32 srcOffset, uInt16 srcWidth, uInt16 dstSpace, uInt32 dstOffset,
           uInt16 dstWidth, uInt32 length) {
    (void)srcWidth;
    (void)dstWidth;
    std::vector<uInt8> bytes(length);
    if (int32 st = MoveIn(vi, srcSpace, srcOffset, length, bytes.data()); st != kOk) return st;
    return MoveOut(vi, dstSpace, dstOffset, length, bytes.data());
}

FXS viMapAddress(uInt32 vi, uInt16 space, uInt32 offset, uInt32 size, uInt16 access, void* suggested, void** address) {
    Lock hold(F().lock);
    (void)access;
    (void)suggested;
    Session* s = Register(vi);
    if (!s || !address) return kErrInvObject;
    if (space != 1) return kErrSpace;
    if (offset >= uInt32(kWindowSize) || size > uInt32(kWindowSize) - offset) return kErrOffset;
    s->mapped = true;
    *address = F().window + offset;
    return kOk;
}

FXS viUnmapAddress(uInt32 vi) {
    Lock hold(F().lock);
    Session* s = Register(vi);
    if (!s) return kErrInvObject;
    if (!s->mapped) return kErrNotMapped;
    s->mapped = false;
    return kOk;
}

FXV viPeek8(uInt32 vi, const void* address, uInt8* v) {
    (void)vi;
    Peek(address, v);
}
FXV viPeek16(uInt32 vi, const void* address, uInt16* v) {
    (void)vi;
    Peek(address, v);
}
FXV viPeek32(uInt32 vi, const void* address, uInt32* v) {
    (void)vi;
    Peek(address, v);
}
FXV viPoke8(uInt32 vi, void* address, uInt8 v) {
    (void)vi;
    Poke(address, v);
}
FXV viPoke16(uInt32 vi, void* address, uInt16 v) {
    (void)vi;
    Poke(address, v);
}
FXV viPoke32(uInt32 vi, void* address, uInt32 v) {
    (void)vi;
    Poke(address, v);
}

FXS viMemAlloc(uInt32 vi, uInt32 size, uInt32* offset) {
    Lock hold(F().lock);
    if (!Register(vi) || !offset) return kErrInvObject;
    if (size > uInt32(kWindowSize)) return kErrOffset;
    *offset = 0;
    return kOk;
}

FXS viMemFree(uInt32 vi, uInt32 offset) {
    Lock hold(F().lock);
    (void)offset;
    return Register(vi) ? kOk : kErrInvObject;
}

// ---- USB ----

FXS viUsbControlOut(uInt32 vi, int16 requestType, int16 request, uInt16 value, uInt16 index, uInt16 length,
                    const uInt8* buf) {
    Lock hold(F().lock);
    (void)requestType;
    (void)request;
    (void)value;
    (void)index;
    Session* s = Get(vi, Kind::Instr);
    if (!s || s->res.intf != kIntfUsb) return kErrInvObject;
    F().usbLast.assign(buf, buf ? buf + length : buf);
    return kOk;
}

FXS viUsbControlIn(uInt32 vi, int16 requestType, int16 request, uInt16 value, uInt16 index, uInt16 length, uInt8* buf,
                   uInt16* got) {
    Lock hold(F().lock);
    (void)requestType;
    (void)request;
    (void)value;
    (void)index;
    if (got) *got = 0;
    Session* s = Get(vi, Kind::Instr);
    if (!s || s->res.intf != kIntfUsb) return kErrInvObject;
    const uInt16 n = uInt16(F().usbLast.size() < length ? F().usbLast.size() : length);
    if (buf && n) std::memcpy(buf, F().usbLast.data(), n);
    if (got) *got = uInt16(Count(n));
    return kOk;
}

// ---- Files ----

namespace {

std::string HostFile(const char* file) {
    std::string out = F().fileRoot;
    for (const char* p = file; *p; ++p) {
        if (*p == ':') continue;
        out += *p == '\\' ? '/' : *p;
    }
    return out;
}

} // namespace

FXS viReadToFile(uInt32 vi, const char* file, uInt32 count, uInt32* got) {
    Lock hold(F().lock);
    if (got) *got = 0;
    Session* s = Get(vi, Kind::Instr);
    if (!s || !file) return kErrInvObject;
    std::vector<uInt8> buf(count);
    uInt32 n = 0;
    const int32 status = DoRead(*s, buf.data(), count, &n);
    if (status < 0) return status;
    FILE* f = std::fopen(HostFile(file).c_str(), "wb");
    if (!f) return kErrIO;
    const uInt32 real = n - uInt32(F().countExtra);
    const bool ok = std::fwrite(buf.data(), 1, real, f) == real;
    std::fclose(f);
    if (!ok) return kErrIO;
    if (got) *got = n;
    return status;
}

FXS viWriteFromFile(uInt32 vi, const char* file, uInt32 count, uInt32* written) {
    Lock hold(F().lock);
    if (written) *written = 0;
    Session* s = Get(vi, Kind::Instr);
    if (!s || !file) return kErrInvObject;
    FILE* f = std::fopen(HostFile(file).c_str(), "rb");
    if (!f) return kErrIO;
    std::vector<uInt8> buf(count);
    const size_t n = std::fread(buf.data(), 1, count, f);
    std::fclose(f);
    return DoWrite(*s, buf.data(), uInt32(n), written);
}

// ---- Entries the model accepts without effect ----

#define QX_FAKE_PLAIN(name, params, use)                                                                               \
    FXS name params {                                                                                                  \
        Lock hold(F().lock);                                                                                           \
        use;                                                                                                           \
        return Get(vi, Kind::Instr) ? kOk : kErrInvObject;                                                             \
    }
QX_FAKE_PLAIN(viSetBuf, (uInt32 vi, uInt16 mask, uInt32 size), (void)mask; (void)size)
QX_FAKE_PLAIN(viFlush, (uInt32 vi, uInt16 mask), (void)mask)
QX_FAKE_PLAIN(viGpibControlREN, (uInt32 vi, uInt16 mode), (void)mode)
QX_FAKE_PLAIN(viGpibControlATN, (uInt32 vi, uInt16 mode), (void)mode)
QX_FAKE_PLAIN(viGpibSendIFC, (uInt32 vi), (void)0)
QX_FAKE_PLAIN(viGpibCommand, (uInt32 vi, const uInt8* buf, uInt32 count, uInt32* written), (void)buf;
              if (written) * written = Count(count))
QX_FAKE_PLAIN(viGpibPassControl, (uInt32 vi, uInt16 primary, uInt16 secondary), (void)primary; (void)secondary)
QX_FAKE_PLAIN(viVxiCommandQuery, (uInt32 vi, uInt16 mode, uInt32 command, uInt32* response), (void)mode; (void)command;
              if (response) * response = 0)
QX_FAKE_PLAIN(viAssertIntrSignal, (uInt32 vi, int16 mode, uInt32 statusId), (void)mode; (void)statusId)
QX_FAKE_PLAIN(viAssertUtilSignal, (uInt32 vi, uInt16 line), (void)line)
QX_FAKE_PLAIN(viMapTrigger, (uInt32 vi, int16 source, int16 destination, uInt16 mode), (void)source; (void)destination;
              (void)mode)
QX_FAKE_PLAIN(viUnmapTrigger, (uInt32 vi, int16 source, int16 destination), (void)source; (void)destination)
#undef QX_FAKE_PLAIN

// ---- Control API for the tests ----

// Closes every session, drops locks and jobs, clears the window and the
// switches, and marks the resource list changed.
FX void QxVisaFake_Reset() {
    Lock hold(F().lock);
    for (Session& s : F().sessions)
        s = Session{};
    F().locks.clear();
    std::memset(F().window, 0, sizeof F().window);
    F().usbLast.clear();
    F().listChanged = 1;
    F().longStrings = F().countExtra = F().asyncMs = 0;
    F().asyncWaits = 1;
    F().defaultRMStatus = 0;
    F().noDirect = false;
}

// "longStrings", "countExtra", "noDirect", "asyncWaits", "asyncMs",
// "listChanged", "defaultRMStatus".
FX void QxVisaFake_SetSwitch(const char* name, int32 value) {
    Lock hold(F().lock);
    if (!std::strcmp(name, "longStrings"))
        F().longStrings = value;
    else if (!std::strcmp(name, "countExtra"))
        F().countExtra = value;
    else if (!std::strcmp(name, "noDirect"))
        F().noDirect = value != 0;
    else if (!std::strcmp(name, "asyncWaits"))
        F().asyncWaits = value;
    else if (!std::strcmp(name, "asyncMs"))
        F().asyncMs = value;
    else if (!std::strcmp(name, "listChanged"))
        F().listChanged = uInt16(value);
    else if (!std::strcmp(name, "defaultRMStatus"))
        F().defaultRMStatus = value;
}

// The next asynchronous read or write (its job started) or event wait
// waits before it returns until QxVisaFake_ReleaseAsync (at most
// kFakeHoldLimitMs).
FX void QxVisaFake_HoldAsync() {
    AsyncHold().Arm();
}
// 1 once a call is held, 0 after ms without one.
FX int32 QxVisaFake_WaitHeld(int32 ms) {
    return AsyncHold().WaitHeld(ms) ? 1 : 0;
}
FX void QxVisaFake_ReleaseAsync() {
    AsyncHold().Release();
}
// The same for the next enable or disable of events.
FX void QxVisaFake_HoldEventChange() {
    EventChangeHold().Arm();
}
FX int32 QxVisaFake_WaitEventChangeHeld(int32 ms) {
    return EventChangeHold().WaitHeld(ms) ? 1 : 0;
}
FX void QxVisaFake_ReleaseEventChange() {
    EventChangeHold().Release();
}

// The host folder under which drive-lettered file names are opened.
FX void QxVisaFake_SetFileRoot(const char* root) {
    Lock hold(F().lock);
    F().fileRoot = root ? std::string(root) + "/" : std::string();
}

// Queues a USB interrupt event (four data bytes) on every session of the USB
// resource that enabled it.
FX void QxVisaFake_UsbInterrupt() {
    Lock hold(F().lock);
    for (Session& s : F().sessions)
        if (s.kind == Kind::Instr && s.res.intf == kIntfUsb && Enabled(s, kEvUsbIntr))
            s.queue.push_back(Event{kEvUsbIntr, 0, 4, 0});
}

// The register window's bytes, as the tests check them.
FX const uInt8* QxVisaFake_Window() {
    return F().window;
}

// Open sessions of every kind.
FX int32 QxVisaFake_OpenSessions() {
    Lock hold(F().lock);
    int32 n = 0;
    for (const Session& s : F().sessions)
        n += s.kind != Kind::Free;
    return n;
}
