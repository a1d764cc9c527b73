// Shared set-up of the tests of calls from external code (vicall_fixture.h).

#include "tests/qxsource/exec/vicall_fixture.h"

#include <chrono>
#include <cstring>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxdata/td.h"
#include "qxsource/exec/qxclientseams.h"
#include "qxsource/vi/appquit.h"
#include "tests/support/wait_until.h"

namespace qxtest {

// Static and public because RequestQuit, a plain function behind a seam pointer, has no fixture
// object to reach them through.
std::atomic<int32> CallTest::sQuitRequests{0};
std::atomic<int32> CallTest::sQuitRan{0};

namespace {

MgErr NoStart() {
    return kMgErrNone;
}
int32 QuitCode() {
    return 0;
}
// Counts the request instead of quitting, so the test process lives on and a test can check both
// totals.
void RequestQuit(bool ran) {
    CallTest::sQuitRequests.fetch_add(1);
    if (ran) CallTest::sQuitRan.fetch_add(1);
}

// A function descriptor: size, code 0xF0, n, 0, n flag words, n I32 descriptors.
UHandle MakeFnTD(int32 n, uInt32 outMask) {
    // Three terminals give 8 + 6 + 12 = 26 bytes.
    const int32 size = 8 + 2 * n + 4 * n;
    UHandle h = AZNewHClr(size);
    if (!h) return nullptr;
    uChar* p = *h;
    TDPutU16(p, uInt16(size));
    p[2] = uChar(functionCode);
    TDPutU16(p + 4, uInt16(n));
    for (int32 i = 0; i < n; ++i) {
        // Bit i of outMask marks terminal i as an indicator: 0x4 with n = 3 flags only the third.
        // The shift needs n to be at most 32.
        TDPutU16(p + 8 + 2 * i, uInt16((outMask >> i) & 1 ? 0x100 : 0));
        uChar* td = p + 8 + 2 * n + 4 * i;
        TDPutU16(td, 4);
        td[2] = kTDI32;
    }
    return h;
}

} // namespace

void CallTest::SetUp() {
    ExecTest::SetUp();
    // The flag outlives a test, and left set it would end the waits of outside callers in the next
    // one.
    AppNoteQuitInProgress(false);
    sQuitRequests = 0;
    sQuitRan = 0;
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    static constexpr QXClientSeams kClient{&NoStart, &QuitCode, &RequestQuit};
    gQXClientSeams.Install(&kClient);
}

void CallTest::TearDown() {
    AppNoteQuitInProgress(false);
    int bound = 0;
    for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
        DisposeVIRefList(vi);
    // One pass with no waiting serves what is still posted, while the server, the seams and the
    // queue are up.
    Pump([] { return false; }, 0);
    VIServerInit(false);
    gQXClientSeams.Remove();
    WEventQueueInit(0);
    ExecTest::TearDown();
}

TestVI* CallTest::MakeCallVI(const char* name, int32 n, uInt32 outMask, void (*code)(), bool plain, bool subroutine) {
    TestVI* t = MakeVI(name, {.subroutine = subroutine, .entry = Code(code)});
    if (!t) return nullptr;
    if (!plain) t->vi->viFlags |= kVIFlagReentrant;
    t->vi->connPane = MakeFnTD(n, outMask);
    return t->vi->connPane ? t : nullptr;
}

TestVI* CallTest::MakeHooked(const char* name, ParamHook hook, bool plain, bool subroutine) {
    // Mask 0x2 makes terminal 0 the input and terminal 1 the output.
    TestVI* t = MakeCallVI(name, 2, 0x2, QX4_Hooked, plain, subroutine);
    if (t) t->data()->hook = reinterpret_cast<ClumpHook>(hook);
    return t;
}

bool CallTest::Pump(const std::function<bool()>& pred, int32 deadlineMs) {
    const auto pass = [] {
        ExecWBackground();
        WEventRec ev{};
        // The bound ends the pass even if the served procedures keep posting more.
        for (int32 i = 0; i < 1000 && WEventQueueGet(&ev); ++i) {
            // The procedure's address travels in 32 bits. Going through uInt32 stops sign
            // extension, which would turn 0x80001000 into 0xFFFFFFFF80001000 where pointers have
            // 64 bits. Events of other kinds are dropped.
            if (ev.kind == kWEvProc && ev.data[0])
                reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3],
                                                                             ev.data[4]);
        }
    };
    // Runs before pred is first tested, so a deadline of 0 still serves one pass.
    pass();
    return WaitUntil(pred, deadlineMs, [&] {
        ThEventWaitTimeout(ExecMainWakeEvent(), 5);
        pass();
    });
}

int32 CallTest::OpenRef(const char* name, uInt32 options) {
    uChar p[256];
    // A length byte leads the name, so it may have at most 255 characters.
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    int32 refnum = 0;
    return OpenVIRefByName(kThisAppRefnum, p, nullptr, options, nullptr, &refnum, nullptr, nullptr) ? 0 : refnum;
}

} // namespace qxtest
