// Constant descriptor images composed at compile time.
//
//     constexpr auto kErr = TDImg(TDNamed(TDCluster(TDNamed(TDScalar(kTDBoolean), "status"), ...), "error IO"));
//     const TD* td = &kErr.head;
//
// Every builder answers a std::array of the descriptor's native bytes with the
// size word filled in; TDImg turns one into an object whose `head` is a TD,
// so that tables of built-in descriptors are constant data.
#pragma once

#include <array>
#include <cstddef>

#include "qxdata/td.h"

namespace qxtd {

template <size_t N> using Bytes = std::array<uChar, N>;

template <size_t... Ns> constexpr Bytes<(Ns + ... + 0)> Cat(const Bytes<Ns>&... parts) {
    Bytes<(Ns + ... + 0)> out{};
    size_t pos = 0;
    (([&] {
         for (size_t i = 0; i < Ns; ++i)
             out[pos + i] = parts[i];
         pos += Ns;
     }()),
     ...);
    return out;
}

constexpr Bytes<2> U16(uInt16 v) {
    return {uChar(v & 0xFF), uChar(v >> 8)};
}
constexpr Bytes<4> I32(int32 v) {
    uInt32 u = uInt32(v);
    return {uChar(u), uChar(u >> 8), uChar(u >> 16), uChar(u >> 24)};
}

// A short string padded to even length.
template <size_t L> constexpr Bytes<((L - 1 + 2) & ~size_t(1))> PStrPad(const char (&s)[L]) {
    Bytes<((L - 1 + 2) & ~size_t(1))> out{};
    out[0] = uChar(L - 1);
    for (size_t i = 0; i + 1 < L; ++i)
        out[1 + i] = uChar(s[i]);
    return out;
}
// A short string without padding.
template <size_t L> constexpr Bytes<L> PStr(const char (&s)[L]) {
    Bytes<L> out{};
    out[0] = uChar(L - 1);
    for (size_t i = 0; i + 1 < L; ++i)
        out[1 + i] = uChar(s[i]);
    return out;
}

template <size_t N> constexpr Bytes<N + 4> TDDesc(uChar code, uChar flags, const Bytes<N>& body) {
    static_assert(N + 4 <= 0xFFFF);
    return Cat(U16(uInt16(N + 4)), Bytes<2>{code, flags}, body);
}
constexpr Bytes<4> TDScalar(uChar code) {
    return TDDesc(code, 0, Bytes<0>{});
}

// Appends a name (flag 0x40) to a descriptor.
template <size_t N, size_t L> constexpr auto TDNamed(const Bytes<N>& td, const char (&name)[L]) {
    auto out = Cat(td, PStrPad(name));
    uInt16 size = uInt16(out.size());
    out[0] = uChar(size & 0xFF);
    out[1] = uChar(size >> 8);
    out[3] = uChar(out[3] | kTDFlagName);
    return out;
}

template <size_t... Ns> constexpr auto TDClusterOf(const Bytes<Ns>&... elts) {
    return TDDesc(kTDCluster, 0, Cat(U16(uInt16(sizeof...(Ns))), elts...));
}
template <size_t N> constexpr auto TDArrayOf(const Bytes<N>& elt, int32 dim = -1) {
    return TDDesc(kTDArray, 0, Cat(U16(1), I32(dim), elt));
}
constexpr Bytes<8> TDStringOf(uChar code = kTDString, int32 limit = -1) {
    return TDDesc(code, 0, I32(limit));
}
template <size_t N> constexpr auto TDMeasureOf(int16 flavor, const Bytes<N>& inner) {
    return TDDesc(kTDMeasure, 0, Cat(U16(uInt16(flavor)), inner));
}
template <size_t N, size_t L> constexpr auto TDWrapperOf(const char (&name)[L], const Bytes<N>& inner) {
    return TDDesc(NamedTypeWrapper, 0, Cat(I32(0), PStrPad(name), inner));
}

// An enum of the given code (0x15..0x17) with its item names.
template <size_t... Ls> constexpr auto TDEnumOf(uChar code, const char (&... names)[Ls]) {
    constexpr size_t kNames = (Ls + ... + 0);
    return TDDesc(code, 0, Cat(U16(uInt16(sizeof...(Ls))), PStr(names)..., Bytes<(kNames & 1)>{}));
}

// An image object whose head is a TD.
template <size_t N> struct Img {
    TD head;
    uChar body[N - 4];
};
template <size_t N> constexpr Img<N> TDImg(const Bytes<N>& bytes) {
    Img<N> img{};
    for (size_t i = 0; i < 4; ++i)
        img.head.hdr[i] = bytes[i];
    for (size_t i = 4; i < N; ++i)
        img.body[i - 4] = bytes[i];
    return img;
}
// Four-byte descriptors have no body.
template <> struct Img<4> { TD head; };
template <> constexpr Img<4> TDImg(const Bytes<4>& bytes) {
    Img<4> img{};
    for (size_t i = 0; i < 4; ++i)
        img.head.hdr[i] = bytes[i];
    return img;
}

} // namespace qxtd
