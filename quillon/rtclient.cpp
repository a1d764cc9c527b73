// The subscription client's reference counting (quillon/rtclient.h).

#include "quillon/rtclient.h"

int32_t CQuillonRTClient::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == kQnIidUnknown || iid == kQnIidRealTimeClient) {
        *out = static_cast<IQuillonRealTimeClient*>(this);
        AddRef();
        return kQnOk;
    }
    *out = nullptr;
    return kQnENoInterface;
}

int32_t CQuillonRTClient::AddRef() {
    return QnLockedIncrement(&mCount);
}

int32_t CQuillonRTClient::Release() {
    int32_t left = QnLockedDecrement(&mCount);
    if (left == 0) delete this;
    return left;
}

CQuillonRTClient::~CQuillonRTClient() = default;
