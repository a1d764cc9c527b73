// Paths made from their text for tests: a path the test owns (destroyed with
// the object) and a bare one the caller destroys. Both fail the test, without
// ending it, when the text does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mgsource/pathmgr.h"

namespace qxtest {

// A path owned by the test: null until made from a text, destroyed with the object.
struct TestPath {
    TestPath() = default;
    explicit TestPath(const std::string& text) {
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), kMgErrNone) << text;
    }
    ~TestPath() { FDestroyPath(&p); }
    TestPath(const TestPath&) = delete;
    TestPath& operator=(const TestPath&) = delete;
    operator Path() const { return p; }
    Path p = nullptr;
};

// A new path from its text; the caller destroys it.
inline Path TextPath(const std::string& text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), kMgErrNone) << text;
    return p;
}

} // namespace qxtest
