// The publishing client's stream parsing: the peek stream a connection
// wraps every byte stream in, the data hopper that frames flexpackets
// arriving in pieces, the parser classes (made through the class table,
// kqcom/kqcom.h, indices 10..15, answering ITesslineParser) and the limits
// that bound what a parser reads from outside input.
//
//     IPeekSequentialStream* peek = nullptr;
//     KQTLNewPeekStream(fileStream, &peek);
//     char magic[4]; uInt32 got = 0;
//     peek->Peek(magic, 4, &got);       // the bytes stay for the parser
//     void* p = nullptr;
//     KQComCreateInstance(kKQClassFlexPacketParser, kIIDTesslineParser, &p);
//     auto* parser = static_cast<ITesslineParser*>(p);
//     parser->Init(client, 0, mode);
//     parser->Read(peek);               // values go to client->OnNewData
//     parser->Term(); parser->Release(); peek->Release();
//
// Parsers and hoppers carry no lock: their owner (a connection, under the
// publishing lock) serialises calls on one object.
#pragma once

#include <vector>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtl.h"

// ---- Result codes of the parsers ----

// The component core's conversion of the engine code -321: a RIFF, tab-text
// or raw-text stream the parser cannot take.
constexpr KQResult kKQTLParseFailed = int32(0x800A0141u);
// The status text of a parser's own Error report ("Error parsing data.").
constexpr int32 kKQTLTextParseError = 62;

// ---- Limits ----

// What a parser takes from one stream at most; past a limit the parser
// answers its failure code (the flexpacket reader reports Error and drops
// the frame). Set by tests; the defaults suit the controller's memory.
struct KQTLParserLimits {
    int32 flexPacket = 64 * 1024 * 1024; // one flexpacket's total length
    int32 riffData = 64 * 1024 * 1024;   // a RIFF "data" chunk
    int32 tabText = 4 * 1024 * 1024;     // a whole tab text; also its most numbers
    int32 rawText = 1024 * 1024;         // one raw text value
};
KQTLParserLimits KQTLGetParserLimits();
// Values below 1 keep the current limit.
void KQTLSetParserLimits(const KQTLParserLimits& limits);

// ---- The peek stream ----

// A new peek stream over inner (which may be null until SetStream), with one
// reference in *out: S_OK or E_OUTOFMEMORY.
KQResult KQTLNewPeekStream(ISequentialStream* inner, IPeekSequentialStream** out);

// ---- The data hopper ----

// A growable byte queue: bytes are appended at the tail, whole flattened
// values are taken from the head. It starts with 500 bytes and grows only
// to exactly what is asked for (no doubling); consumed bytes are reclaimed
// by moving the unread rest to the start at the next Reserve.
class CDataHopper : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public ISequentialStream {
public:
    static constexpr int32 kInitialCapacity = 500;

    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CDataHopper, ISequentialStream>(&kIIDUnknown),
                                               KQComPlainRow<CDataHopper, ISequentialStream>(&kIIDSequentialStream),
                                               KQComEndRow()};
        return kMap;
    }

    CDataHopper() = default;
    virtual ~CDataHopper();
    CDataHopper(const CDataHopper&) = delete;
    CDataHopper& operator=(const CDataHopper&) = delete;

    // Copies min(n, unread) bytes from the head; S_OK (0 bytes when empty).
    KQResult Read(void* buf, uInt32 n, uInt32* got) override;
    // Appends n bytes (Reserve, copy, Commit); E_OUTOFMEMORY with 0 written.
    KQResult Write(const void* buf, uInt32 n, uInt32* written) override;

    // Moves the unread bytes to the start, grows the buffer to exactly
    // unread + count when it is smaller, and hands out the free space after
    // the unread bytes. E_OUTOFMEMORY keeps the unread bytes and hands out
    // nothing.
    KQResult Reserve(int32 count, uChar** room);
    // Takes count bytes written into the room as unread. Precondition:
    // count fits the room.
    void Commit(int32 count);
    // At least 5 bytes unread and at least as many as the total length at
    // the head.
    bool IsComplete();
    // Discards the unread bytes; a buffer grown past 500 bytes shrinks back.
    void Reset();
    // Drops up to count bytes from the head.
    void Skip(int32 count);

    int32 Unread() const { return mWrite - mRead; }
    int32 Capacity() const { return mCapacity; }
    // The signed 32-bit total length at the head (4 bytes must be unread).
    int32 HeadLength() const;

private:
    uChar* mBuffer = nullptr;
    int32 mCapacity = 0;
    int32 mRead = 0; // offsets into mBuffer; mRead <= mWrite <= mCapacity
    int32 mWrite = 0;
};

// A new hopper of 500 bytes with one reference in *out: S_OK or
// E_OUTOFMEMORY.
KQResult KQTLNewDataHopper(CDataHopper** out);

// ---- Tab text ----

// The tab-text reader's core over size bytes: the lines that end with a
// break ("\r\n" and "\n\r" count as one), each giving as many numbers as
// the first line has fields (missing ones 0), read with the engine's
// locale-free conversion ("." as the decimal point; a field that is not a
// number gives 0). kKQTLParseFailed for no line, a line over 1024
// characters or more numbers than the tab-text limit.
KQResult KQTLParseTabText(const char* text, int32 size, std::vector<double>* numbers, int32* columns, int32* lines);
