// The networking library's narrow string class and text duplication.
//
// Duplicates handed to C-heap owners come from malloc and are freed with
// StubMallocFree; narrow copies for the library's own readers come from
// operator new[]. No state, no locks.

#include "quillon/qnstring.h"

#include <cstdlib>
#include <cstring>
#include <new>

size_t QnWideLength(const char16_t* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

AString AString::operator+(const char* right) const {
    AString sum(*this);
    if (right != nullptr) sum.mText.append(right);
    return sum;
}

char16_t* QnWideDup(const char16_t* text) {
    if (text == nullptr) return nullptr;
    size_t bytes = (QnWideLength(text) + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

char16_t* NarrowToWideDup(char16_t* old, const char* text, int32_t n) {
    if (text == nullptr || text[0] == 0 || n <= 0) return nullptr;
    // Zeroed, so that the characters after a text shorter than n are
    // terminators rather than whatever the heap held.
    auto* wide = static_cast<char16_t*>(std::calloc(size_t(n) + 1, sizeof(char16_t)));
    if (wide == nullptr) return nullptr;
    for (int32_t i = 0; i < n && text[i] != 0; ++i)
        wide[i] = QnNarrowToWideChar(text[i]);
    std::free(old);
    return wide;
}

char* WideToNarrowDup(const char16_t* text) {
    if (text == nullptr) {
        char* empty = new (std::nothrow) char[1];
        if (empty != nullptr) empty[0] = 0;
        return empty;
    }
    size_t length = QnWideLength(text);
    char* narrow = new (std::nothrow) char[2 * length + 1];
    if (narrow == nullptr) return nullptr;
    size_t i = 0;
    for (; i < length; ++i)
        if (!QnWideToNarrowChar(text[i], &narrow[i])) break;
    // The conversion stops at a character without a narrow form; the text
    // ends there.
    std::memset(narrow + i, 0, 2 * length + 1 - i);
    return narrow;
}
