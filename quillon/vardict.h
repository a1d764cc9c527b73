// The networking library's ordered dictionary of VarData keys and values,
// and its iterators.
//
// The dictionary is a payload object (a VarData with tag 0x100C holds one):
// keys are unique under VarData::Compare (so texts differing only in letter
// case are one key) and kept in that order. External code gets dictionaries
// from the exported NewVarDataDictionary and calls the interfaces' slots by
// position; no C++ exception ever leaves a slot. Inside the engine,
// VarDataDictionary::GetOrThrow raises KeyErrorException for a missing key.
#pragma once

#include <cstdint>
#include <exception>
#include <map>

#include "quillon/vardata.h"
#include "qxexport.h"

constexpr QnGuid IID_IVarDataDictionary = {
    0x8024E857, 0x3B80, 0x4F7B, {0xAA, 0xE1, 0xBD, 0xF9, 0xD6, 0x8D, 0xC9, 0xCA}};

class KeyErrorException : public std::exception {
public:
    const char* what() const noexcept override { return "key error"; }
};

// A position in a dictionary; not reference counted. Key and Value answer
// null at the end position, and Next there does nothing; Prev from the
// first entry does nothing.
class IVarDataIterator {
public:
    virtual void Destroy() = 0;
    virtual void DeleteThis() = 0;
    virtual VarData* Value() = 0;
    virtual VarData* Key() = 0;
    virtual VarData* ValueAgain() = 0;
    virtual void Next() = 0;
    virtual void Prev() = 0;
    virtual bool Equals(IVarDataIterator* other) = 0;
    virtual IVarDataIterator* Clone() = 0;

protected:
    ~IVarDataIterator() = default;
};

class IVarDataDictionary : public IVarDataGuts {
public:
    // Stores a copy of value under key; the stored value, or null when no
    // memory is available.
    virtual VarData* Set(const VarData* key, const VarData* value) = 0;
    // The value under key; null when the key is missing.
    virtual VarData* Get(const VarData* key) = 0;
    // The value under key, inserting the key with no value when missing.
    virtual VarData* Item(const VarData* key) = 0;
    virtual IVarDataIterator* Begin() = 0;
    virtual IVarDataIterator* End() = 0;
    virtual IVarDataIterator* Find(const VarData* key) = 0;
    virtual void Erase(const VarData* key) = 0;
    virtual bool Contains(const VarData* key) = 0;
    virtual IVarDataDictionary* Clone() = 0;
    // The text form in a new buffer (delete[]); null when no memory is
    // available.
    virtual char16_t* ToText() = 0;
    virtual int32_t Count() = 0;

protected:
    ~IVarDataDictionary() = default;
};

class VarDataDictionary final : public IVarDataDictionary {
public:
    static VarDataDictionary* Make();
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    bool ToBool() override;
    double ToDouble() override;
    int32_t Compare(IVarDataGuts* other) override;
    VarData* Set(const VarData* key, const VarData* value) override;
    VarData* Get(const VarData* key) override;
    VarData* Item(const VarData* key) override;
    IVarDataIterator* Begin() override;
    IVarDataIterator* End() override;
    IVarDataIterator* Find(const VarData* key) override;
    void Erase(const VarData* key) override;
    bool Contains(const VarData* key) override;
    IVarDataDictionary* Clone() override;
    char16_t* ToText() override;
    int32_t Count() override;

    // The value under key; raises KeyErrorException when it is missing.
    VarData& GetOrThrow(const VarData& key);

    struct KeyOrder {
        bool operator()(const VarData& a, const VarData& b) const { return a.Compare(b) < 0; }
    };
    using Map = std::map<VarData, VarData, KeyOrder>;

    // The dictionary object behind an interface when it is one of ours.
    static VarDataDictionary* Of(IVarDataGuts* guts);

private:
    VarDataDictionary() = default;
    ~VarDataDictionary() = default;
    int32_t mCount = 1;
    Map mEntries;
};

// A new empty dictionary with one reference held by the caller; null when no
// memory is available.
QX_EXTERN_C IVarDataDictionary* NewVarDataDictionary();
