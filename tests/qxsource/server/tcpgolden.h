// Golden byte vectors of the TCP VI Server protocol, written out by hand
// from the wire format (big-endian header {error, code, uniqueID, length},
// payload elements, pad to an even payload offset). The reader tests parse
// them, the writer tests must produce them byte for byte, the loopback tests
// send them.
#pragma once

#include <cstdint>
#include <vector>

namespace tsgolden {

using Bytes = std::vector<uint8_t>;

// ---- Control messages ------------------------------------------------------------

// Greeting, protocol version 6 in the uniqueID.
inline const Bytes kGreeting6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0};
// The server's answer: code 10, uniqueID 6, no payload.
inline const Bytes kGreetingReply = {0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 6, 0, 0, 0, 0};
// Refused greeting: error 1037, code 10, uniqueID 6, "Invalid protocol version" (24 bytes) as a short string.
inline const Bytes kBadVersionReply = {0x00, 0x00, 0x04, 0x0D, 0,   0,   0,   10,  0,   0,   0,   6,   0,   0,
                                       0,    25,   24,   'I',  'n', 'v', 'a', 'l', 'i', 'd', ' ', 'p', 'r', 'o',
                                       't',  'o',  'c',  'o',  'l', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n'};
// Unrecognized message answer for uniqueID 0x77: error 1091, code 35,
// "TCPServer: Unrecognized message" (31 bytes).
inline const Bytes kUnrecognizedReply77 = {0x00, 0x00, 0x04, 0x43, 0,   0,   0,   35,  0,   0,   0,   0x77,
                                           0,    0,    0,    32,   31,  'T', 'C', 'P', 'S', 'e', 'r', 'v',
                                           'e',  'r',  ':',  ' ',  'U', 'n', 'r', 'e', 'c', 'o', 'g', 'n',
                                           'i',  'z',  'e',  'd',  ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};
// Ping with uniqueID 0x1234 and its answer.
inline const Bytes kPing1234 = {0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0x12, 0x34, 0, 0, 0, 0};
inline const Bytes kPingReply1234 = {0, 0, 0, 0, 0, 0, 0, 33, 0, 0, 0x12, 0x34, 0, 0, 0, 0};
// Client bye and server bye.
inline const Bytes kClientBye = {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
inline const Bytes kServerBye = {0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0};
// Error-only reply to code 26 (uniqueID 9): code 27 carrying 53, no payload.
inline const Bytes kNewVIRefused9 = {0, 0, 0, 53, 0, 0, 0, 27, 0, 0, 0, 9, 0, 0, 0, 0};

// The message table: code, name, reply code, flags.
struct MessageRow {
    int32_t code;
    const char* name;
    int32_t reply;
    int32_t flags;
};
inline const MessageRow kMessages[40] = {
    {0, "kTSClientSaysHeaveno", 10, 0x08},
    {1, "kTSAppAttrVectorSend", 11, 0x1A},
    {2, "kTSVIAttrVectorSend", 12, 0x1E},
    {3, "kTSGetVIRefSend", 13, 0x18},
    {4, "kTSCallSend", 14, 0x18},
    {5, "kTSAppDoMethodSend", 15, 0x18},
    {6, "kTSVIDoMethodSend", 16, 0x1C},
    {7, "kTSReleaseRef", -1, 0x08},
    {8, "kTSClientBye", 17, 0x08},
    {9, "kTSResetDownSend", 19, 0x08},
    {10, "kTSServerSaysHeaveno", -1, 0x01},
    {11, "kTSAppAttrVectorReturn", -1, 0x13},
    {12, "kTSVIAttrVectorReturn", -1, 0x17},
    {13, "kTSGetVIRefReturn", -1, 0x11},
    {14, "kTSCallReturn", -1, 0x11},
    {15, "kTSAppDoMethodReturn", -1, 0x11},
    {16, "kTSVIDoMethodReturn", -1, 0x15},
    {17, "kTSServerBye", -1, 0x00},
    {18, "kTSErrorStopSend", -1, 0x00},
    {19, "kTSResetDownReturn", -1, 0x01},
    {20, "kTSGetObjRefSend", 21, 0x18},
    {21, "kTSGetObjRefReturn", -1, 0x11},
    {22, "kTSObjAttrVectorSend", 23, 0x1A},
    {23, "kTSObjAttrVectorReturn", -1, 0x13},
    {24, "kTSObjDoMethodSend", 25, 0x18},
    {25, "kTSObjDoMethodReturn", -1, 0x11},
    {26, "kTSCreateNewVISend", 27, 0x18},
    {27, "kTSCreateNewVIReturn", -1, 0x11},
    {28, "kTSCreateNewVIObjSend", 29, 0x18},
    {29, "kTSCreateNewVIObjReturn", -1, 0x11},
    {30, "kTSTypeCastObjSend", 31, 0x18},
    {31, "kTSTypeCastObjReturn", -1, 0x11},
    {32, "kTSPingSend", 33, 0x08},
    {33, "kTSPingReturn", -1, 0x01},
    {34, "kTSReleaseObjRef", -1, 0x08},
    {35, "kTSUnrecognizedMsgReturn", -1, 0x01},
    {36, "kTSObjAttrVectorSendForPlugInObject", 37, 0x1A},
    {37, "kTSObjAttrVectorReturnForPlugInObject", -1, 0x13},
    {38, "kTSObjDoMethodSendForPlugInObject", 39, 0x18},
    {39, "kTSObjDoMethodReturnForPlugInObject", -1, 0x11},
};

// A header-only message of every code: error 0, code c, uniqueID 0xC0DE0000 + c.
inline Bytes HeaderOnly(uint8_t code) {
    return {0, 0, 0, 0, 0, 0, 0, code, 0xC0, 0xDE, 0x00, code, 0, 0, 0, 0};
}

// ---- Types and values in standard form (size word, then the type word
// {flags, code} big-endian) ----------------------------------------------

inline const Bytes kTDI32 = {0x00, 0x04, 0x00, 0x03};
inline const Bytes kTDDBL = {0x00, 0x04, 0x00, 0x0A};
inline const Bytes kTDBoolean = {0x00, 0x04, 0x00, 0x21};
inline const Bytes kTDPath = {0x00, 0x08, 0x00, 0x32, 0xFF, 0xFF, 0xFF, 0xFF};
// The flattened path C:\x.vi (19 bytes: tag, length 11, absolute, 2 components).
inline const Bytes kPathCxvi = {'P', 'T', 'H', '0', 0, 0, 0, 11, 0, 0, 0, 2, 1, 'C', 4, 'x', '.', 'v', 'i'};

// ---- Requests ----------------------------------------------------------------------

// Open by name "Add.vi", uniqueID 0x21: options 0x21F (the server keeps
// 0x1F), path length 0, the name, pad, no type (int16 0), no password.
inline const Bytes kOpenByName = {0,    0, 0, 0, 0, 0, 0,   3,   0,   0,   0,   0x21, 0, 0, 0, 22, 0, 0, 0x02,
                                  0x1F, 0, 0, 0, 0, 6, 'A', 'd', 'd', '.', 'v', 'i',  0, 0, 0, 0,  0, 0, 0};
// Open by path C:\x.vi, uniqueID 0x22: options 0, path length 19, the path,
// pad, no type, password "abc".
inline const Bytes kOpenByPath = {0, 0,   0, 0,   0,   0,   0,   3,   0,   0,   0, 0x22, 0, 0,  0,   37,  0,  0,
                                  0, 0,   0, 0,   0,   19,  'P', 'T', 'H', '0', 0, 0,    0, 11, 0,   0,   0,  2,
                                  1, 'C', 4, 'x', '.', 'v', 'i', 0,   0,   0,   0, 0,    0, 3,  'a', 'b', 'c'};

// VI property vector, uniqueID 0x31, VI reference 0x12345678, two entries:
// get property 16 (size 0), set property path [5, 6] to the path C:\x.vi
// (path type, value, pad: 28 bytes), then flags 0.
inline const Bytes kVIPropertyRequest = {
    0,    0,    0,    0,    0,    0,    0,    2,    0, 0, 0, 0x31, 0, 0,   0, 76,  // header
    0x12, 0x34, 0x56, 0x78, 0,    0,    0,    2,                                   // ref, count
    0,    0,    0,    1,    0,    0,    0,    16,   0, 0, 0, 0,                    // get 16, size 0
    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2,    0, 0,   0, 5,   // set, path
    0,    0,    0,    6,    0,    0,    0,    28,                                  // ..., size 28
    0x00, 0x08, 0x00, 0x32, 0xFF, 0xFF, 0xFF, 0xFF,                                // path type
    'P',  'T',  'H',  '0',  0,    0,    0,    11,   0, 0, 0, 2,    1, 'C', 4, 'x', // value
    '.',  'v',  'i',  0,                                                           // ..., pad
    0,    0,    0,    0};                                                          // flags
// Its reply with property 16 read as the int32 7: count, erri 0, ierr 0,
// then the get entry (type and value) and the set entry (type only).
inline const Bytes kVIPropertyReply = {0, 0,    0,    0,    0,    0,    0,    12,   0, 0, 0, 0x31,
                                       0, 0,    0,    64,                                       // header
                                       0, 0,    0,    2,    0,    0,    0,    0,    0, 0, 0, 0, // count, erri, ierr
                                       0, 0,    0,    1,    0,    0,    0,    16,   0, 0, 0, 8, // get 16, size 8
                                       0, 4,    0,    3,    0,    0,    0,    7,                // int32 type, 7
                                       0, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, // set, path
                                       0, 0,    0,    5,    0,    0,    0,    6,    0, 0, 0, 8, // [5, 6], size 8
                                       0, 0x08, 0x00, 0x32, 0xFF, 0xFF, 0xFF, 0xFF};            // path type

// VI method 1003 on reference 0x101, uniqueID 0x41: two Boolean inputs
// (true, false), each type, value and pad (6 bytes).
inline const Bytes kVIMethodRequest = {
    0, 0, 0,    0,    0, 0, 0, 6,    0, 0, 0, 0x41, 0, 0, 0, 40, // header
    0, 0, 0x01, 0x01, 0, 0, 3, 0xEB, 0, 0, 0, 2,                 // ref, method, count
    0, 0, 0,    0,    0, 0, 0, 6,    0, 4, 0, 0x21, 1, 0,        // input, size 6, Boolean, true, pad
    0, 0, 0,    0,    0, 0, 0, 6,    0, 4, 0, 0x21, 0, 0};       // input, size 6, Boolean, false, pad
// Its reply: inputs carry their type only.
inline const Bytes kVIMethodReply = {0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0x41, 0, 0, 0, 28, // header
                                     0, 0, 0, 2,                                          // count
                                     0, 0, 0, 0, 0, 0, 0, 4,  0, 4, 0, 0x21,              // input, Boolean
                                     0, 0, 0, 0, 0, 0, 0, 4,  0, 4, 0, 0x21};

// The connector pane of the call below, {in DBL x, in int32 n, out DBL y},
// as the engine holds it (little-endian): size 26, function code, three
// terminals, their flags (the third 0x100, an output), their types.
inline const Bytes kCallPaneNative = {26, 0, 0xF0, 0,    3, 0, 0, 0, 0, 0, 0, 0,    0,
                                      1,  4, 0,    0x0A, 0, 4, 0, 3, 0, 4, 0, 0x0A, 0};

// A call of reference 0x201 whose connector pane is {in DBL x, in int32 n,
// out DBL y}: x = 2.5, n not wired, y wanted. uniqueID 0x51.
inline const Bytes kCallRequest = {0, 0, 0, 0,  0, 0, 0, 4,    0,    0,    0, 0x51, 0, 0, 0, 28, // header
                                   0, 0, 2, 1,                                                   // ref
                                   0, 0, 0, 12, 0, 4, 0, 0x0A, 0x40, 0x04, 0, 0,    0, 0, 0, 0,  // x
                                   0, 0, 0, 0,                                                   // n
                                   0, 0, 0, 1};                                                  // y wanted
// Its outputs with y = 5.0.
inline const Bytes kCallReply = {0, 0, 0, 0,  0, 0, 0, 14,   0,    0,    0, 0x51, 0, 0, 0, 24, // header
                                 0, 0, 0, 0,  0, 0, 0, 0,                                      // x, n
                                 0, 0, 0, 12, 0, 4, 0, 0x0A, 0x40, 0x14, 0, 0,    0, 0, 0, 0};

// A plug-in object property request (code 36), uniqueID 0x61: object
// reference 0x301, class 13, one entry: flags 5 (get, own type), property
// flags word 1, property 0x20, size 4 (the int32 type), then flags 0.
inline const Bytes kPlugInPropertyRequest = {0, 0, 0, 0, 0, 0, 0, 36, 0, 0, 0, 0x61, 0, 0, 0, 36, // header
                                             0, 0, 3, 1, 0, 0, 0, 13, 0, 0, 0, 1,                 // ref, class, count
                                             0, 0, 0, 5, 0, 0, 0, 1,  0, 0, 0, 0x20, // flags, property flags, id
                                             0, 0, 0, 4, 0, 4, 0, 3,                 // size 4, int32 type
                                             0, 0, 0, 0};                            // flags
// Its reply (code 37) with the value 42: the entry starts with the same two
// words as in the request.
inline const Bytes kPlugInPropertyReply = {0, 0, 0, 0, 0, 0, 0, 37, 0, 0, 0, 0x61, 0, 0, 0, 36, // header
                                           0, 0, 0, 1, 0, 0, 0, 0,  0, 0, 0, 0,                 // count, erri, ierr
                                           0, 0, 0, 5, 0, 0, 0, 1,  0, 0, 0, 0x20, // flags, property flags, id
                                           0, 0, 0, 8, 0, 4, 0, 3,  0, 0, 0, 42};  // size 8, int32 type, 42

} // namespace tsgolden
