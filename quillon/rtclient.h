// The counting part of the publishing adapter's subscription client: the
// callback object that real-time sessions call back into. The adapter derives
// its callbacks from it; the reference counting follows the library's rule
// (the count under the library lock, the object destroyed by the Release that
// brings it to 0).
#pragma once

#include <cstdint>

#include "quillon/qnbase.h"

class VarData;
struct PointAttributesClient;

// The real-time client callback interface {090FF7B4-FFA4-11D0-AA93-00A0249EA99A}.
constexpr QnGuid kQnIidRealTimeClient = {0x090FF7B4, 0xFFA4, 0x11D0, {0xAA, 0x93, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

// The interface in slot order: the management operations, then the change
// callbacks a real-time session makes (by default they do nothing).
class IQuillonRealTimeClient {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void OnDataChange(int32_t, uint32_t, const VarData&, int32_t, uint32_t, uint32_t) {}
    virtual void OnAttributeChange(int32_t, const PointAttributesClient&) {}
    virtual void OnStatusChange(int32_t, int32_t, int32_t, int32_t) {}

protected:
    virtual ~IQuillonRealTimeClient() = default;
};

class CQuillonRTClient : public IQuillonRealTimeClient {
public:
    // Answers the library's base identifier and the client interface.
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    // At 0 the object is destroyed (its virtual destructor, then its memory).
    int32_t Release() override;

    int32_t Count() const { return __atomic_load_n(&mCount, __ATOMIC_ACQUIRE); }

protected:
    // Made with one reference, the creator's.
    CQuillonRTClient() = default;
    ~CQuillonRTClient() override;

private:
    int32_t mCount = 1;
};
