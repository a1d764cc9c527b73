// LStrOutput: a text sink that collects formatted text in a DS long-string
// handle. It offers the operations of the engine's string outputs in their
// slot order (destructor, Open, Printf, VPrintf, Flush), keeps its own state
// and no re-entrancy flag or message count, and is used by one thread at a
// time.
#pragma once

#include <cstdarg>

#include "qxtypes.h"

class LStrOutput {
public:
    // A 68-byte handle holding count 0, not enabled. Throws std::bad_alloc
    // when the handle cannot be allocated (module boundaries turn that into
    // error 2).
    LStrOutput();
    // Duplicates the other's handle (and its enabled word); throws as above.
    LStrOutput(const LStrOutput& other);
    LStrOutput& operator=(const LStrOutput& other);
    virtual ~LStrOutput();

    // Nothing to open or flush: the text stays in the handle.
    virtual void Open(int32 mode);
    // Appends the formatted text when there is a handle and the sink is
    // enabled; returns the bytes appended (0 when nothing was, also when the
    // handle could not grow: the text is dropped).
    virtual int32 Printf(const char* format, ...);
    virtual int32 VPrintf(const char* format, va_list args);
    virtual void Flush();

    // Hands the handle to the caller; the sink then holds none.
    LStrHandle DetachHandle();
    // Back to 68 bytes and count 0.
    void Clear();

    LStrHandle Handle() const { return mText; }
    bool Enabled() const { return mEnabled != 0; }
    void SetEnabled(bool on) { mEnabled = on ? 1 : 0; }

private:
    LStrHandle mText = nullptr;
    int32 mEnabled = 0;
};
