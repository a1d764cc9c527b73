// IPv4 address text as WinSock reads and writes it: the parser behind
// inet_addr and the dotted form behind inet_ntoa. Pure functions, safe from
// any thread.
#pragma once

#include "qxtypes.h"

// inet_addr's parser: up to four "."-separated parts, each decimal, octal
// after "0" or hexadecimal after "0x"; the result in network order. Short
// forms: "a" is a 32-bit number, "a.b" puts b in the low 24 bits, "a.b.c"
// puts c in the low 16 bits (so "127.1" is 127.0.0.1, "10.0.0" 10.0.0.0).
// Every part is reduced to the bits it fills; no text yields an error.
uInt32 QXInetAddr(const char* text);
// "%d.%d.%d.%d" of the address bytes in memory order into buf[16].
void QXInetNtoa(uInt32 address, char buf[16]);
