// The free-memory figure QnAvailableMemory saturates (bytes). The least
// table is the real one: the kernel's memory statistics (free pages times
// 4096 plus the kernel heap's free bytes). Tests scope their own figure.
#pragma once

#include <cstdint>

#include "qxseams.h"

struct QnMemorySeams {
    uint64_t (*available)();
};
extern QXSeam<QnMemorySeams> gQnMemorySeams;
