// RT proxy host file, print and configuration requests: the host computer's
// console, two configuration texts and a small stdio-like interface on host
// files, reached through the RT proxy (rtproxy.h). Plain functions of the
// engine, not exports. Except for printing, they wait while the connection
// to the host is down; without a transport they return their initial result
// at once (0, no file; -1 for proxy_fseek; 1, end of file, for proxy_feof).
#pragma once

#include "qxtypes.h"

// A file handle chosen by the host side; 0 means no file.
using RTProxyHostFile = uInt32;

// Request types: (2 << 16) | function.
enum : uInt32 {
    kRTProxyReqPrefetchConfig = 0x20008,
    kRTProxyReqDaqConfig = 0x20009,
    kRTProxyReqPrintString = 0x2000c,
    kRTProxyReqFOpen = 0x20014,
    kRTProxyReqFClose = 0x20018,
    kRTProxyReqFReadLine = 0x20020,
    kRTProxyReqFSeek = 0x20028,
    kRTProxyReqFTell = 0x2002c,
    kRTProxyReqFEof = 0x20030,
    kRTProxyReqUnlink = 0x20034,
    kRTProxyReqFRead = 0x20036,
};

// The configuration texts: exactly size bytes of the reply go into buffer;
// a non-zero result means the buffer holds a text. A negative size is
// refused (0, no request).
int32 proxy_request_prefetchconfig(char* buffer, int32 size);
int32 proxy_request_kqdaqconfig(char* buffer, int32 size);

// Prints text on the host. Forwarded only while the connection is up, so
// that a thread that prints is never held up by a lost host: text printed
// while it is down is dropped.
void proxy_printstring(const char* text);

RTProxyHostFile proxy_fopen(const char* name, const char* mode);
int32 proxy_fclose(RTProxyHostFile file);
// Reads count items of size bytes: the number of items read (at most
// count). A negative size or count, or size * count beyond 2^31 - 1, is
// refused (0, no request); a reply with chunk size 0 for a non-empty read is
// refused too (0, and the connection is reset).
int32 proxy_fread(void* buffer, int32 size, int32 count, RTProxyHostFile file);
// Reads a line: exactly size bytes of the reply go into buffer; a non-zero
// result means a line was read. A negative size is refused.
int32 proxy_freadline(char* buffer, int32 size, RTProxyHostFile file);
int32 proxy_fseek(RTProxyHostFile file, int32 offset, int32 origin);
int32 proxy_ftell(RTProxyHostFile file);
int32 proxy_feof(RTProxyHostFile file);
int32 proxy_unlink(const char* name);
