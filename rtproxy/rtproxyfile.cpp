// RT proxy host file, print and configuration requests (rtproxyfile.h).
//
// Each call builds its request on the caller's stack, runs it through the
// client transport (rtproxy.h) and returns the result the host sent, or the
// request's initial result when no answer came. The requests carry no error
// field. Every field is one framed piece; strings are a length word and the
// bytes. Replies are read by the transport's reading thread and bounded by
// the caller's sizes.
//
// Printing goes to the host only while the connection is up: while it is
// down the print request answers itself, so a thread that prints (traces,
// reports) never waits for a lost host. The host's replies are outside
// input: proxy_fread refuses a size * count that overflows and a reply chunk
// size of 0 (which would never end the read), and never reports more items
// than were asked for; negative sizes are refused before any request.

#include "rtproxy/rtproxyfile.h"

#include <cstring>

#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysockint.h"

namespace {

// A request of word and string fields whose reply is result (4), then
// optionally exactly `reply` bytes into a buffer.
class FileRequest : public RTProxyRequest {
public:
    FileRequest(uInt32 type, int32 initial) : RTProxyRequest(type), mResult(initial) {}
    FileRequest& Word(uInt32 v) {
        if (mCount < 4) mFields[mCount++] = Field{false, v, nullptr};
        return *this;
    }
    FileRequest& Text(const char* s) {
        if (mCount < 4) mFields[mCount++] = Field{true, 0, s};
        return *this;
    }
    // The reply carries exactly size bytes after the result, for buffer.
    FileRequest& ReplyBytes(void* buffer, uInt32 size) {
        mBuffer = buffer;
        mReplySize = size;
        return *this;
    }
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        for (int32 i = 0; i < mCount; ++i) {
            if (mFields[i].isText)
                rtproxyint::WriteString(ch, status, mFields[i].text, counter, measureOnly);
            else
                ch.WriteU32(status, mFields[i].word, counter, measureOnly);
        }
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        rtproxyint::ReadBounded(ch, status, mBuffer, mReplySize, mReplySize);
        if (*status == kRTProxyOK) mResult = result;
    }
    int32 mResult;

private:
    struct Field {
        bool isText;
        uInt32 word;
        const char* text;
    };
    Field mFields[4] = {};
    int32 mCount = 0;
    void* mBuffer = nullptr;
    uInt32 mReplySize = 0;
};

// Printing: no reply payload; answered on the spot while the connection is
// down (the text is dropped).
class PrintRequest : public RTProxyRequest {
public:
    explicit PrintRequest(const char* text) : RTProxyRequest(kRTProxyReqPrintString), mText(text) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        rtproxyint::WriteString(ch, status, mText, counter, measureOnly);
    }
    uInt8 CompleteLocally() override { return 1; }

private:
    const char* mText;
};

class FReadRequest : public RTProxyRequest {
public:
    FReadRequest(void* buffer, int32 size, int32 count, RTProxyHostFile file)
        : RTProxyRequest(kRTProxyReqFRead), mBuffer(static_cast<uInt8*>(buffer)), mSize(size), mCount(count),
          mTotal(uInt32(size) * uInt32(count)), mFile(file) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mTotal, counter, measureOnly);
        ch.WriteU32(status, uInt32(mSize), counter, measureOnly);
        ch.WriteU32(status, uInt32(mCount), counter, measureOnly);
        ch.WriteU32(status, mFile, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        uInt32 chunk = ch.ReadU32(status);
        if (*status != kRTProxyOK) return;
        if (chunk == 0 && mTotal > 0) {
            // The pieces cannot be told apart: the rest of the reply cannot
            // be read in step. The connection is reset, and the reset
            // answers this request with 0 (CompleteLocally).
            ProxyTrace(0, "LOCAL: ERROR: proxy_fread reply with chunk size 0\n");
            mRefused = 1;
            *status = kRTProxyReset;
            return;
        }
        for (uInt32 at = 0; at < mTotal && *status == kRTProxyOK;) {
            uInt32 piece = mTotal - at < chunk ? mTotal - at : chunk;
            rtproxyint::ReadBounded(ch, status, mBuffer ? mBuffer + at : nullptr, mBuffer ? piece : 0, piece);
            at += piece;
        }
        int32 result = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        if (result < 0) result = 0;
        mResult = result < mCount ? result : mCount;
    }
    uInt8 CompleteLocally() override { return mRefused; }
    int32 mResult = 0;

private:
    uInt8* mBuffer;
    int32 mSize;
    int32 mCount;
    uInt32 mTotal;
    RTProxyHostFile mFile;
    uInt8 mRefused = 0;
};

// A buffer as trace text: itself when it holds a terminator, else "_".
const char* TraceText(const char* buffer, int32 size) {
    return buffer && size > 0 && memchr(buffer, 0, size_t(size)) ? buffer : "_";
}

int32 Config(uInt32 type, char* buffer, int32 size) {
    if (size < 0) return 0;
    FileRequest r(type, 0);
    r.Word(uInt32(size)).ReplyBytes(buffer, uInt32(size));
    RTProxyCall(r);
    return r.mResult;
}

} // namespace

int32 proxy_request_prefetchconfig(char* buffer, int32 size) {
    int32 result = Config(kRTProxyReqPrefetchConfig, buffer, size);
    ProxyTrace(3, "LOCAL: proxy_request_prefetchconfig(%s, %d) = %d\n", TraceText(buffer, size), int(size),
               int(result));
    return result;
}

int32 proxy_request_kqdaqconfig(char* buffer, int32 size) {
    int32 result = Config(kRTProxyReqDaqConfig, buffer, size);
    ProxyTrace(3, "LOCAL: proxy_request_kqdaqconfig(%s, %d) = %d\n", TraceText(buffer, size), int(size), int(result));
    return result;
}

void proxy_printstring(const char* text) {
    // Counted as a caller while it looks: a stop does not free the client
    // under the look.
    RTProxyClient* client = RTProxyEnterCaller();
    const bool up = client && client->Channel() && client->Channel()->IsUp();
    RTProxyLeaveCaller(client);
    if (!up) return;
    PrintRequest r(text);
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_printstring(%s)\n", text ? text : "");
}

RTProxyHostFile proxy_fopen(const char* name, const char* mode) {
    FileRequest r(kRTProxyReqFOpen, 0);
    r.Text(name).Text(mode);
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_fopen(%s, %s) = %p\n", name ? name : "", mode ? mode : "",
               reinterpret_cast<void*>(uintptr_t(r.mResult)));
    return RTProxyHostFile(r.mResult);
}

int32 proxy_fclose(RTProxyHostFile file) {
    FileRequest r(kRTProxyReqFClose, 0);
    r.Word(file);
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_fclose(%p) = %d\n", reinterpret_cast<void*>(uintptr_t(file)), int(r.mResult));
    return r.mResult;
}

int32 proxy_fread(void* buffer, int32 size, int32 count, RTProxyHostFile file) {
    int32 result = 0;
    int64 total = int64(size) * int64(count);
    if (size >= 0 && count >= 0 && total <= 0x7FFFFFFF) {
        FReadRequest r(buffer, size, count, file);
        RTProxyCall(r);
        result = r.mResult;
    }
    ProxyTrace(3, "LOCAL: proxy_fread(%p, %ld, %ld, %p) = %ld\n", buffer, long(size), long(count),
               reinterpret_cast<void*>(uintptr_t(file)), long(result));
    return result;
}

int32 proxy_freadline(char* buffer, int32 size, RTProxyHostFile file) {
    int32 result = 0;
    if (size >= 0) {
        FileRequest r(kRTProxyReqFReadLine, 0);
        r.Word(uInt32(size)).Word(file).ReplyBytes(buffer, uInt32(size));
        RTProxyCall(r);
        result = r.mResult;
    }
    ProxyTrace(3, "LOCAL: proxy_freadline(%p, %ld, %p) = %ld\n", static_cast<void*>(buffer), long(size),
               reinterpret_cast<void*>(uintptr_t(file)), long(result));
    return result;
}

int32 proxy_fseek(RTProxyHostFile file, int32 offset, int32 origin) {
    FileRequest r(kRTProxyReqFSeek, -1);
    r.Word(file).Word(uInt32(offset)).Word(uInt32(origin));
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_fseek(%p, %d, %d) = %d\n", reinterpret_cast<void*>(uintptr_t(file)), int(offset),
               int(origin), int(r.mResult));
    return r.mResult;
}

int32 proxy_ftell(RTProxyHostFile file) {
    FileRequest r(kRTProxyReqFTell, 0);
    r.Word(file);
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_ftell(%p) = %d\n", reinterpret_cast<void*>(uintptr_t(file)), int(r.mResult));
    return r.mResult;
}

int32 proxy_feof(RTProxyHostFile file) {
    FileRequest r(kRTProxyReqFEof, 1);
    r.Word(file);
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_feof(%p) = %d\n", reinterpret_cast<void*>(uintptr_t(file)), int(r.mResult));
    return r.mResult;
}

int32 proxy_unlink(const char* name) {
    FileRequest r(kRTProxyReqUnlink, 0);
    r.Text(name);
    RTProxyCall(r);
    ProxyTrace(3, "LOCAL: proxy_unlink(%s) = %d\n", name ? name : "", int(r.mResult));
    return r.mResult;
}
