// The networking library's product settings: the product name a client end
// sends with its connection requests and the product names a server end
// accepts. One object at a time, made on first use and kept only while a
// holder keeps a reference: the next Instance after the last Release sees
// the defaults again (product "KQ", every product accepted).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillon/qnbase.h"

namespace quillon {

// {210DEFC1-1B86-11D4-8B01-006008C16337}
constexpr QnGuid kQnIidQuillonOEM = {0x210DEFC1, 0x1B86, 0x11D4, {0x8B, 0x01, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37}};

// The settings interface, in slot order.
class IQuillonOEM {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void SetProductName(const char16_t* text) = 0;
    // Appends copies of count texts, in order; duplicates are kept.
    virtual void AddAcceptedNames(const char16_t* const* texts, uint32_t count) = 0;

protected:
    ~IQuillonOEM() = default;
};

class QuillonOEM final : public IQuillonOEM {
public:
    // The current object with a reference for the caller, made with the
    // defaults when there is none.
    static QuillonOEM* Instance();

    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void SetProductName(const char16_t* text) override;
    void AddAcceptedNames(const char16_t* const* texts, uint32_t count) override;
    // Copies that share nothing with the object.
    virtual std::u16string GetProductName();
    virtual std::vector<std::u16string> GetAcceptedNames();

private:
    QuillonOEM() = default;
    ~QuillonOEM() = default;
    std::u16string mProduct = u"KQ";
    std::vector<std::u16string> mAccepted;
    int32_t mRefs = 1;
};

} // namespace quillon
