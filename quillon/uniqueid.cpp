// Unique ids and this machine's name and address.
//
// The generator has its own lock. The name and address caches share one
// lock, held while a cache is filled, so that two first users do not both
// fill it; once filled a cache only changes when a test forgets it. The
// name's text stays where it is once filled, so callers may keep the
// pointer.

#include "quillon/uniqueid.h"

#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/sync.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/qnstring.h"

namespace {

pl::CRITICAL_SECTION gIdLock;
uint32_t gCounter = 0;
uint32_t gFirst = 0;
bool gSeeded = false;

pl::CRITICAL_SECTION gMachineLock;
// The dotted quad has at most 15 characters.
char16_t gName[16] = {};
bool gNameFound = false;
uint32_t gAddress = 0;

bool gModuleStarted = false;

constexpr const char* kDevices[] = {"ether0", "sl0", "ppp0"};

// Case-insensitive equality of two wide texts (letters A to Z folded).
bool SameIgnoringCase(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        char16_t x = *a, y = *b;
        if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

} // namespace

uint32_t NewUniqueId::nextId() {
    QnGlobalLock hold(&gIdLock);
    if (!gSeeded) {
        gCounter = pl::GetTickCount();
        if (gCounter == 0) gCounter = 1;
        gFirst = gCounter;
        gSeeded = true;
    } else if (gCounter == 0) {
        gCounter = 1;
    }
    return gCounter++;
}

uint32_t NewUniqueId::firstId() {
    QnGlobalLock hold(&gIdLock);
    return gFirst;
}

void NewUniqueId::SetCounterForTests(uint32_t next) {
    QnGlobalLock hold(&gIdLock);
    if (!gSeeded) {
        gFirst = next == 0 ? 1 : next;
        gSeeded = true;
    }
    gCounter = next;
}

const char16_t* GetHostMachineName() {
    QnGlobalLock hold(&gMachineLock);
    if (!gNameFound) {
        const QnSocketSeams& s = QnSock();
        int32 device = 0;
        for (const char* name : kDevices)
            if ((device = s.deviceHandle(name)) != 0) break;
        if (device == 0) return nullptr;
        const uint8_t* cfg = static_cast<const uint8_t*>(s.deviceCfg(device));
        if (cfg == nullptr) return nullptr;
        QXInAddr in{};
        std::memcpy(&in.s_addr, cfg + kProxyDeviceCfgAddr, 4);
        const char* text = s.inetNtoa(in);
        size_t n = text ? std::strlen(text) : 0;
        if (text != nullptr && n < sizeof gName / sizeof gName[0]) {
            for (size_t i = 0; i <= n; ++i)
                gName[i] = QnNarrowToWideChar(text[i]);
            gNameFound = true;
        }
    }
    return gNameFound ? gName : u"";
}

char16_t* GetHostMachineNameCopy() {
    const char16_t* name = GetHostMachineName();
    if (name == nullptr) return nullptr;
    size_t n = QnWideLength(name);
    char16_t* copy = new (std::nothrow) char16_t[n + 1];
    if (copy != nullptr) std::memcpy(copy, name, (n + 1) * sizeof(char16_t));
    return copy;
}

uint32_t GetHostMachineAddress() {
    {
        QnGlobalLock hold(&gMachineLock);
        if (gAddress != 0) return gAddress;
    }
    const char16_t* name = GetHostMachineName();
    if (name == nullptr || name[0] == 0) return 0;
    uint32_t a = 0;
    if (GetMachineAddress2(name, &a) != kQnOk) a = 0;
    QnGlobalLock hold(&gMachineLock);
    if (gAddress == 0) gAddress = a;
    return gAddress;
}

int32_t GetMachineAddress2(const char16_t* name, uint32_t* address) {
    return GetMachineAddress(name, address);
}

int32_t GetMachineAddress(const char16_t* name, uint32_t* address) {
    if (name == nullptr || address == nullptr) return kQnEInvalidArg;
    const char16_t* own = GetHostMachineName();
    const char16_t* use = own != nullptr && SameIgnoringCase(name, own) ? own : name;
    char* text = WideToNarrowDup(use);
    if (text == nullptr) return kQnEOutOfMemory;
    const QnSocketSeams& s = QnSock();
    uint32_t a = s.inetAddr(text);
    // The system's inet_addr gives 0 for a text that is no number at all:
    // such a name is resolved too; "0.0.0.0" and other numbers are not.
    const bool number = text[0] >= '0' && text[0] <= '9';
    if (a == kQXInaddrNone || (a == 0 && !number)) {
        a = 0;
        const QXHostEnt* h = s.gethostbyname(text);
        if (h != nullptr && h->h_length == 4 && h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr)
            std::memcpy(&a, h->h_addr_list[0], 4);
    }
    delete[] text;
    if (a == 0) return kQnEFail;
    *address = a;
    return kQnOk;
}

void QnUniqueIdModuleInit() {
    if (gModuleStarted) return;
    pl::InitializeCriticalSection(&gIdLock);
    pl::InitializeCriticalSection(&gMachineLock);
    gModuleStarted = true;
}

void QnUniqueIdModuleUninit() {
    if (!gModuleStarted) return;
    gModuleStarted = false;
    pl::DeleteCriticalSection(&gMachineLock);
    pl::DeleteCriticalSection(&gIdLock);
}

void QnForgetMachineForTests() {
    QnGlobalLock hold(&gMachineLock);
    gNameFound = false;
    gName[0] = 0;
    gAddress = 0;
}
