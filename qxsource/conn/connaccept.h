// The accept loop that every listener of the engine shares: the host
// protocol's, the TCP VI Server's and the HTTP server's.
//
//     ConnAcceptor a{"TSListenCallback", &m.listener, &m.params.acceptsPerPass,
//                    &m.acceptOcc, &m.acceptHdlr, &m, Accepted, nullptr, Failed};
//     ConnAcceptLoop(&a);   // after the listener opens
//
// Each pass takes the connections already waiting (at most *perPass of
// them; the rest on the next pass of the main loop, through the owner's
// occurrence handler that calls ConnAcceptMore) and leaves a wait armed, so
// that the listener is never deaf. A wait that completes later comes back
// through the listener's callback, hands its connection over and runs the
// next pass.
//
// Main thread (the network layer's callbacks run there).
#pragma once

#include "qxapi/connect.h"
#include "qxtypes.h"

struct ConnAcceptor {
    // Names the listener in reports of an event that is not an accept.
    const char* name;
    // The owner's listener word (0: closed; the loop then stops).
    uInt32* listener;
    // Accepts per pass (at least one); null: every waiting connection.
    const int32* perPass;
    // The owner's occurrence and its handler (ConnAcceptMore) that run the
    // next pass; null or 0: none.
    uInt32* moreOcc;
    uInt32* moreHdlr;
    void* owner;
    // A new connection from peer: the owner takes it (or closes it).
    void (*accepted)(void* owner, uInt32 nc, const NCAddr& peer);
    // Whether the owner is stopping: no further wait is armed (null: never).
    bool (*stopping)(void* owner);
    // A wait failed: with the accept event (inEvent) or at once.
    void (*failed)(void* owner, MgErr err, bool inEvent);
};

// One pass. The result of the last wait: kNCErrPending (armed, or, when
// there was no memory for the wait, the next pass due shortly through the
// owner's handler), 0 (the pass ended at its bound, or the listener is
// closed or the owner stopping), or the error the owner was told of.
MgErr ConnAcceptLoop(ConnAcceptor* a);

// Occurrence handler for the next pass (arg: the ConnAcceptor).
void ConnAcceptMore(void* acceptor);

// A listener that could not start, told to whoever runs the engine (on the
// console and in the debug log, whatever the report switches): which
// server, which address and port, why, and the settings that change them.
// address in host order; err the network layer's error of the listener's
// creation. For example: "The TCP VI Server cannot listen on 127.0.0.1
// port 3363: the port is already in use there (by another program, or
// another qxengine); stop that program, or set server.tcp.port or
// server.tcp.ListenAddress in C:\kq-rt.ini".
void ConnListenFailed(const char* server, uInt32 address, uInt16 port, MgErr err, const char* portSetting,
                      const char* addressSetting);

// The address a server listens on, in host order, from its settings key:
// 127.0.0.1 when the key is missing or empty. A value that is not four
// dotted decimal parts (a host name, an IPv6 address, a typing slip) is
// told to whoever runs the engine (console and debug log, whatever the
// report switches) and loopback is used.
uInt32 ConnListenAddressSetting(const char* server, const char* setting);
