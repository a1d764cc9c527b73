// The asynchronous socket of the publishing client's network protocols.
//
// A protocol does all its TCP work through IKQAsyncSocket and hears of
// completions through the IKQAsyncSocketCallback it implements. The
// component core's socket (class kKQClassAsyncSocket) only forwards to the
// engine's socket (host class kQXClassAsyncSocket), which does the work.
//
// Address texts are "host:port"; results are HRESULT-style, engine errors
// converted (n becomes 0x800A0000 | (n + 18000)).

#pragma once

#include "commlibs/kqcom/kqcore/kqstr.h"
#include "kqcom/kqcom.h"

struct IKQAsyncSocketCallback;

struct IKQAsyncSocket : IUnknown {
    // Connects to address; the completion comes through OnConnect. A pending
    // connect answers 0x800A4687 (in progress).
    virtual KQResult Connect(IKQAsyncSocketCallback* callback, int32 reserved, const char* address,
                             int32 timeoutMs) = 0;
    virtual KQResult Reserved4(IKQStr* text) = 0;
    virtual KQResult Reserved5(IKQStr* text) = 0;
    // The address given to Connect.
    virtual KQResult GetAddress(IKQStr* text) = 0;
    virtual KQResult Reserved7() = 0;
    // Closes the connection and drops the callback.
    virtual KQResult Close() = 0;
    // Takes received bytes (valid only during OnReceive).
    virtual KQResult Read(void* buffer, int32 size, int32* count) = 0;
    // Writes bytes, waiting until the write completes.
    virtual KQResult Write(const void* data, int32 size, int32 timeoutMs) = 0;
    // The result of the last connect or write.
    virtual KQResult GetLastError() = 0;

protected:
    ~IKQAsyncSocket() = default;
};

struct IKQAsyncSocketCallback : IUnknown {
    virtual KQResult OnConnect(KQResult hr) = 0;
    virtual KQResult OnReserved4(KQResult hr) = 0;
    virtual KQResult OnReceive(KQResult hr) = 0;
    virtual KQResult OnWrite(KQResult hr) = 0;
    virtual KQResult OnDisconnect(KQResult hr) = 0;

protected:
    ~IKQAsyncSocketCallback() = default;
};

// The demo server's address: a name under a reserved domain that never
// resolves. The engine's socket makes no connection to it: it reports
// received data every tick until closed, and nothing is looked up or sent.
constexpr const char* kKQDemoServerAddress = "demofeed.qxengine.invalid:2345";

// The creator of the component core's socket (class kKQClassAsyncSocket).
KQResult KQComAsyncSocketCreator(IUnknown* outer, const KQGUID& iid, void** out);

// The engine's error n as the client sees it: 0 stays 0, else
// 0x800A0000 | (n + 18000).
KQResult TLMgErrToHResult(MgErr err);
// Back: 0 gives 0; a failure of facility 0x000A whose low word lies strictly
// between 18000 and 20000 gives that word - 18000; the client's fixed codes
// give their engine errors; anything else comes back unchanged.
MgErr TLHResultToMgErr(KQResult hr);
