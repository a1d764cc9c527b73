// The publishing client's texts: the status and error messages by text id
// (ids 300..308 also by the WinSock HRESULT they stand for), the protocol
// descriptions of the protocol list, and the composition of a connection's
// status text from its state, code and message.
//
// Both tables are registered with the component core's code-to-text registry
// by KQTLInit, so every protocol turns an id or an HRESULT into a message
// through KQErrorTextLookup. The tables are constant; registration is
// idempotent.

#include "commlibs/kqcom/kqtl/kqtlint.h"

namespace {

// Each row gives a text id, the HRESULT that also finds the text (0 for none) and the text; the
// row with the null text ends the table. The HRESULTs are Win32 codes wrapped as failures: in
// 0x8007274D the low word 0x274D is 10061, WinSock's connection refused. The cast makes them
// negative, which the hr test in KQTLComposeStatus relies on. Rows need not be in id order (400
// and 401 stand before 309), but ids are used as plain numbers elsewhere, such as 5, 8 and 64 in
// the TLTP browser and 62 for the parsers, so an existing text must keep its id.
constexpr KQErrorTextRow kStatusTexts[] = {
    {1, 0, "ZPTessline Control (Kelquin)"},
    {2, 0, "Invalid AccessMode value."},
    {3, 0, "Not permitted to write data item."},
    {4, 0, "Not permitted to read data item."},
    {5, 0, "Not permitted to create new items."},
    {6, 0, "Can't create data item, server item limit exceeded."},
    {7, 0, "Can't connect to server, server connection limit exceeded."},
    {8, 0, "Can't create data item, name has illegal characters."},
    {9, 0, "Can't connect to data item."},
    {10, 0, "Can't connect to data item, another write connection exists. "},
    {11, 0, "Parsing URL."},
    {12, 0, "Unrecognized URL format."},
    {13, 0, "Anchor points in ULR (#) not supported."},
    {14, 0, "Out of memory."},
    {15, 0, "Connecting to URL."},
    {16, 0, "Connected and downloading data."},
    {17, 0, "Download complete."},
    {18, 0, "Can't download data."},
    {19, 0, "Can't connect to URL step 1."},
    {20, 0, "Can't connect to URL step 2."},
    {21, 0, "Can't connect to URL step 3."},
    {22, 0, "Can't connect to URL step 4."},
    {23, 0, "Can't connect to URL step 5."},
    {24, 0, "Can't connect to URL step 6."},
    {25, 0, "Connecting to Tessline Server."},
    {26, 0, "Connected to Tessline Server."},
    {27, 0, "Can't connect to TesslineServer"},
    {28, 0, "Tessline Server connection lost."},
    {29, 0, "Reading data from file."},
    {30, 0, "Writing data to file."},
    {31, 0, "Data read."},
    {32, 0, "Data written."},
    {33, 0, "Can't read data."},
    {34, 0, "Can't write data."},
    {35, 0, "Can't open file to read from. "},
    {36, 0, "Can't open file to write to."},
    {37, 0, "Unrecognized data format."},
    {38, 0, "Unrecognized URL scheme."},
    {39, 0, "Forwarding connection to new URL."},
    {40, 0, "Checking to see if target is a link."},
    {41, 0, "Data loaded is not a link. Data ignored."},
    {42, 0, "Connecting to OPC Server."},
    {43, 0, "Connected to OPC Server."},
    {44, 0, "Can't connect to OPC Server."},
    {45, 0, "Can't add group to OPC Server."},
    {46, 0, "Can't add item to OPC Group."},
    {48, 0, "Select URL"},
    {49, 0, "OPC Browsing support is not installed."},
    {50, 0, "Select URL Error"},
    {51, 0, "Select URL..."},
    {52, 0, "Select starting URL (example: file:, opc:, etc.)"},
    {53, 0, "Remote server cannot connect to this machine (check local permissions)."},
    {54, 0, "Can't connect to read only item in write mode."},
    {55, 0, "Can't connect to write only item in read mode."},
    {56, 0, "Server not found. Make sure that it is installed and registered correctly."},
    {57, 0, "Registry access denied."},
    {58, 0, "You do not have permission to connect to this server."},
    {59, 0, "Can't load plug-in."},
    {60, 0, "Error calling plug-in method."},
    {61, 0, "The plug-in has tried to set an invalid value."},
    {62, 0, "Error parsing data."},
    {63, 0, "Plug-in has tried to write a value to a read-only connection."},
    {64, 0, "Server doesn't support browsing."},
    {75, 0, "Ready to write."},
    {76, 0, "Ready to read."},
    {300, int32(0x80072AF9u), "Host not found."},
    {301, int32(0x8007274Cu), "Connection timed out."},
    {302, int32(0x80072742u), "Network is down."},
    {303, int32(0x80072726u), "Invalid argument in a socket function."},
    {304, int32(0x80072743u), "Network is unreachable."},
    {305, int32(0x80072747u), "No buffer space available to complete socket operation."},
    {306, int32(0x8007274Du), "Connection refused. No application on the host machine to service the connection"},
    {307, int32(0x80072749u), "Socket is not connected."},
    {308, int32(0x80072748u), "Socket is already connected."},
    {400, 0, "Incorrect access mode."},
    {401, 0, "Timeout value out of range."},
    {309, 0, "Unrecognized Protocol"},
    {310, 0, "File Protocol ReadWrite Mode Unsupported"},
    {311, 0, "File Protocol End of File"},
    {0, 0, nullptr},
};
// 79 texts and the end row.
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == 80);

// These ids fill places the status table leaves free (65 to 74, 77 and 79). KQTLText passes on an
// id without saying which table it means, so a new row must use an id found in neither table. No
// row has an HRESULT, so these texts are reached by id alone.
constexpr KQErrorTextRow kDescriptionTexts[] = {
    {65, 0, ""},
    {66, 0, "File system"},
    {67, 0, "Tessline Server item"},
    {68, 0, ""},
    {69, 0, "Demo Server item"},
    {70, 0, "Sentrel item"},
    {71, 0, "Quillon item"},
    {79, 0, "Gridpost item"},
    {72, 0, "file on FTP server"},
    {73, 0, "file on HTTP server"},
    {74, 0, "OPC item"},
    {77, 0, "Measurement data"},
    {0, 0, nullptr},
};
// Twelve descriptions and the end row; adding or removing a row means changing this number too.
static_assert(sizeof kDescriptionTexts / sizeof kDescriptionTexts[0] == 13);

// The registry receives the nodes by address, one for each table, so they have static storage and
// outlive the call that registers them.
KQErrorTextNode gStatusNode;
KQErrorTextNode gDescriptionNode;

// The start of a composed status text. KQTLComposeStatus appends the message directly, so any
// space between the two has to be part of the string here.
const char* Prefix(int32 state) {
    switch (state) {
    case kKQTLStateUnconnected:
        return "Unconnected.";
    case kKQTLStateActive:
        return "Active:";
    case kKQTLStateIdle:
        return "Idle: ";
    case kKQTLStateError:
        return "Error: ";
    case kKQTLStateConnecting:
        return "Connecting: ";
    // An unknown state adds no prefix, and the message stands alone.
    default:
        return "";
    }
}

} // namespace

// Both tables go into the same registry, so a single lookup by id covers status texts and
// descriptions alike. Neither can be found through KQTLText before this has run.
void KQTLRegisterTexts() {
    KQErrorTextRegister(&gStatusNode, kStatusTexts, 0);
    KQErrorTextRegister(&gDescriptionNode, kDescriptionTexts, 0);
}

// The result can be empty, so a caller that searches with it must test for that first, as the TLTP
// browser does: an empty search string is found in every text.
CKQStr KQTLText(int32 id) {
    return KQErrorTextLookup(id);
}

// Builds prefix, message and, for a failure, the meaning of hr. With the error state, the text
// "Can't connect to data item." and hr 0x80072749 the result is "Error: Can't connect to data
// item.: Socket is not connected."
CKQStr KQTLComposeStatus(int32 state, KQResult hr, const char* text, int32 raw) {
    // A nonzero raw hands back the caller's text unchanged; state and hr are ignored, and null
    // becomes an empty string.
    if (raw) return CKQStr(text ? text : "");
    CKQStr out(Prefix(state));
    out += text ? text : "";
    // Success codes, S_OK among them, add nothing. This also keeps 0 from being looked up, the
    // value that marks rows without an HRESULT.
    if (hr < 0) {
        const CKQStr meaning = KQErrorTextLookupSecond(hr);
        // A failure code with no registered text leaves the status as it is; without this test it
        // would end in a bare ": ".
        if (!meaning.IsEmpty()) {
            out += ": ";
            out += meaning;
        }
    }
    return out;
}
