// What the datagram transport (realsocket.h) asks of the reliable channels
// and connection ends that ride on it. The table in place is the library's
// own channel (distributor.h) and ends (quillonsocket.h); the transport's
// own tests install channels that record what they are asked.
#pragma once

#include <cstdint>

#include "qxseams.h"

class Distributor;   // a reliable channel to one peer (address, port)
class QuillonSocket; // a connection end on a channel
class RealSocket;

struct QnChannelSeams {
    // A new channel to the peer over owner, with its first reference and the
    // largest transmit and receive windows in datagrams; null when none can
    // be made.
    Distributor* (*make)(uint32_t address, uint16_t port, RealSocket* owner, int32_t maxTransmit, int32_t maxReceive);
    // Reference counts; the transport changes them under its table lock.
    void (*addRef)(Distributor* ch);
    void (*release)(Distributor* ch);
    // The channel's own id, and the setter of its peer's (0: giving the
    // channel up sends nothing back).
    uint32_t (*id)(Distributor* ch);
    void (*setPeerId)(Distributor* ch, uint32_t id);
    // A received message or acknowledgement (command 16 or 17).
    void (*receive)(Distributor* ch, const uint8_t* bytes, uint32_t length);
    // Delivers one in-order message: true when more wait.
    bool (*processNext)(Distributor* ch);
    // Sends one datagram: true when more wait now.
    bool (*transmit)(Distributor* ch);
    // The retry timer with the ms since the last pass; writes the ms it
    // wants to wait now. False: the channel has timed out.
    bool (*retry)(Distributor* ch, uint32_t* elapsed);
    // Gives the channel up: every end on it learns the code.
    void (*disconnect)(Distributor* ch, int32_t code);
    // The end with this socket id that is not closing, with a use added;
    // null when none.
    QuillonSocket* (*findEnd)(Distributor* ch, uint32_t socketId);
    // Settings (the transport has already bounded the windows).
    void (*setDisconnectTimeout)(Distributor* ch, uint32_t ms);
    void (*setPingTimeout)(Distributor* ch, uint32_t us);
    void (*setTransmitWindow)(Distributor* ch, uint32_t n);
    void (*setReceiveWindow)(Distributor* ch, uint32_t n);
    void (*setCoalescing)(Distributor* ch, bool on);
    // Connection ends: the peer's socket id, the use count, a wake-up of
    // every waiter, and the end's Reset with a code.
    uint32_t (*endPeerId)(QuillonSocket* end);
    void (*endAddUse)(QuillonSocket* end);
    void (*endDropUse)(QuillonSocket* end);
    void (*endWake)(QuillonSocket* end);
    void (*endReset)(QuillonSocket* end, int32_t code);
};
// The library's own channels and ends.
extern QXSeam<QnChannelSeams> gQnChannelSeams;
