// Tests of the board link (motion/boardlink.h) and the command-object bases
// (motion/boardcommands.h) against the board emulator, bound through the
// engine's loader.

#include "motion/boardlink.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "motion/boardcommands.h"
#include "motion/motionerrors.h"
#include "motion/motionframe.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"
#include "tests/motion/motion_fixture.h"

namespace {

using qxtest::MotionTest;

// A link reference released when the holder goes.
struct LinkRef {
    IMotionBoardLink* mLink = nullptr;
    ~LinkRef() {
        // The pointer is still null when an ASSERT ends a test before the open succeeds. A test
        // that releases by hand must set it to null afterwards, or this would release a second
        // time.
        if (mLink) mLink->Release();
    }
};

using MotionLinkTest = MotionTest;

// The rule the table pins down is that results at or beyond 70000 in either direction, and 0, pass
// unchanged, and anything between becomes -70000 minus the result. So 5 gives -70005, -69999 gives
// -1, and 69999 gives -139999. INT32_MIN is listed because taking its absolute value would
// overflow.
TEST_F(MotionLinkTest, MotionMapResultMovesSmallOutsideResultsIntoTheLibrarysRange) {
    struct Case {
        int32 outside;
        int32 mapped;
    } cases[] = {
        {0, 0},       {-70000, -70000}, {70000, 70000}, {-80000, -80000}, {69999, -139999},
        {-69999, -1}, {1, -70001},      {5, -70005},    {-1, -69999},     {INT32_MIN, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MotionMapResult(c.outside), c.mapped) << c.outside;
}

TEST_F(MotionLinkTest, OutsideResultsReachCallersMapped) {
    mEmu.addBoard(1, 27);
    LinkRef ref;
    ASSERT_EQ(MotionBoardLinkOpen(&ref.mLink, 1), 0);
    uInt16 words[4] = {0x0400, 493, 1, 0xFF0A};
    struct Case {
        int32_t result;
        int32 mapped;
    } cases[] = {{0, 0},           {-70000, -70000}, {70000, 70000}, {-80000, -80000},
                 {69999, -139999}, {-69999, -1},     {3, -70003}};
    for (const Case& c : cases) {
        // The fault is armed again before each send. None may be left over after the loop, because
        // the sends there expect the board's own answers.
        mEmu.injectFault(kQXEmuFaultResult, c.result, 1);
        EXPECT_EQ(ref.mLink->SendPacket(words, 4), c.mapped) << c.result;
    }
    // The board's own refusals.
    EXPECT_EQ(ref.mLink->SendPacket(words, 3), -70000 - kQXEmuMalformed);
    // The low byte of the first word carries the resource, and spaces start at 0x10, so 0x19 names
    // space 9. The other words match the packet that was accepted, which leaves the resource as
    // the sole reason for refusal.
    uInt16 toSpace9[4] = {0x0419, 493, 1, 0xFF0A};
    EXPECT_EQ(ref.mLink->SendPacket(toSpace9, 4), -70000 - kQXEmuBadResource);
}

// A transfer that fails with outside result 1 asks the board's status word.
TEST_F(MotionLinkTest, TransferFailureIsRefinedByTheBoardsStatusWord) {
    mEmu.addBoard(1, 27);
    LinkRef ref;
    ASSERT_EQ(MotionBoardLinkOpen(&ref.mLink, 1), 0);
    // Bit 0x20 in the status word wins even when reading that word reports 9. Without the bit, the
    // caller gets the result of the status read itself, and it skips the usual mapping: 9 stays 9
    // and does not become -70009.
    struct Case {
        uint16_t mcs;
        int32_t mcsResult;
        int32 result;
    } cases[] = {
        {0x20, 0, kQXMotionBoardBusy},
        {0x20, 9, kQXMotionBoardBusy},
        {0x10, 0, 0}, // ReadMCS succeeded: its own result
        {0x00, 9, 9}, // ReadMCS failed: its result, not mapped
    };
    for (const Case& c : cases) {
        mEmu.setMcs(c.mcs, c.mcsResult);
        uInt16 words[4] = {0x0400, 493, 1, 0xFF0A};
        uInt16 reply[36];
        // All three transfer methods must refine the failure in the same way, so each status case
        // runs through SendPacket, SendRead and SendReadLong.
        for (int op = 0; op < 3; op++) {
            mEmu.injectFault(kQXEmuFaultResult, 1, 1);
            // The count is passed by address, so it is set back to the full size of the reply
            // buffer before each operation.
            uInt32 count = 36;
            int32 r = op == 0   ? ref.mLink->SendPacket(words, 4)
                      : op == 1 ? ref.mLink->SendRead(words, 4, reply, &count)
                                : ref.mLink->SendReadLong(words, 4, reply, &count);
            EXPECT_EQ(r, c.result) << "status " << c.mcs << " op " << op;
        }
    }
    // Other failures do not ask.
    int32_t asked = mEmu.counter(kQXEmuMcsReads);
    // Result 2 takes the plain mapping, -70000 - 2, and the unchanged read counter shows that the
    // status word was left alone.
    mEmu.injectFault(kQXEmuFaultResult, 2, 1);
    uInt16 words[4] = {0x0400, 493, 1, 0xFF0A};
    EXPECT_EQ(ref.mLink->SendPacket(words, 4), -70002);
    EXPECT_EQ(mEmu.counter(kQXEmuMcsReads), asked);
}

TEST_F(MotionLinkTest, GetInfoAnswersEachItemFromItsSource) {
    mEmu.addBoard(7, 35);
    // Pairs of item number and value. The values differ from each other and from the board type
    // and the constants, so an index that reads the wrong item shows up as a wrong number.
    const uint32_t items[][2] = {{10001, 6}, {10009, 2},  {10002, 8},  {10003, 4},  {10004, 5},
                                 {10008, 3}, {10006, 16}, {10007, 17}, {10010, 20}, {10011, 21}};
    for (auto& item : items)
        mEmu.setPerif(7, item[0], item[1]);
    LinkRef ref;
    ASSERT_EQ(MotionBoardLinkOpen(&ref.mLink, 7), 0);
    // Indexed by the GetInfo index: 0 is the board type, 1 and 2 come from items 10006 and 10007,
    // 3 and 4 are the constants 60 and 30, and 5 onwards follow the remaining items in the order
    // they are listed above.
    const uint32_t expected[] = {35, 16, 17, 60, 30, 6, 2, 8, 4, 5, 3, 20, 21};
    for (uint32_t i = 0; i < 13; i++) {
        uInt32 v = 0xDEAD;
        EXPECT_EQ(ref.mLink->GetInfo(i, &v), 0) << i;
        EXPECT_EQ(v, expected[i]) << i;
    }
    // Constants ask nothing of the board; other indexes answer 0 and leave
    // the output alone.
    int32_t perifs = mEmu.counter(kQXEmuPerifReads), infos = mEmu.counter(kQXEmuInfoReads);
    // Index 13 is the first one past the table, and 0xFFFFFFFF would count as -1 if the index were
    // treated as signed.
    for (uint32_t i : {3u, 4u, 13u, 0xFFFFFFFFu}) {
        uInt32 v = 0xDEAD;
        EXPECT_EQ(ref.mLink->GetInfo(i, &v), 0);
        // Indexes 3 and 4 do write their constants, so the untouched marker is expected just for
        // the unknown ones.
        if (i > 4) {
            EXPECT_EQ(v, 0xDEADu);
        }
    }
    EXPECT_EQ(mEmu.counter(kQXEmuPerifReads), perifs);
    EXPECT_EQ(mEmu.counter(kQXEmuInfoReads), infos);
    uInt32 id = 0;
    EXPECT_EQ(ref.mLink->GetBoardId(&id), 0);
    EXPECT_EQ(id, 7u);
}

// The code for a null pointer depends on the method: GetInfo and ReadCSR have their own, while the
// transfers and QueryInterface share kQXBadPointer. Callers that compare codes rely on this
// difference.
TEST_F(MotionLinkTest, NullPointersGetTheirCodesAndReachNothing) {
    mEmu.addBoard(1, 27);
    LinkRef ref;
    ASSERT_EQ(MotionBoardLinkOpen(&ref.mLink, 1), 0);
    uInt16 words[4] = {0x0400, 493, 1, 0xFF0A};
    uInt16 reply[36];
    uInt32 count = 36;
    EXPECT_EQ(ref.mLink->GetInfo(0, nullptr), kQXMotionNullPointer);
    EXPECT_EQ(ref.mLink->ReadCSR(nullptr), kQXMotionNullStatusOut);
    EXPECT_EQ(ref.mLink->SendPacket(nullptr, 4), kQXBadPointer);
    EXPECT_EQ(ref.mLink->SendRead(nullptr, 4, reply, &count), kQXBadPointer);
    EXPECT_EQ(ref.mLink->SendRead(words, 4, nullptr, &count), kQXBadPointer);
    EXPECT_EQ(ref.mLink->SendReadLong(words, 4, reply, nullptr), kQXBadPointer);
    EXPECT_EQ(ref.mLink->QueryInterface(kQXIdMotionBoardLink, nullptr), kQXBadPointer);
    EXPECT_EQ(MotionBoardLinkOpen(nullptr, 1), kQXMotionNullPointer);
    // Opening the link reads board info but leaves no entry in this log, so zero means that none
    // of the refused transfers got through.
    EXPECT_EQ(mEmu.logCount(), 0u);
    // The reserved operations.
    EXPECT_EQ(ref.mLink->Reserved1(1, 2), 0);
    EXPECT_EQ(ref.mLink->Reserved2(1, 2), 0);
}

TEST_F(MotionLinkTest, ReadCsrAndHostThrottleReachTheBoard) {
    mEmu.addBoard(1, 34);
    LinkRef ref;
    ASSERT_EQ(MotionBoardLinkOpen(&ref.mLink, 1), 0);
    uInt16 csr = 0xFFFF;
    EXPECT_EQ(ref.mLink->ReadCSR(&csr), 0);
    EXPECT_EQ(csr, 0);
    // Board 1 now reports busy for 250 ticks of the emulator's clock. The test ends that period
    // through the imported Sleep instead of waiting in real time.
    mEmu.setBusy(1, 250);
    EXPECT_EQ(ref.mLink->ReadCSR(&csr), 0);
    EXPECT_EQ(csr, kQXEmuCsrBusy);
    // The library's Sleep is the emulator's clock.
    const QXMotionOutside& o = QXMotionImports();
    ASSERT_NE(o.mSleep, nullptr);
    uInt32 before = o.mTimeGetTime();
    o.mSleep(250);
    EXPECT_EQ(o.mTimeGetTime() - before, 250u);
    EXPECT_EQ(ref.mLink->ReadCSR(&csr), 0);
    EXPECT_EQ(csr, 0);
    EXPECT_EQ(ref.mLink->SetHostThrottle(0), 0);
    EXPECT_EQ(mEmu.throttle(1), 0);
}

// Opening an id that is already listed hands back the same link with one more reference, so two
// opens of board 1 and one of board 2 make two links, two initialisations and two outside objects.
TEST_F(MotionLinkTest, OneLinkPerBoardIdInitialisedAndOpenedOnce) {
    mEmu.addBoard(1, 27);
    mEmu.addBoard(2, 28);
    LinkRef a, b, c;
    ASSERT_EQ(MotionBoardLinkOpen(&a.mLink, 1), 0);
    ASSERT_EQ(MotionBoardLinkOpen(&b.mLink, 1), 0);
    ASSERT_EQ(MotionBoardLinkOpen(&c.mLink, 2), 0);
    EXPECT_EQ(a.mLink, b.mLink);
    EXPECT_NE(a.mLink, c.mLink);
    EXPECT_EQ(MotionBoardLinkCount(), 2);
    EXPECT_EQ(mEmu.counter(kQXEmuInitializes), 2);
    EXPECT_EQ(mEmu.counter(kQXEmuInfoReads), 2); // Open's one read per link
    EXPECT_EQ(mEmu.counter(kQXEmuObjects), 2);
    // The list keeps each link alive after its users let go.
    a.mLink->Release();
    b.mLink->Release();
    // Both references are already given back, so the holders must forget them before their
    // destructors run.
    a.mLink = b.mLink = nullptr;
    EXPECT_EQ(mEmu.counter(kQXEmuObjects), 2);
    // This drops the list's own references. Board 1's link has no other holder and goes at once,
    // taking its outside object with it.
    MotionBoardLinkReleaseAll();
    EXPECT_EQ(mEmu.counter(kQXEmuObjects), 1); // c still holds board 2's
}

TEST_F(MotionLinkTest, LinksThatCannotOpenAreNotKept) {
    struct Case {
        const char* name;
        int32_t initResult;
        uint32_t board;
        int32 result;
    } cases[] = {
        {"Initialize fails", 5, 1, -70005},
        {"Initialize fails far out", -80000, 1, -80000},
        {"no such board", 0, 99, -70000 - kQXEmuNoBoard},
    };
    mEmu.addBoard(1, 27);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, so that the last one starts with a working Initialize and its error
        // can come just from opening board 99.
        mEmu.setInitResult(c.initResult);
        // A non-null start value proves that a failed open clears the caller's pointer and does
        // not merely leave it as it was.
        IMotionBoardLink* link = reinterpret_cast<IMotionBoardLink*>(0x1);
        EXPECT_EQ(MotionBoardLinkOpen(&link, c.board), c.result);
        EXPECT_EQ(link, nullptr);
        EXPECT_EQ(MotionBoardLinkCount(), 0);
        // A failed open must also give back the outside object it created, not just stay off the
        // list.
        EXPECT_EQ(mEmu.counter(kQXEmuObjects), 0);
    }
}

TEST_F(MotionLinkTest, WithoutTheCommunicationLibraryLinksFailCleanly) {
    QXMotionDetach();
    // The library is bound again while "KQMtnCom.dll" cannot be found.
    std::filesystem::remove(mRoot.Host("C/kq-rt/system/KQMtnCom.dll"));
    // The file is gone, but a module that is still loaded could be found again by name, so this
    // load has to be dropped before QXMotionAttach runs.
    FreeLibrary(mEmuLib); // the fixture's load
    mEmuLib = nullptr;
    QXMotionAttach();
    EXPECT_FALSE(QXMotionHWBound());
    IMotionBoardLink* link = nullptr;
    EXPECT_EQ(MotionBoardLinkOpen(&link, 1), kQXFailed);
    EXPECT_EQ(link, nullptr);
    CResourceCommands commands;
    commands.Attach(1);
    // Command objects report through MotionStatus() rather than by return value. The failed open
    // shows here as kQXFailed, and a later Send without a link gives kQXMotionNoBoard.
    EXPECT_EQ(MotionStatus().Take(), kQXFailed);
    commands.Packet().Begin(1, 493);
    commands.Packet().Send();
    EXPECT_EQ(MotionStatus().Take(), kQXMotionNoBoard);
}

// ---- The command-object bases ----

TEST_F(MotionLinkTest, AttachReadsTheBoardsTypeAndCounts) {
    // An accepted type costs two peripheral reads, one for the axes and one for the spaces. A
    // refused type stops before them, so the board id stays 0 and the counts keep their defaults
    // of 4 and 3, although BoardType() still tells what was found.
    struct Case {
        uint32_t type;
        int32 status;
        uint32_t boardId;
        int32_t perifReads; // by a CResourceCommands attach
    } cases[] = {
        {25, 0, 5, 2},
        {27, 0, 5, 2},
        {28, 0, 5, 2},
        {31, 0, 5, 2},
        {32, 0, 5, 2},
        {34, 0, 5, 2},
        {35, 0, 5, 2},
        {36, 0, 5, 2},
        {37, 0, 5, 2},
        {26, kQXMotionNoBoard, 0, 0},
        {0, kQXMotionNoBoard, 0, 0},
        {33, kQXMotionNoBoard, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        mEmu.addBoard(5, c.type);
        mEmu.setPerif(5, kQXEmuAxes, 6);
        mEmu.setPerif(5, kQXEmuSpaces, 2);
        int32_t perifs = mEmu.counter(kQXEmuPerifReads);
        {
            CResourceCommands commands;
            commands.Attach(5);
            EXPECT_EQ(MotionStatus().Take(), c.status);
            EXPECT_EQ(commands.BoardType(), int32(c.type));
            EXPECT_EQ(commands.BoardId(), c.boardId);
            EXPECT_EQ(mEmu.counter(kQXEmuPerifReads) - perifs, c.perifReads);
            EXPECT_EQ(commands.AxisCount(), c.status ? 4u : 6u);
            EXPECT_EQ(commands.CoordinateCount(), c.status ? 3u : 2u);
            EXPECT_NE(commands.Link(), nullptr); // kept even when the type is refused
        }
        // Opening id 5 again would return the listed link, so the list is emptied to give the next
        // type a fresh one. The inner block has already ended, so the command object no longer
        // holds its reference.
        MotionBoardLinkReleaseAll();
    }
}

TEST_F(MotionLinkTest, ASecondAttachLetsTheFirstBoardGo) {
    mEmu.addBoard(1, 27);
    CResourceCommands commands;
    commands.Attach(1);
    ASSERT_EQ(MotionStatus().Take(), 0);
    // Board 2 does not exist: the object is left without a link, and its
    // packet no longer reaches board 1.
    commands.Attach(2);
    EXPECT_EQ(MotionStatus().Take(), -70000 - kQXEmuNoBoard);
    EXPECT_EQ(commands.Link(), nullptr);
    // Clearing the log here makes the zero count below speak for the packet that follows alone.
    mEmu.logClear();
    commands.Packet().Begin(1, 493);
    commands.Packet().Add16(1);
    commands.Packet().Send();
    EXPECT_EQ(MotionStatus().Take(), kQXMotionNoBoard);
    EXPECT_EQ(mEmu.logCount(), 0u);
}

TEST_F(MotionLinkTest, SelectAxisAndCoordinateSetTheResource) {
    mEmu.addBoard(1, 27);
    CResourceCommands commands;
    commands.Attach(1);
    ASSERT_EQ(MotionStatus().Take(), 0);
    // The rows run in order on one object, and a refused row must show the values left by the row
    // before. Axis n gives resource n and space n gives 0x10 + n, so space 2 is 0x12. Selecting
    // one kind sets the other back to 0.
    struct Case {
        bool axis;
        uint32_t n;
        int32 status;
        uint32_t resource, selAxis, selSpace;
    } cases[] = {
        {true, 3, 0, 3, 3, 0},
        {false, 2, 0, 0x12, 0, 2},
        {true, 5, kQXMotionNoResource, 0x12, 0, 2}, // 4 axes: nothing changes
        {true, 4, 0, 4, 4, 0},
        {false, 4, kQXMotionNoResource, 4, 4, 0}, // 3 spaces
        {false, 0, 0, 0x10, 0, 0},                // the bases accept 0
        {true, 0, 0, 0, 0, 0},
        {true, 0xFFFFFFFF, kQXMotionNoResource, 0, 0, 0},
    };
    for (const Case& c : cases) {
        if (c.axis)
            commands.SelectAxis(c.n);
        else
            commands.SelectCoordinate(c.n);
        EXPECT_EQ(MotionStatus().Take(), c.status) << c.n;
        EXPECT_EQ(commands.Resource(), c.resource) << c.n;
        EXPECT_EQ(commands.Axis(), c.selAxis) << c.n;
        EXPECT_EQ(commands.Coordinate(), c.selSpace) << c.n;
    }
}

TEST_F(MotionLinkTest, VariableRangesAndReferences) {
    mEmu.addBoard(1, 34);
    mEmu.addBoard(2, 25);
    CVariableCommands commands;
    commands.Attach(1);
    ASSERT_EQ(MotionStatus().Take(), 0);
    EXPECT_EQ(commands.FirstLimit(), 60u);
    EXPECT_EQ(commands.SecondLimit(), 30u);
    // While no variable byte is set, every range passes.
    EXPECT_TRUE(commands.IsVariableUnset());
    // The same arguments are refused further down, once SetVariable has been called, so it is the
    // unset variable byte that lets them pass here.
    EXPECT_EQ(commands.CheckVariableRange(0x0100, 1, 0), 1);
    EXPECT_EQ(MotionStatus().Take(), 0);
    commands.SetVariable(3);
    EXPECT_FALSE(commands.IsVariableUnset());
    // Bit 0x4000 picks the second limit, 30, over the first, 60, and bit 0x8000 does not count
    // towards the number. A range passes when number plus count stays within the limit: 58 + 2 =
    // 60 passes and 59 + 2 = 61 fails; 0x401C is 28, so a count of 2 passes and 3 fails.
    struct Range {
        uint32_t reference, count, allowZero;
        int32 inside;
    } ranges[] = {
        {0x4005, 2, 0, 1},      {59, 2, 0, 0},     {0x0100, 1, 0, 0}, {0x0100, 1, 1, 0}, {58, 2, 0, 1},
        {0x8000 | 58, 2, 0, 1}, {0x401C, 2, 0, 1}, {0x401C, 3, 0, 0}, {0x0000, 0, 1, 1}, {0xFFFFFFFF, 1, 0, 0},
    };
    for (const Range& r : ranges) {
        EXPECT_EQ(commands.CheckVariableRange(r.reference, r.count, r.allowZero), r.inside) << r.reference;
        EXPECT_EQ(MotionStatus().Take(), r.inside ? 0 : kQXMotionBadVariable) << r.reference;
    }
    // Kind 1 adds 0x4000 and is limited to 30, kind 0 is limited to 60, and kind 2 passes 500
    // through. Unless keepPlain is set, 0x8000 is added as well, so 3 of kind 1 becomes 0xC003 and
    // 60 of kind 0 becomes 0x803C. Number 0 is accepted on the type 34 board but refused on type
    // 25. A refused reference leaves the output untouched.
    struct Ref {
        uint32_t board;
        uint32_t n, kind, keepPlain;
        int32 status;
        uint32_t out;
    } refs[] = {
        {1, 31, 1, 0, kQXMotionBadVariable, 0xAAAA},
        {1, 3, 1, 0, 0, 0xC003},
        {1, 3, 0, 1, 0, 3},
        {1, 60, 0, 0, 0, 0x803C},
        {1, 61, 0, 0, kQXMotionBadVariable, 0xAAAA},
        {1, 0, 0, 1, 0, 0},
        {1, 500, 2, 1, 0, 500},
        {2, 0, 0, 1, kQXMotionBadVariable, 0xAAAA},
        {2, 1, 1, 1, 0, 0x4001},
    };
    // No variable byte is set on this object, yet its reference to 0 is still refused, so
    // EncodeVariableRef does not share the free pass that CheckVariableRange gives.
    CVariableCommands onType25;
    onType25.Attach(2);
    ASSERT_EQ(MotionStatus().Take(), 0);
    for (const Ref& r : refs) {
        uInt32 out = 0xAAAA;
        (r.board == 1 ? commands : onType25).EncodeVariableRef(r.n, r.kind, r.keepPlain, &out);
        EXPECT_EQ(MotionStatus().Take(), r.status) << r.n;
        EXPECT_EQ(out, r.out) << r.n;
    }
    // The variable byte travels in the terminator.
    commands.Packet().Begin(0x51, 480);
    commands.Packet().Send();
    ASSERT_EQ(MotionStatus().Take(), 0);
    // The high byte is the 3 given to SetVariable, and the low byte 0x0A is the one that also ends
    // the hand-built packets above.
    EXPECT_EQ(LastWords().back(), 0x030A);
}

// This class attaches like the others, but its register calls send no packet: a read stores 0 and
// a write does nothing, both without an error status.
TEST_F(MotionLinkTest, NullResourceCommandsAttachAndAnswerZero) {
    mEmu.addBoard(1, 31);
    CNullResourceCommands commands;
    commands.Attach(1);
    EXPECT_EQ(MotionStatus().Take(), 0);
    // Starting from 0xFFFF shows that the 0 was written by ReadRegister.
    uInt16 reg = 0xFFFF;
    commands.ReadRegister(4, &reg);
    commands.SetRegister(4, 9);
    EXPECT_EQ(reg, 0);
    EXPECT_EQ(MotionStatus().Take(), 0);
    EXPECT_EQ(mEmu.logCount(), 0u);
}

} // namespace
