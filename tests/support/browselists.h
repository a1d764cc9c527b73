// Browse lists as a TLTP server sends them, built for tests: an array of item
// names, the item types as nested arrays of flattened samples, 32-bit
// permission arrays and attributes carrying them. Shared by the browser's own
// tests and the engine's tests over the scripted server.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/kqcore/kqservices.h"

namespace browselists {

inline CZPFlex* Names(const std::vector<const char*>& names) {
    CZPFlex* f = new CZPFlex();
    const int32 n = int32(names.size());
    EXPECT_EQ(f->SetStringArray(0x0900, 1, &n, names.data(), 0), kS_OK);
    return f;
}

// A value's flattened bytes.
inline std::vector<uChar> Flattened(CZPFlex* value) {
    CZPFlex* blob = new CZPFlex();
    EXPECT_EQ(value->CopyToBlob(blob), kS_OK);
    std::vector<uChar> bytes(blob->GetBuffer(), blob->GetBuffer() + blob->GetSize());
    blob->Release();
    return bytes;
}

inline CZPFlex* ByteArray(const std::vector<uChar>& bytes) {
    CZPFlex* f = new CZPFlex();
    const int32 n = int32(bytes.size());
    EXPECT_EQ(f->SetArray(kFlexU8, 1, &n, n, bytes.data(), 0, 0), kS_OK);
    return f;
}

// An array of nested values (taking them over), of one or two dimensions
// (two: n rows of one element, each row its own pointer array).
inline CZPFlex* NestedArray(const std::vector<CZPFlex*>& elements, int32 ndims = 1) {
    std::vector<IKQBlob*> blobs;
    for (CZPFlex* e : elements)
        blobs.push_back(e->Blob());
    std::vector<const void*> rows;
    for (IKQBlob*& b : blobs)
        rows.push_back(&b);
    CZPFlex* f = new CZPFlex();
    int32 dims[2] = {int32(blobs.size()), 1};
    const void* pointers = ndims == 1 ? static_cast<const void*>(blobs.data()) : rows.data();
    EXPECT_EQ(f->SetFlexArray(ndims, dims, pointers, 0), kS_OK);
    for (CZPFlex* e : elements)
        e->Release();
    return f;
}

// Samples of three item types: a double, a string and a 32-bit integer.
inline std::vector<CZPFlex*> TypeSamples() {
    CZPFlex* d = new CZPFlex();
    d->SetDouble(1.5);
    CZPFlex* s = new CZPFlex();
    CKQStr text("x");
    s->SetString(&text);
    return {d, s, new CZPFlex(7)};
}

// The "Types" attribute: the flattened samples, the one at cut (if any) cut
// to three bytes.
inline CZPFlex* Types(int cut = -1) {
    std::vector<CZPFlex*> arrays;
    for (CZPFlex* sample : TypeSamples()) {
        std::vector<uChar> bytes = Flattened(sample);
        if (int(arrays.size()) == cut) bytes.resize(3);
        arrays.push_back(ByteArray(bytes));
        sample->Release();
    }
    return NestedArray(arrays);
}

inline CZPFlex* Int32Array(const std::vector<int32>& values, int32 ndims = 1) {
    CZPFlex* f = new CZPFlex();
    int32 dims[2] = {int32(values.size()), 1};
    EXPECT_EQ(f->SetArray(kFlexI32, ndims, dims, int32(values.size() * 4), values.data(), 0, 0), kS_OK);
    return f;
}

// Sets attribute name of list to attribute (taken over).
inline void Attach(CZPFlex* list, const char* name, CZPFlex* attribute) {
    CKQStr n(name);
    EXPECT_EQ(list->SetAttribute(&n, attribute), kS_OK);
    attribute->Release();
}

} // namespace browselists
