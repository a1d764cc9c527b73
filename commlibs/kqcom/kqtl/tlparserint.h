// What the parser classes share: the common base every parser derives from
// and the creators the class table names.
#pragma once

#include <atomic>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlparsers.h"

// A counted reference to a client for the length of one call.
//
// Parsers and protocols keep their client (the connection that owns them)
// without a count between calls: a counted back-reference would keep a
// connection released without Disconnect alive for ever, as the connection
// keeps its protocol and parser. The owner clears the pointer (Term,
// Disconnect) before it lets go of them. During a call they hold the client
// counted, so a client that ends the connection from a report is still
// there until the call returns.
class KQTLClientHold {
public:
    explicit KQTLClientHold(ITesslineProtocolClient* client) : mClient(client) {
        if (mClient) mClient->AddRef();
    }
    ~KQTLClientHold() {
        if (mClient) mClient->Release();
    }
    KQTLClientHold(const KQTLClientHold&) = delete;
    KQTLClientHold& operator=(const KQTLClientHold&) = delete;

private:
    ITesslineProtocolClient* mClient;
};

// The base of every parser: the client (set by Init, held only during
// calls: KQTLClientHold), the value container (made by Init, reused for
// every value: the connection copies what it keeps) and Read/Write
// answering E_NOTIMPL.
class CTL_DataParserCommon : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public ITesslineParser {
public:
    // The interface map of parser class T: every parser answers only
    // ITesslineParser.
    template <class T> static const KQComMapRow* ParserMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<T, ITesslineParser>(&kIIDUnknown),
                                               KQComPlainRow<T, ITesslineParser>(&kIIDTesslineParser), KQComEndRow()};
        return kMap;
    }

    CTL_DataParserCommon() = default;
    virtual ~CTL_DataParserCommon();
    CTL_DataParserCommon(const CTL_DataParserCommon&) = delete;
    CTL_DataParserCommon& operator=(const CTL_DataParserCommon&) = delete;

    KQResult Init(ITesslineProtocolClient* client, int32 reserved, uInt32 mode) override;
    KQResult Term() override;
    KQResult Reserved5() override { return kE_FAIL; }
    KQResult Read(ISequentialStream*) override { return kE_NOTIMPL; }
    KQResult Write(ISequentialStream*, CZPFlex*) override { return kE_NOTIMPL; }
    KQResult SetDelimiter(IKQStr*) override { return kS_OK; }

protected:
    // Hands the value to the client (none before Init: nothing happens).
    KQResult Deliver();
    KQResult Deliver(CZPFlex* value);
    // The client's Error status with hr and the text "Error parsing data.".
    void ReportError(KQResult hr);
    // The value container, made on first need when Init was not called.
    CZPFlex* Value();

    ITesslineProtocolClient* mClient = nullptr; // not counted between calls
    CZPFlex* mValue = nullptr;
};

// What a protocol's own receiving thread lends a parser while it hands it
// the bytes of one connection (see tcpipprotocol.cpp): the parser may check
// and build a large value with the publishing lock and the socket lock let
// go (Leave), so no other connection, no user of the client and no shutdown
// waits for that walk, and takes them again (Enter) before it delivers the
// value. The connection's generation counter tells whether the value is
// still wanted: a disconnect or the client's end moves it on, the walk then
// stops early (QXFlexWalkStopScope) and the value is dropped.
//
// Only the receiving thread of a protocol whose connection serialises its
// bytes on that thread makes one; every other caller of a parser (a file
// read inside an open, a call holding the lock for its own reasons) has
// none, and its parser keeps the locks throughout.
class KQTLReceiveScope {
public:
    KQTLReceiveScope(const std::atomic<uInt32>* generation, uInt32 expected);
    ~KQTLReceiveScope();
    KQTLReceiveScope(const KQTLReceiveScope&) = delete;
    KQTLReceiveScope& operator=(const KQTLReceiveScope&) = delete;

    // Lets go of the publishing lock and the socket lock where this thread
    // holds them; Enter takes them back in the lock order.
    void Leave();
    void Enter();
    // Whether the connection has moved on since the bytes arrived.
    bool Abandoned() const { return mGeneration->load(std::memory_order_acquire) != mExpected; }
    const std::atomic<uInt32>* Generation() const { return mGeneration; }
    uInt32 Expected() const { return mExpected; }
    // The calling thread's scope, or null.
    static KQTLReceiveScope* Current();

private:
    const std::atomic<uInt32>* mGeneration;
    uInt32 mExpected;
    bool mLeftPublishing = false;
    bool mLeftSocket = false;
    KQTLReceiveScope* mOuter;
};

// Reads until n bytes arrived, the stream ends or fails: the last result,
// with *got the bytes that arrived.
KQResult KQTLReadFull(ISequentialStream* in, void* buf, uInt32 n, uInt32* got);

KQResult KQTLPeekStreamCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLFlexPacketParserCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLTLDParserCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLRIFFParserCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLLinkParserCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLRawTextParserCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLTabTextParserCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLFileProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out);
KQResult KQTLTCPIPProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out);
