// The engine's asynchronous socket (host class 1), built on the NC layer:
// the socket the component core's socket forwards to.
//
// Every NC completion carries the socket's cookie in the socket jar, never
// its pointer, so a completion for a socket that is gone does nothing. Data
// read at once is delivered on the main thread (posted); completions run on
// the thread that runs the NC layer's occurrence dispatch.

#pragma once

#include "commlibs/kqcom/kqcore/kqsocket.h"

// Creates and disposes the socket jar. Init comes right after the diagram
// publishing refnums are set up; Uninit before they are ended: it closes
// the live sockets quietly (no report to their callbacks) and later
// Releases of them stay safe. Both idempotent.
MgErr QXAsyncSocketInit();
void QXAsyncSocketUninit();

// A new socket (one reference), or null when the jar is missing or full.
IKQAsyncSocket* QXAsyncSocketCreate();

// The bounds of connects and writes asked to wait without end (time-out
// -1), in ms (30000 by default); each answers the previous bound. A write
// ended by its bound closes the socket.
int32 QXAsyncSocketSetConnectBound(int32 ms);
int32 QXAsyncSocketSetWriteBound(int32 ms);
// The period of the demo server's ticks in ms (2000 by default; 0 ticks at
// every dispatch step); answers the previous period.
int32 QXAsyncSocketSetDemoTick(int32 ms);
// Sockets alive (diagnostics and tests).
int32 QXAsyncSocketLiveCount();
