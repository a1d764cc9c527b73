// The VISA resource search and events against the fake VISA library: find
// modes and a library announcing more names than it has, the enabled-event
// list, and waits that hand out event refnums, on the test clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/qxsource/dio/visa_fixture.h"

// The memory checker's call that empties its quarantine of freed blocks
// (absent without the checker).
extern "C" __attribute__((weak)) void __sanitizer_purge_allocator();

namespace {

using namespace omtest;
using namespace visatest;

constexpr uInt32 kSrq = 0x3FFF200B, kUsbIntr = 0x3FFF2037;
constexpr char kUsbName[] = "USB0::0x1234::0x5678::QX01::RAW";

class VisaEvents : public VisaPrims {
protected:
    void TearDown() override {
        if (mList) {
            const int32 n = *reinterpret_cast<int32*>(*mList);
            for (int32 i = 0; i < n; ++i)
                if (UHandle e = reinterpret_cast<UHandle*>(*mList + 4)[i]) DSDisposeHandle(e);
            DSDisposeHandle(mList);
        }
        VisaPrims::TearDown();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        if (!mList) return out;
        const int32 n = *reinterpret_cast<int32*>(*mList);
        for (int32 i = 0; i < n; ++i)
            out.push_back(Text(reinterpret_cast<LStrHandle*>(*mList + 4)[i]));
        return out;
    }
    void Interrupt() { Call<void (*)()>(mVisa, "QxVisaFake_UsbInterrupt")(); }
    UHandle mList = nullptr;
    Bytes mEventTD = RefTD(NameId(kRefVISA, "Event"));
};

// No expression searches for everything; the find mode is set for the
// search and restored after it; nothing found is success with an empty list.
TEST_F(VisaEvents, FindResourceListsWhatMatches) {
    struct Case {
        const char* expr; // null: absent
        uInt32 mode;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, 2, {"GPIB0::5::INSTR", "PXI0::3::INSTR", kUsbName}},
        {nullptr, 1, {"GPIB0::5::INSTR"}},
        {"PXI?*", 2, {"PXI0::3::INSTR"}},
        {"ASRL?*", 2, {}},
    };
    for (const Case& c : cases) {
        LStrHandle expr = c.expr ? Str(c.expr) : nullptr;
        int32 count = -1;
        EXPECT_EQ(VisaFindResource(c.expr ? &expr : nullptr, &mList, &count, c.mode), 0) << c.expr;
        EXPECT_EQ(count, int32(c.names.size())) << c.expr;
        EXPECT_EQ(Names(), c.names) << c.expr;
        if (expr) DSDisposeHandle(reinterpret_cast<UHandle>(expr));
        uInt64 mode = 0;
        EXPECT_EQ(VisaCallGetAttribute(VisaDefaultRM(), 0x3FFF0190, &mode), 0);
        EXPECT_EQ(uInt16(mode), 2) << "find mode restored";
    }
    EXPECT_EQ(VisaFindResource(nullptr, nullptr, nullptr, 2), 0);
}

// A library announcing more names than it has: the list holds the names
// that arrived and the count says so. Names longer than the library may
// give are refused, never read past.
TEST_F(VisaEvents, FindResourceTrustsTheNamesNotTheCount) {
    // The caller's list claims more elements than its handle holds: only
    // what it holds is touched.
    mList = DSNewHandle(4);
    *reinterpret_cast<int32*>(*mList) = 1000;
    Switch("countExtra", 1000000);
    int32 count = -1;
    EXPECT_EQ(VisaFindResource(nullptr, &mList, &count, 2), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Names(), (std::vector<std::string>{"GPIB0::5::INSTR", "PXI0::3::INSTR", kUsbName}));
    Switch("countExtra", 0);
    Switch("longStrings", 1000);
    EXPECT_EQ(VisaFindResource(nullptr, &mList, &count, 2), kVisaErrIO);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(Names().empty());
}

// What is refused before the library is called.
TEST_F(VisaEvents, EventArgumentsAreChecked) {
    struct Case {
        int32 op; // 0 enable, 1 disable, 2 discard
        uInt32 type;
        uInt16 mechanism;
        int32 answer;
    } cases[] = {
        {0, kVisaEventIOCompletion, 1, kVisaErrEventType},
        {0, kSrq, 2, kVisaErrHandler},
        {0, kSrq, 4, kVisaErrHandler},
        {0, kSrq, 8, kVisaErrMechanism},
        {1, kSrq, 2, kVisaErrMechanism},
        {1, kVisaEventIOCompletion, 1, kVisaErrEventType},
        {2, kSrq, 3, kVisaErrMechanism},
        {2, kVisaEventIOCompletion, 0xFFFF, kVisaErrEventType},
        {0, kSrq, 1, 0},
        {1, kSrq, 0xFFFF, 0},
    };
    for (const Case& c : cases) {
        const int32 r = c.op == 0   ? VisaEnableEvent(&mObj, c.type, c.mechanism, 77, AsTD(mTD))
                        : c.op == 1 ? VisaDisableEvent(&mObj, c.type, c.mechanism, AsTD(mTD))
                                    : VisaDiscardEvents(&mObj, c.type, c.mechanism, AsTD(mTD));
        EXPECT_EQ(r, c.answer) << c.op << " " << std::hex << c.type << " " << c.mechanism;
    }
    EXPECT_TRUE(Events(mObj).empty());
}

// Enabled types are listed once; one disabled leaves the last in its slot;
// all disabled calls the library per type and empties the list.
TEST_F(VisaEvents, TheEnabledEventListFollowsTheLibrary) {
    using WaitFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32, uInt32*, uInt32*);
    ASSERT_EQ(VisaEnableEvent(&mObj, kSrq, 1, 0, AsTD(mTD)), 0);
    ASSERT_EQ(VisaEnableEvent(&mObj, kUsbIntr, 1, 0, AsTD(mTD)), 0);
    EXPECT_GT(VisaEnableEvent(&mObj, kSrq, 1, 0, AsTD(mTD)), 0); // already enabled: a warning
    EXPECT_EQ(Events(mObj), (std::vector<uInt32>{kSrq, kUsbIntr}));
    ASSERT_EQ(VisaDisableEvent(&mObj, kSrq, 1, AsTD(mTD)), 0);
    EXPECT_EQ(Events(mObj), (std::vector<uInt32>{kUsbIntr}));
    ASSERT_EQ(VisaEnableEvent(&mObj, kSrq, 1, 0, AsTD(mTD)), 0);
    EXPECT_EQ(VisaDiscardEvents(&mObj, kVisaEventAllEnabled, 1, AsTD(mTD)), 0);
    EXPECT_EQ(VisaDisableEvent(&mObj, kVisaEventAllEnabled, 0xFFFF, AsTD(mTD)), 0);
    EXPECT_TRUE(Events(mObj).empty());
    EXPECT_EQ(Rec(mObj)->events, nullptr);
    uInt32 type = 0, ev = 0;
    auto wait = Call<WaitFn>(mVisa, "viWaitOnEvent");
    for (uInt32 t : {kSrq, kUsbIntr})
        EXPECT_EQ(wait(Rec(mObj)->session, t, 0, &type, &ev), kVisaErrEventType) << "still enabled " << t;
}

// A caught event becomes an event refnum named after the resource, holding
// the event; closing it closes the event and disposes the refnum.
TEST_F(VisaEvents, WaitingHandsOutEventRefnums) {
    RefObj* usb = Obj(kUsbName);
    uInt32 type = 0;
    RefObj* ev = nullptr;
    // Never opened: no record to wait on.
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 0, AsTD(mEventTD), &type, &ev, nullptr), kVisaErrEventType);
    ASSERT_EQ(VisaEnableEvent(&usb, kUsbIntr, 1, 0, AsTD(mTD)), 0);
    EXPECT_EQ(VisaWaitOnEvent(&usb, kVisaEventIOCompletion, 0, AsTD(mEventTD), &type, &ev, nullptr), kVisaErrEventType);
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 0, AsTD(mEventTD), &type, &ev, nullptr), kVisaErrTimeout);
    EXPECT_EQ(ev, nullptr);
    for (int32 round = 0; round < 2; ++round) {
        Interrupt();
        ASSERT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 0, AsTD(mEventTD), &type, &ev, nullptr), 0);
        EXPECT_EQ(type, kUsbIntr);
        ASSERT_NE(ev, nullptr);
        LStrHandle name = RefObjNameHandle(ev);
        EXPECT_EQ(Text(name), std::string(kUsbName) + "Event " + std::to_string(round));
        ASSERT_NE(Rec(ev), nullptr);
        EXPECT_TRUE(Rec(ev)->flags & kVisaFlagEvent);
        EXPECT_EQ(Text(Rec(ev)->name), kUsbName);
        UHandle data = nullptr;
        ASSERT_EQ(VisaGetUSBIntData(Rec(ev)->session, &data), 0);
        EXPECT_EQ(*reinterpret_cast<int32*>(*data), 4);
        DSDisposeHandle(data);
        EXPECT_EQ(VisaClose(ev), 0);
        EXPECT_FALSE(RefObjIsRegistered(ev, true, nullptr));
    }
    // Without an event refnum asked for, the event is closed at once.
    const int32 before = Call<int32 (*)()>(mVisa, "QxVisaFake_OpenSessions")();
    Interrupt();
    ASSERT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 0, nullptr, &type, nullptr, nullptr), 0);
    EXPECT_EQ(Call<int32 (*)()>(mVisa, "QxVisaFake_OpenSessions")(), before);
}

// All enabled events: an empty list is refused; one pass with time-out 0;
// an event of any listed type is caught.
TEST_F(VisaEvents, WaitingForAnyEnabledEvent) {
    RefObj* usb = Obj(kUsbName);
    uInt32 type = 0;
    RefObj* ev = nullptr;
    ASSERT_EQ(VisaClear(&usb, AsTD(mTD)), 0); // opens the session
    EXPECT_EQ(VisaWaitOnEvent(&usb, kVisaEventAllEnabled, 0, AsTD(mEventTD), &type, &ev, nullptr), kVisaErrEventType);
    ASSERT_EQ(VisaEnableEvent(&usb, kSrq, 1, 0, AsTD(mTD)), 0);
    ASSERT_EQ(VisaEnableEvent(&usb, kUsbIntr, 1, 0, AsTD(mTD)), 0);
    EXPECT_EQ(VisaWaitOnEvent(&usb, kVisaEventAllEnabled, 0, AsTD(mEventTD), &type, &ev, nullptr), kVisaErrTimeout);
    // A short time-out: passes repeat until it has passed, then time out.
    EXPECT_EQ(VisaWaitOnEvent(&usb, kVisaEventAllEnabled, 5, AsTD(mEventTD), &type, &ev, nullptr), kVisaErrTimeout);
    Interrupt();
    ASSERT_EQ(VisaWaitOnEvent(&usb, kVisaEventAllEnabled, 0, AsTD(mEventTD), &type, &ev, nullptr), 0);
    EXPECT_EQ(type, kUsbIntr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(VisaClose(ev), 0);
}

// In steps the wait polls: pending until the deadline (on the test clock),
// then the time-out; an event that arrives ends the wait.
TEST_F(VisaEvents, WaitingInStepsEndsAtTheDeadline) {
    RefObj* usb = Obj(kUsbName);
    ASSERT_EQ(VisaEnableEvent(&usb, kUsbIntr, 1, 0, AsTD(mTD)), 0);
    uInt32 type = 0;
    RefObj* ev = nullptr;
    VisaIOControl ctl{0, 1, 0, 0};
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 1000, AsTD(mEventTD), &type, &ev, &ctl), 0);
    EXPECT_EQ(ctl.pending, 1);
    ctl.step = 2;
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 1000, AsTD(mEventTD), &type, &ev, &ctl), 0);
    EXPECT_EQ(ctl.pending, 1);
    pl::SetTickOffset(2000);
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 1000, AsTD(mEventTD), &type, &ev, &ctl), kVisaErrTimeout);
    EXPECT_EQ(ctl.pending, 0);
    EXPECT_EQ(ev, nullptr);

    ctl = {0, 1, 0, 0};
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 1000, AsTD(mEventTD), &type, &ev, &ctl), 0);
    ASSERT_EQ(ctl.pending, 1);
    Interrupt();
    ctl.step = 2;
    EXPECT_EQ(VisaWaitOnEvent(&usb, kUsbIntr, 1000, AsTD(mEventTD), &type, &ev, &ctl), 0);
    EXPECT_EQ(ctl.pending, 0);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(VisaClose(ev), 0);
}

// An enable, or a disable of every enabled event, inside the library while
// another thread closes the refnum and opens it again, the new record at the
// freed one's address: what the routine then does to the enabled-event list
// is never done to the new record's (the enable answers the refnum's error,
// the disable leaves the new record's list as its own enable made it).
TEST_F(VisaEvents, AListChangeAfterACloseAndReopenLeavesTheNewRecordsListAlone) {
    auto hold = Call<void (*)()>(mVisa, "QxVisaFake_HoldEventChange");
    auto waitHeld = Call<int32 (*)(int32)>(mVisa, "QxVisaFake_WaitEventChangeHeld");
    auto release = Call<void (*)()>(mVisa, "QxVisaFake_ReleaseEventChange");
    for (const bool enable : {true, false}) {
        SCOPED_TRACE(enable ? "enable" : "disable all");
        int32 landed = 0;
        for (int32 attempt = 0; attempt < 50 && landed < 3; ++attempt) {
            ASSERT_EQ(Write("*IDN?\n"), 0); // opens the session (again)
            if (!enable) {
                ASSERT_EQ(VisaEnableEvent(&mObj, kUsbIntr, 1, 0, AsTD(mTD)), 0);
            }
            auto* const first = static_cast<VisaSession*>(mObj->session);
            ASSERT_NE(first, nullptr);
            hold();
            int32 result = 0;
            std::thread worker([&] {
                RefObj* ref = mObj;
                result = enable ? VisaEnableEvent(&ref, kUsbIntr, 1, 0, AsTD(mTD))
                                : VisaDisableEvent(&ref, kVisaEventAllEnabled, 1, AsTD(mTD));
            });
            const bool held = waitHeld(5000) == 1;
            EXPECT_TRUE(held);
            VisaSession* second = nullptr;
            if (held) {
                EXPECT_EQ(VisaClose(mObj), 0);
                // The freed record leaves the memory checker's quarantine, so
                // that the next record of its size may take its address.
                if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
                EXPECT_EQ(Write("*IDN?\n"), 0);
                second = static_cast<VisaSession*>(mObj->session);
                // The new record's own list: one event.
                EXPECT_EQ(VisaEnableEvent(&mObj, kSrq, 1, 0, AsTD(mTD)), 0);
            }
            release();
            worker.join();
            if (second == first) {
                ++landed;
                if (enable) {
                    EXPECT_EQ(result, kVisaErrInvObject);
                }
                ASSERT_NE(second->events, nullptr);
                const auto* list = reinterpret_cast<const int32*>(*second->events);
                EXPECT_EQ(list[0], 1);
                EXPECT_EQ(uInt32(list[1]), kSrq);
            }
            EXPECT_EQ(VisaClose(mObj), 0);
            if (!held) break;
        }
        EXPECT_GT(landed, 0) << "no record was made again at a freed one's address";
    }
}

} // namespace
