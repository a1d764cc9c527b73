// Paths and their text for tests: a path made from text that the test owns
// (destroyed with the object), a bare one the caller destroys (both fail the
// test, without ending it, when the text does not parse), and a path's text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"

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

// The path's text through FPathToDSString; false, with s left empty, when
// the path is null or has no text.
inline bool GetPathText(Path p, std::string* s) {
    s->clear();
    LStrHandle h = nullptr;
    if (!p || FPathToDSString(p, &h) != kMgErrNone || !h) return false;
    s->assign(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return true;
}

// The path's text, or "<none>" when it has none.
inline std::string PathText(Path p) {
    std::string s;
    return GetPathText(p, &s) ? s : std::string("<none>");
}

} // namespace qxtest
