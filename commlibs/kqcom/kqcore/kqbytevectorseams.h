// The byte vector's own measure (kqbytevector.cpp): the allocator of every
// byte vector. The least table is the real service, the C library's
// realloc; nothing installs another, a test that makes allocations fail puts
// its table in for a while (tests/support/seam_scope.h).
#pragma once

#include <cstddef>

#include "qxseams.h"

struct KQByteVectorSeams {
    void* (*reallocate)(void* block, size_t size);
};
extern const KQByteVectorSeams kKQByteVectorSeamsLeast;
extern QXSeam<KQByteVectorSeams> gKQByteVectorSeams;
