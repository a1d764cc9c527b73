// Payload layouts of the TCP VI Server's requests and replies: property and
// method vectors (plain and plug-in entry forms), their reply vectors, the
// open-VI request and the inputs and outputs of a call by reference.
//
//     TCPPacketInflateHelper r(payload);
//     TSParamVector v;
//     MgErr err = TSReadParamVector(&r, form, &v);   // entries with value buffers
//     ... run the operation on v.entries ...
//     TSPutParamVectorReply(&packet, v, erri, ierr); // inside a two-pass build
//     v.Dispose();
//
// Every count read from the wire is bounded by the bytes left; an entry's
// size must lie inside the payload; a type descriptor passes TDValidate and
// must match the type the server expects; the buffers of values whose type
// the client chose stay within the form's budget. Errors: 1 (a count outside
// the allowed range), 2 (no memory, or past the budget), 42 (a malformed or
// mismatched element).
//
// The expected type of an entry comes from the object-class table
// (tstypeseams.h: GetPropertyTD, GetMethodParamTD), so a
// value typed otherwise is refused (42) and the member's buffer always has
// the member's own layout; a property whose value is a record no type
// describes is refused whatever type comes. Without one (members the object manager serves,
// entries with flag 0x04) the received type is taken and the buffer is at
// least 16 bytes. No locks.
#pragma once

#include <vector>

#include "qxsource/conn/objclass.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tstypeseams.h"
#include "qxsource/conn/vref.h"

// The any-type descriptor: an expected type that takes whatever type is
// received (compared by identity).
const TD* TSAnyTypeTD();
// The no-wire-type descriptor: the expected type of a property whose value
// is a record no type describes; no type a client sends matches it
// (compared by identity).
const TD* TSNoWireTypeTD();

// What a vector holds and how it is read.
struct TSVectorForm {
    bool property = true; // property vector (ids); else a method vector
    bool plugIn = false;  // plug-in entry form (codes 36-39)
    int32 classId = 1;    // application
    int32 methodId = -1;
    int32 expected = -1; // expected entry count, -1: any
    int32 shortfall = 0; // entries that may be left off the expected count
    // Bytes the values may take in all beyond the payload's own: the value
    // buffers of types the client chose and what each value takes for the
    // capacities its type gives; more is refused with 2. -1: no bound.
    int32 valueBudget = -1;
};

struct TSParamVector {
    int32 count = 0;
    QXAttrEntry* entries = nullptr; // DS pointer, count entries
    const TD** tds = nullptr;       // the received descriptor of each entry, or null
    bool property = true;
    bool plugIn = false;
    // Frees the values (with their handles), the property paths and the tables.
    void Dispose();
};

// Reads a vector (count, entries) at the reader's offset. The received
// descriptors point into the payload, which must outlive the vector.
MgErr TSReadParamVector(TCPPacketInflateHelper* r, const TSVectorForm& form, TSParamVector* v);

// Writes a reply vector (count; erri and ierr for properties; entries).
// Plug-in entries start with the entry flags; a plug-in property reply
// (code 37) adds the entry's property flags word after them, the same two
// words its request carried; a plug-in method reply (code 39) has the flags
// word only.
void TSPutParamVectorReply(TCPServerParamPacket* p, const TSParamVector& v, int32 erri, MgErr ierr);

// The open-VI request.
struct TSOpenVIRequest {
    uInt32 options = 0; // bits 0x1F only
    Path path = nullptr;
    uChar name[256] = {0};
    TD* typeTD = nullptr; // DS pointer
    uChar password[256] = {0};
    void Dispose();
};
MgErr TSReadOpenVIRequest(TCPPacketInflateHelper* r, TSOpenVIRequest* out);

// Calls by reference. Per connector-pane terminal i of fn (a function
// descriptor), in order: outputs carry 1 (wanted) or 0; inputs a size, then
// a descriptor equal to the terminal's (names ignored), value and pad, or 0
// (not wired). slots[i] receives the value (zero-filled storage of the
// terminal's type) and wanted[i] 1 for an input supplied or an output
// wanted, 0 otherwise.
MgErr TSReadCallInputs(TCPPacketInflateHelper* r, const TD* fn, void* const* slots, int32* wanted);
// The outputs: per terminal a size word; for a wanted output the
// terminal's descriptor, the value and the pad. An output whose flags hold
// 0x400 takes the value of the terminal in its low five bits.
void TSPutCallOutputs(TCPServerParamPacket* p, const TD* fn, void* const* slots, const int32* wanted);

// Connector-pane helpers over a function descriptor.
int32 TSTerminalCount(const TD* fn);
const TD* TSTerminalTD(const TD* fn, int32 i);
uInt16 TSTerminalFlags(const TD* fn, int32 i);
constexpr uInt16 kTSTermOutput = 0x100;
constexpr uInt16 kTSTermShares = 0x400;

// ---- The client's side: request vectors and their replies ----

// The type table that may follow a property vector's entries in memory:
// the marker, then one type pointer per entry. A property entry whose type
// is the any-type descriptor (TSAnyTypeTD) sends the type the table gives
// for its index; without the marker the request fails with 42.
constexpr uInt32 kTSTypeTableMarker = 0x54445054;

// Whether a code is one of the plug-in entry forms (36, 38).
bool TSPlugInCode(int32 code);

using TSTypeList = std::vector<const TD*>;
// The type each entry sends and expects back: its own, or for a property
// entry of the any-type, the one the type table after the entries gives.
MgErr TSEntryTypes(bool property, int32 count, const QXAttrEntry* vec, TSTypeList* out);

// A property (methodId < 0) or method vector request.
struct TSVectorSpec {
    int32 ref = 0;
    int32 classId = kQXClassApplication;
    int32 methodId = -1;
    int32 plugInWord = 0;
    int32 count = 0;
    const QXAttrEntry* vec = nullptr;
    const TD* const* types = nullptr;
    uInt32 flags = 0;
    int32 code = 0;
    int32 uniqueID = 0;
};

// Writes a property or method vector request (with its header when asked).
void TSPutParamVectorRequest(TCPServerParamPacket* p, const TSVectorSpec& v, bool header);

// The request body of a property or method vector without its header, in
// a new buffer (the caller frees it with DSDisposePtr). code selects the
// plain (1, 2, 5, 6, 22, 24) or plug-in (36, 38) entry form.
MgErr TCPPacketFlattenParams(int32 ref, int32 classId, int32 methodId, int32 plugInWord, int32 count,
                             const QXAttrEntry* vec, uInt32 flags, int32 code, UPtr* buffer, int32* size);

// Reads a property or method reply vector (count; for properties the
// failing index and its error; then each entry's access, id or path and
// value) into the request's entries. expected(ctx, i) gives the type entry
// i must carry back; a reply that does not answer the request gives
// mismatch, a count other than the request's 1.
MgErr TSReadReplyVector(TCPPacketInflateHelper* r, bool property, bool plugIn, int32 count, QXAttrEntry* vec,
                        const TD* (*expected)(const void* ctx, int32 i), const void* ctx, MgErr mismatch, int32* erri,
                        MgErr* ierr);
