// How the publishing bridge moves values between the publishing client's
// value container and the networking library's tagged values: three small
// text and byte objects the container reads and fills, and the conversions
// both ways.
#pragma once

#include <cstdint>

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/kqcore/kqstr.h"
#include "quillon/vardata.h"

// Flex type codes the bridge reads and sets.
constexpr int32 kQnFlexBoolean = 0x0102;
constexpr int32 kQnFlexDouble = 0x0402;
constexpr int32 kQnFlexNarrow = 0x0900;
constexpr int32 kQnFlexBytes = 0x0901;
constexpr int32 kQnFlexWide = 0x0A00;

// Tags of the networking library's values the bridge knows.
constexpr uint16_t kQnTagBool = 2;
constexpr uint16_t kQnTagDouble = 3;
constexpr uint16_t kQnTagBreak = 8;
constexpr uint16_t kQnTagPulse = 11;
constexpr uint16_t kQnTagNarrow = 0x1005;
constexpr uint16_t kQnTagWide = 0x1006;
constexpr uint16_t kQnTagBytes = 0x1009;

// A wide text the container reads or fills. Short-lived locals: the count
// operations do nothing.
class QnWideText final : public IKQWStr {
public:
    explicit QnWideText(const char16_t* text = nullptr);
    ~QnWideText();
    QnWideText(const QnWideText&) = delete;
    QnWideText& operator=(const QnWideText&) = delete;

    KQResult QueryInterface(const KQGUID&, void** out) override;
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    const char16_t* GetBuffer() override { return mText; }
    int32 GetLength() override { return mLength; }
    char16_t* GetWriteBuffer() override { return mText; }
    // A new buffer of count units (zero) and the terminator.
    KQResult SetLength(int32 count, int32 reserved) override;
    // The text in a buffer count units longer (the new units zero).
    KQResult Grow(int32 count);

private:
    char16_t* mText = nullptr;
    int32 mLength = 0;
};

// A narrow text the container reads or fills; a length of 0 or less leaves
// no buffer.
class QnNarrowText final : public IKQStr {
public:
    explicit QnNarrowText(const char* text = nullptr);
    ~QnNarrowText();
    QnNarrowText(const QnNarrowText&) = delete;
    QnNarrowText& operator=(const QnNarrowText&) = delete;

    KQResult QueryInterface(const KQGUID&, void** out) override;
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    const char* GetBuffer() override { return mText != nullptr ? mText : ""; }
    int32 GetLength() override { return mLength; }
    char* GetWriteBuffer() override { return mText; }
    KQResult SetLength(int32 count, int32 reserved) override;
    KQResult Grow(int32 count);

private:
    char* mText = nullptr;
    int32 mLength = 0;
};

// Bytes the container reads or fills (its byte-text interface), kept in a
// buffer one byte longer than the size.
class QnByteBlock final : public IKQBytes {
public:
    QnByteBlock(const void* data = nullptr, int32 length = 0);
    ~QnByteBlock();
    QnByteBlock(const QnByteBlock&) = delete;
    QnByteBlock& operator=(const QnByteBlock&) = delete;

    KQResult QueryInterface(const KQGUID&, void** out) override;
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    const uChar* GetBuffer() override { return mData; }
    int32 GetLength() override { return mSize; }
    uChar* GetWriteBuffer() override { return mData; }
    KQResult SetLength(int32 count, int32 reserved) override;

private:
    uChar* mData = nullptr;
    int32 mSize = 0;
};

// What a received value did to the container.
enum class QnFlexResult { kStored, kPulse, kBreak, kNothing };

// Stores a received value in target (its attributes kept): Boolean, double,
// narrow and wide text, bytes. Tags 11 and 8 leave it alone and answer
// kPulse and kBreak; any other tag leaves it alone.
QnFlexResult QnFlexFromVarData(const VarData& value, CZPFlex* target);

// The value a written container stands for: Boolean, integers as doubles,
// doubles, narrow text (bytes when the point's value type is bytes), wide
// text (narrow when textTag is 0x1005: characters without a narrow form
// become '?'). Tag 1 (nothing to write) for any other type.
VarData QnVarDataFromFlex(CZPFlex* value, uint16_t pointValueType, int32_t textTag);
