// Helpers shared by the RT proxy's request modules (socket calls, database
// calls, host files): bounded reads of reply pieces, strings in requests,
// socket addresses, the socket table's lock, and the base of socket
// requests. Not part of any exported contract.
#pragma once

#include <cstring>

#include "qxwinsock.h"
#include "rtproxy/rtproxy.h"

namespace rtproxyint {

// Reads one framed piece of n bytes and keeps at most cap of them in dst
// (a null dst or cap 0 keeps none). The CRC is checked whenever bytes are
// kept; bytes beyond cap are read into a scratch block for the check, or
// consumed unchecked when even that cannot be had.
void ReadBounded(RTProxyStream& ch, int32* status, void* dst, uInt32 cap, uInt32 n);

// A string field of a request: its length without terminator (4), then its
// bytes as one piece (absent when empty); a null text is length 0.
void WriteString(RTProxyStream& ch, int32* status, const char* text, uInt32* counter, uInt8 measureOnly);

// A 2-byte framed field (little-endian).
void WriteU16(RTProxyStream& ch, int32* status, uInt16 v, uInt32* counter, uInt8 measureOnly);
uInt16 ReadU16(RTProxyStream& ch, int32* status);

// The 16 address bytes of a request: at most len (and at most 16) bytes of
// the caller's address, zeros for the rest or for a null address.
void CopyAddress(uInt8 out[16], const QXSockAddr* addr, int32 len);

// How many address bytes a caller's buffer takes: its length, clamped to
// 0..16; 0 without a buffer or a length.
inline int32 AddressRoom(const void* addr, const int32* len) {
    if (!addr || !len || *len <= 0) return 0;
    return *len < 16 ? *len : 16;
}

// The socket table of the running client under its lock, for one scope.
// Without a client the failure is traced, unless quiet (select's polling
// would trace it every millisecond).
class TableLock {
public:
    explicit TableLock(bool quiet = false);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool Held() const { return mTable != nullptr; }
    RTProxySocketTable& Table() { return *mTable; }
    const RTProxyClient& Client() const { return *mClient; }

private:
    RTProxyClient* mClient = nullptr; // counted as its caller while held
    RTProxySocketTable* mTable = nullptr;
};

// The base of every socket request: result -1 and error WSAENETDOWN stand
// until an answer replaces them.
class SockRequest : public RTProxyRequest {
public:
    explicit SockRequest(uInt32 type) : RTProxyRequest(type) {}
    int32 mResult = -1;
    int32 mError = kQXWSAENETDOWN;

protected:
    // Sets the local answer and reports it.
    uInt8 Answer(int32 result, int32 error) {
        mResult = result;
        mError = error;
        return 1;
    }
};

// Runs a request through the transport and stores its error as the calling
// thread's last error.
template <class R> void Run(R& r, int32* error) {
    RTProxyCall(r);
    *error = r.mError;
    RTProxySetLastError(r.mError);
}

} // namespace rtproxyint
