// LStrOutput: text collected in a long-string handle through the engine's
// printf, only while enabled; copies, detaching and clearing.

#include "mgsource/text/StringClasses.h"

#include <gtest/gtest.h>

#include <string>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"

namespace {

std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), (*h)->cnt) : "";
}

TEST(LStrOutput, CollectsOnlyWhileEnabled) {
    LStrOutput out;
    ASSERT_NE(out.Handle(), nullptr);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(out.Handle())), 68);
    EXPECT_EQ(out.Printf("dropped %d", 1), 0);
    EXPECT_EQ(Text(out.Handle()), "");
    out.SetEnabled(true);
    out.Open(0);
    EXPECT_EQ(out.Printf("n=%d", 42), 4);
    EXPECT_EQ(out.Printf(" %s\\n", "end"), 6); // the escape "\\n" in a format writes CR LF
    out.Flush();
    EXPECT_EQ(Text(out.Handle()), "n=42 end\r\n");
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(out.Handle())), 4 + 10);

    LStrOutput copy(out);
    EXPECT_NE(copy.Handle(), out.Handle());
    EXPECT_TRUE(copy.Enabled());
    copy.Printf("+");
    EXPECT_EQ(Text(copy.Handle()), "n=42 end\r\n+");
    EXPECT_EQ(Text(out.Handle()), "n=42 end\r\n");

    out.Clear();
    EXPECT_EQ(Text(out.Handle()), "");
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(out.Handle())), 68);

    LStrHandle h = copy.DetachHandle();
    EXPECT_EQ(copy.Handle(), nullptr);
    EXPECT_EQ(copy.Printf("ignored"), 0); // no handle: nothing to write into
    EXPECT_EQ(Text(h), "n=42 end\r\n+");
    DSDisposeHandle(reinterpret_cast<UHandle>(h));

    LStrOutput assigned;
    assigned = out;
    EXPECT_EQ(Text(assigned.Handle()), "");
    EXPECT_TRUE(assigned.Enabled());
}

} // namespace
