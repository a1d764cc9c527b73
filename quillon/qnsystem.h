// The networking library's small platform operations: its debug trace, its
// settings reader, its window-message poster and the free-memory figure.
#pragma once

#include <cstddef>
#include <cstdint>

// The library writes no diagnostics: every trace call sits behind this
// constant, so no trace text is part of its behaviour.
constexpr bool kQnTraceEnabled = false;
constexpr size_t kQnTraceSize = 1024;

// Formats a trace text into buf (kQnTraceSize bytes) with the bounded
// formatter; a text that does not fit ends in "..." and its terminator.
// Returns the length of the text in buf.
size_t QnTraceFormat(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The library's debug trace; skipped while kQnTraceEnabled is false.
template <typename... Args> inline void QnTrace(const char* format, Args... args) {
    if constexpr (kQnTraceEnabled) {
        char buf[kQnTraceSize];
        QnTraceFormat(buf, format, args...);
    }
}

// The settings reader of the library's settings file: on this target it reads
// nothing and answers the default, so every library setting keeps its
// default.
int32_t QnProfileGetInt(const char* section, const char* key, int32_t defaultValue, const char* file);

// Takes the place of posting a work item to a notification window: does
// nothing and answers 1 (success).
int32_t QnPostWindowMessage(void* window, uint32_t message, uintptr_t first, intptr_t second);

// Free memory in bytes as the kernel's memory statistics give it (free pages
// times 4096 plus the kernel heap's free bytes; qnmemoryseams.h), saturated
// at 0xFFFFFFFF.
uint32_t QnAvailableMemory();
