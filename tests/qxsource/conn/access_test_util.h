// Helpers of the access-list tests: lists as AZ handles of short strings,
// tables built from them (the build's result in err) and disposed at the
// end, IPv4 addresses. Shared with the benchmarks: no test framework here.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accesstables.h"

namespace qxtest::access {

constexpr uInt32 IP(uInt32 a, uInt32 b, uInt32 c, uInt32 d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A CPStr list in an AZ handle.
struct List {
    explicit List(const std::vector<std::string>& entries) : h(QxNewAccessList(entries)) {}
    ~List() { AZDisposeHandle(reinterpret_cast<UHandle>(h)); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    CPStrHandle h = nullptr;
};

struct HostTable {
    explicit HostTable(const std::vector<std::string>& entries) : list(entries) {
        err = QXSSpecifyTcpAccess(&table, list.h);
    }
    ~HostTable() { QXSSpecifyTcpAccess(&table, nullptr); }
    List list;
    TcpAccessTable table = nullptr;
    MgErr err = 0;
};

struct ViTable {
    explicit ViTable(const std::vector<std::string>& entries) : list(entries) {
        err = QXSSpecifyViAccess(&table, list.h);
    }
    ~ViTable() { QXSSpecifyViAccess(&table, nullptr); }
    List list;
    ViAccessTable table = nullptr;
    MgErr err = 0;
};

} // namespace qxtest::access
