/*
 * Exercises the exception type, its conversion at catch boundaries, and the call stacks captured
 * for error reports. Errors thrown inside Boundary reach QXExceptFromCurrent, which turns them
 * into a QXExcept with an error code; processor exceptions go on to an outer handler instead.
 * Captures follow the chain of saved frame pointers, either from running code, where Recurse
 * supplies enough depth, or from a starting point handed to CaptureFrom. The captured addresses
 * are then passed through StackFrames to be resolved to names.
 */
#include "mgsource/debug/qxexcept.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "mgsource/debug/dbgtools.h"
#include "tests/support/report_capture.h"

namespace {

// A call chain whose frames all keep their frame pointers; the innermost
// call captures.
__attribute__((noinline)) int32 Recurse(int32 depth, CallStack* stack, int32 skip) {
    if (depth == 0) {
        stack->Capture(skip);
        return stack->Depth();
    }
    int32 r = Recurse(depth - 1, stack, skip);
    asm volatile("" ::: "memory"); // keep the call from becoming a tail call
    return r;
}

// Converts whatever fn throws, the way module boundaries do.
template <typename Fn> MgErr Boundary(Fn fn, QXExcept* out = nullptr) {
    try {
        fn();
        return kMgErrNone;
    } catch (...) {
        // QXExceptFromCurrent works on the exception being handled, so it has to run inside this
        // handler. When fn throws nothing, out stays untouched.
        QXExcept e;
        MgErr err = QXExceptFromCurrent(e).GetError();
        if (out) *out = e;
        return err;
    }
}

TEST(QXExcept, CutsFileAndFormatsText) {
    // Longer than the file field holds: 31 of the 40 characters survive, and what() shows the cut
    // name too.
    const std::string file(40, 'f');
    QXExcept e(7, "Path too long", file.c_str(), 170);
    EXPECT_EQ(e.GetError(), 7);
    EXPECT_EQ(std::string(e.GetFile()), file.substr(0, 31));
    EXPECT_EQ(e.GetLine(), 170);
    EXPECT_STREQ(e.GetDetail(), "Path too long");
    EXPECT_EQ(std::string(e.what()),
              "QXExcept. Err=7, File=" + file.substr(0, 31) + ", Line=170, Detail='Path too long'");
    const std::string detail(300, 'd');
    QXExcept longer(1, detail.c_str(), nullptr, 1);
    EXPECT_EQ(std::strlen(longer.GetDetail()), 127u);
    EXPECT_STREQ(longer.GetFile(), "");
    EXPECT_LE(std::strlen(longer.what()), 255u);
}

TEST(QXExceptFromCurrent, ConvertsEveryKindOfThrow) {
    qxtest::ReportCapture capture;
    EXPECT_EQ(Boundary([] { throw std::bad_alloc(); }), kMgErrMemFull);
    // Running out of memory has its own error code and is not reported as unknown; the int thrown
    // next is, which raises the count to 1.
    EXPECT_EQ(capture.Count("Caught unknown exception"), 0);
    EXPECT_EQ(Boundary([] { throw 5; }), kMgErrGeneric);
    EXPECT_EQ(capture.Count("Caught unknown exception"), 1);
    EXPECT_EQ(Boundary([] { throw std::string("foreign"); }), kMgErrGeneric);
    EXPECT_EQ(Boundary([] {}), kMgErrNone);

    QXExcept converted;
    EXPECT_EQ(Boundary([] { throw QXExcept(13, "detail", "file.cpp", 9); }, &converted), 13);
    EXPECT_STREQ(converted.GetDetail(), "detail");
    EXPECT_STREQ(converted.GetFile(), "file.cpp");
    EXPECT_EQ(converted.GetLine(), 9);
    EXPECT_GT(converted.GetCallStack().Depth(), 0);
}

TEST(QXExceptFromCurrent, KeepsTheCapturedStack) {
    QXExcept original(3, "x", "y", 1);
    QXExcept converted;
    try {
        throw original;
    } catch (...) {
        // The result must carry the stack that original recorded, not a new one taken in this
        // handler, so the frames are compared one by one below.
        QXExceptFromCurrent(converted);
    }
    ASSERT_EQ(converted.GetCallStack().Depth(), original.GetCallStack().Depth());
    for (int32 i = 0; i < original.GetCallStack().Depth(); ++i)
        EXPECT_EQ(converted.GetCallStack().Frame(i), original.GetCallStack().Frame(i));
}

TEST(QXExceptFromCurrent, LetsProcessorExceptionsPass) {
    bool seen = false;
    try {
        try {
            throw SEH_Exception(0xC0000005);
        } catch (...) {
            QXExcept e;
            // This call does not return normally: the processor exception leaves the inner handler
            // and reaches the outer one with its code intact.
            QXExceptFromCurrent(e);
        }
    } catch (const SEH_Exception& seh) {
        seen = seh.Code() == 0xC0000005;
    }
    EXPECT_TRUE(seen);
}

TEST(CallStack, DeepChainFillsTheCaptureAndSkipsInnermost) {
    DbgCallStack all, skipped;
    EXPECT_EQ(Recurse(30, &all, 0), kDbgCallStackFrames);
    EXPECT_EQ(Recurse(30, &skipped, 3), kDbgCallStackFrames);
    // Inside the recursion every return address is the same one; entry 0 of
    // the unskipped capture returns into Recurse too.
    for (int32 i = 1; i < kDbgCallStackFrames; ++i)
        EXPECT_EQ(all.Frame(i), all.Frame(1));
    // Skipping 3 makes the former entry 3 the first one, and inside the recursion that equals
    // entry 1.
    EXPECT_EQ(skipped.Frame(0), all.Frame(1));
}

TEST(CallStack, ShallowChainEndsAtTheOutermostFrame) {
    // Two frames on this stack: the outer one's saved frame pointer is 0.
    volatile uInt32 chain[4];
    // Each frame is a pair of words, the saved frame pointer and then the return address. The walk
    // takes 0x1111, follows chain[0] to chain[2], takes 0x2222 and stops at the 0.
    chain[0] = uInt32(uintptr_t(&chain[2]));
    chain[1] = 0x1111;
    chain[2] = 0;
    chain[3] = 0x2222;
    DbgCallStack stack;
    stack.CaptureFrom(const_cast<uInt32*>(chain), nullptr, 0);
    ASSERT_EQ(stack.Depth(), 2);
    EXPECT_EQ(stack.Frame(0), 0x1111u);
    EXPECT_EQ(stack.Frame(1), 0x2222u);
    // A chain that points downwards (a loop) ends too.
    chain[2] = uInt32(uintptr_t(&chain[0]));
    stack.CaptureFrom(const_cast<uInt32*>(chain), nullptr, 0);
    EXPECT_EQ(stack.Depth(), 2);
}

TEST(CallStack, OtherThreadsCaptureTheirOwnStack) {
    DbgCallStack stack;
    std::thread t([&] { Recurse(20, &stack, 0); });
    t.join();
    EXPECT_EQ(stack.Depth(), kDbgCallStackFrames);
}

TEST(CallStack, CaptureFromTakesTheInstructionPointer) {
    ExceptCallStack stack;
    int marker = 0;
    stack.CaptureFrom(nullptr, &marker, 0);
    ASSERT_GE(stack.Depth(), 1);
    EXPECT_EQ(stack.Frame(0), uInt32(uintptr_t(&marker)));
    ExceptCallStack skipped;
    skipped.CaptureFrom(nullptr, &marker, 1);
    // The instruction pointer counts as entry 0, so skipping one entry drops it.
    EXPECT_NE(skipped.Frame(0), uInt32(uintptr_t(&marker)));
}

TEST(CallStack, ForeignFramePointersEndTheWalk) {
    // A frame pointer outside this thread's stack (heap memory holding a
    // plausible chain) is never followed.
    DbgCallStack stack;
    auto* heap = new uInt32[4]{0, 0x1234, 0, 0};
    // If followed, this chain would yield 0x1234; depth 0 shows that not even its first frame is
    // taken.
    heap[0] = uInt32(uintptr_t(&heap[2]));
    stack.CaptureFrom(heap, nullptr, 0);
    EXPECT_EQ(stack.Depth(), 0);
    delete[] heap;
    stack.CaptureFrom(reinterpret_cast<void*>(0x10), nullptr, 0);
    EXPECT_EQ(stack.Depth(), 0);
}

TEST(StackFrames, ResolveNamesEveryFrameUnknown) {
    DbgCallStack stack;
    Recurse(5, &stack, 0);
    StackFrames* frames = stack.GetFrames();
    ASSERT_EQ(frames->Count(), stack.Depth());
    ResolvedFrameTable* table = frames->Resolve();
    ASSERT_EQ(table->count, stack.Depth());
    for (int32 i = 0; i < table->count; ++i) {
        EXPECT_EQ(table->entries[i].address, stack.Frame(i));
        EXPECT_STREQ(table->entries[i].name, "<unknown>");
        EXPECT_EQ(table->entries[i].offset, 0u);
    }
    // The table has its own release function, while the StackFrames object from GetFrames is the
    // caller's to delete.
    FreeResolvedFrames(table);
    char small[4];
    uInt32 offset = 9;
    // A name that does not fit is cut to size - 1 characters plus the zero, so 4 bytes hold "<un",
    // and the call still succeeds.
    EXPECT_TRUE(frames->LookupSymbol(1, small, sizeof small, &offset));
    EXPECT_STREQ(small, "<un");
    EXPECT_EQ(offset, 0u);
    delete frames;
}

TEST(Shortcuts, AnswerZero) {
    EXPECT_EQ(ResolveShortcut("C:\\x.lnk"), 0);
    EXPECT_EQ(FreeShellItem(nullptr), 0);
    EXPECT_EQ(StrRetToStr(nullptr, nullptr, nullptr), 0);
}

} // namespace
