// The bytes of a file the fixture builder wrote into VI_FIXTURE_DIR (a VI,
// a resource file), for a test host to download.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/resfixture/resfixture.h"

namespace qxtest {

inline std::vector<uint8_t> Fixture(const std::string& name) {
    auto b = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/" + name);
    EXPECT_TRUE(b.has_value()) << name;
    return b.value_or(std::vector<uint8_t>{});
}

} // namespace qxtest
