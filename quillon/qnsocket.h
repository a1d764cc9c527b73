// The interfaces of the networking library's connection ends: the end
// itself (IQuillonSocket) and the receiver an owner installs on it
// (IQuillonSocketReceiver), with their status values.
#pragma once

#include <cstdint>

#include "quillon/buffer.h"
#include "quillon/qnbase.h"

// {4F939DC1-4676-11D1-AAC1-00A0249EA99A}
constexpr QnGuid kQnIidQuillonSocket = {0x4F939DC1, 0x4676, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};
// {05F7F2F1-0D4C-11D3-BCD5-0000C0E58BBE}
constexpr QnGuid kQnIidQuillonSocketReceiver = {
    0x05F7F2F1, 0x0D4C, 0x11D3, {0xBC, 0xD5, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};

// The status of a connection end; 5 comes with an error code.
constexpr int32_t IASTATUS_CE_CONNECTED = 4;
constexpr int32_t IASTATUS_CE_DISCONNECTED = 5;

// The library's own result codes.
constexpr int32_t kQnErrMalformed = int32_t(0x8ABC0001);
constexpr int32_t kQnErrPeerId = int32_t(0x8ABC0003);
constexpr int32_t kQnErrBind = int32_t(0x8ABC0004);
constexpr int32_t kQnErrNotFound = int32_t(0x8ABC0005);
constexpr int32_t kQnErrWrongClass = int32_t(0x8ABC0006);
constexpr int32_t kQnErrTimeout = int32_t(0x8ABC0009);
constexpr int32_t kQnErrPeerGone = int32_t(0x8ABC0010);

// A connection end, in slot order.
class IQuillonSocket {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual int32_t Send(const Buffer& message, uint32_t timeoutMs) = 0;
    virtual int32_t Send(const void* data, uint32_t length, uint32_t timeoutMs) = 0;
    virtual int32_t Receive(Buffer& out, uint32_t timeoutMs) = 0;
    virtual int32_t GetStatus(int32_t* error, int32_t* connectTime) = 0;
    // Names compare exactly; true when answered.
    virtual bool GetInfo(const char* name, Buffer& out) = 0;
    virtual void Disconnect() = 0;
    virtual class IQuillonSocketReceiver* GetReceiver() = 0;
    virtual void Flush() = 0;

protected:
    ~IQuillonSocket() = default;
};

// What an end calls on its owner's receiver, in slot order.
class IQuillonSocketReceiver {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void Receive(Buffer& message) = 0;
    virtual void Status(int32_t status, int32_t error, int32_t connectTime) = 0;
    virtual void Spare() {}

protected:
    ~IQuillonSocketReceiver() = default;
};
