// The networking library's unique ids and this machine's name and address.
//
// Ids name channels, connection ends and connection attempts: never 0, one
// more per call, from a start that depends on the time the first was drawn.
// The machine's name is the dotted form of its network device's IPv4
// address; both are found on first use and kept.
#pragma once

#include <cstdint>

class NewUniqueId {
public:
    // The next id: the first call seeds the counter with the millisecond
    // tick (0 taken as 1); a counter that wrapped to 0 goes on at 1.
    static uint32_t nextId();
    // The first id ever issued (0 before the first call).
    static uint32_t firstId();
    // Tests: the counter's next value (as if seeded), to reach the wrap.
    static void SetCounterForTests(uint32_t next);
};

// This machine's name (the dotted IPv4 address of the first of the devices
// "ether0", "sl0", "ppp0" that exists): null when there is none, an empty
// text when the address could not be turned into text. The text stays valid
// for the life of the process; callers never free it.
const char16_t* GetHostMachineName();
// A copy of GetHostMachineName's text from operator new[] (free with
// delete[]), or null when there is no name.
char16_t* GetHostMachineNameCopy();
// This machine's IPv4 address as the socket layer gives it (network order),
// 0 when there is no name or it does not resolve.
uint32_t GetHostMachineAddress();
// The IPv4 address of a machine name (a dotted quad, else resolved): 0 and
// the address, or E_FAIL (0x80004005) when the text is neither or resolves
// to 0.0.0.0.
int32_t GetMachineAddress(const char16_t* name, uint32_t* address);
int32_t GetMachineAddress2(const char16_t* name, uint32_t* address);

// Program-start state (the generator's and the caches' locks), made and
// undone with the library's base (QnBaseInit, QnBaseUninit).
void QnUniqueIdModuleInit();
void QnUniqueIdModuleUninit();
// Tests: forget the name and address found, so that the next call asks the
// socket layer again.
void QnForgetMachineForTests();
