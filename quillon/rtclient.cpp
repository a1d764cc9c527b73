// The subscription client's reference counting (quillon/rtclient.h).

#include "quillon/rtclient.h"

int32_t CQuillonRTClient::QueryInterface(const QnGuid& iid, void** out) {
    return QnAnswerOwn<IQuillonRealTimeClient>(this, kQnIidRealTimeClient, iid, out);
}

int32_t CQuillonRTClient::AddRef() {
    return QnLockedIncrement(&mCount);
}

// The count left is held in a local because the member is gone after the delete: from 2 this
// answers 1, from 1 it destroys and answers 0.
int32_t CQuillonRTClient::Release() {
    int32_t left = QnLockedDecrement(&mCount);
    if (left == 0) delete this;
    return left;
}

CQuillonRTClient::~CQuillonRTClient() = default;
