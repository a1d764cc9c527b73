// A reference-counted list of IPv4 host addresses, safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "quillon/qnbase.h"

// {49131721-3478-11D3-BCDE-0000C0E58BBE}
constexpr QnGuid kQnIidHosts = {0x49131721, 0x3478, 0x11D3, {0xBC, 0xDE, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};

// The list's interface, in slot order. Addresses are opaque 32-bit values
// as the caller stores them, ordered as unsigned numbers.
class IHosts {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // The address at index (insertion order, or ascending after a sort):
    // true; false with out unchanged past the end.
    virtual bool Get(uint16_t index, uint32_t* out) = 0;
    // Appends, duplicates too; the list is no longer known to be sorted.
    virtual void Add(uint32_t address) = 0;
    virtual void Sort() = 0;
    // Sorts, then searches by halving.
    virtual bool Contains(uint32_t address) = 0;
    // Removes every occurrence; the others keep their order.
    virtual void Remove(uint32_t address) = 0;
    virtual void Clear() = 0;
    // The number of addresses, modulo 65536.
    virtual uint16_t Count() = 0;

protected:
    ~IHosts() = default;
};

class Hosts final : public IHosts {
public:
    Hosts();
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    bool Get(uint16_t index, uint32_t* out) override;
    void Add(uint32_t address) override;
    void Sort() override;
    bool Contains(uint32_t address) override;
    void Remove(uint32_t address) override;
    void Clear() override;
    uint16_t Count() override;

private:
    ~Hosts();
    int32_t mRefs = 1;
    bool mSorted = false;
    std::vector<uint32_t> mAddresses;
    pl::CRITICAL_SECTION mLock;
};

// Makes a Hosts with one reference: true; false with out null when it
// cannot be made.
bool CreateHosts(IHosts** out);
