// Sorting, searching, object lists and small helpers, as external code calls them.
//
// Generic algorithms and small helpers of the manager layer: quicksort over
// fixed-size elements, binary search, handle-based object lists, the
// pseudo-random generator, byte-order swaps, clamping, hexadecimal digits,
// version texts, and the integer geometry of rectangles and points.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// Comparison callbacks: negative, 0 or positive as a is below, equal to or
// above b. BinSearch passes (key, element).
using CompareProcPtr = int32 (*)(const void* a, const void* b);

using CompareDataProcPtr = int32 (*)(const void* a, const void* b, void* data);

// Object list: an AZ handle {count; count 32-bit object values}; the block
// grows and shrinks in 16-byte steps and unused slots at its end hold 0.
struct ObjListRec {
    int32 count;
    void* objs[1];
};

using ObjListHandle = ObjListRec**;

extern "C" {

// ---- Sorting and searching ---------------------------------------------------
// In-place quicksort (not stable); QSort2 with stride = size.
QX_EXPORT void QSort(void* base, int32 count, int32 eltSize, CompareProcPtr compare);
// Sorts count elements lying stride bytes apart; an exchange swaps swapSize
// bytes.
QX_EXPORT void QSort2(void* base, int32 count, int32 swapSize, int32 stride, CompareProcPtr compare);
// The same algorithm, passing data to every comparison.
QX_EXPORT void QSortData(void* base, int32 count, int32 eltSize, CompareDataProcPtr compare, void* data);
// Compares two int32 values: -1, 0 or 1 (never a wrapping difference).
QX_EXPORT int32 CompareInt32(const void* a, const void* b);
// Index of an element for which compare(key, element) is 0; when none,
// -(insertion index) - 1. count 0 gives -1.
QX_EXPORT int32 BinSearch(const void* base, int32 count, int32 eltSize, const void* key, CompareProcPtr compare);

// ---- Object lists (a null handle is a caller error: DAbort) ------------------
QX_EXPORT MgErr HObjListInsert(ObjListHandle h, void* obj, int32 index);
// The removed object; 0 for an empty list.
QX_EXPORT void* HObjListDelete(ObjListHandle h, int32 index);
// Index of the last slot holding obj; -1 when absent.
QX_EXPORT int32 HObjListSearch(ObjListHandle h, void* obj);
QX_EXPORT Bool32 HObjListSearchDelete(ObjListHandle h, void* obj);
QX_EXPORT Bool32 HObjListBringToFront(ObjListHandle h, void* obj);
// Removes the 0 entries, keeping order, and shrinks the block.
QX_EXPORT void HCompactObjList(ObjListHandle h);

// ---- Small helpers ---------------------------------------------------------------
// A pseudo-random value in [0, 1) (Wichmann and Hill).
QX_EXPORT void RandomGen(float64* out);
// Exchange the two bytes of 16 bits; the two 16-bit halves of 32 bits;
// reverse the bytes of 32 or 64 bits. In place, any alignment.
QX_EXPORT void SwapBW(void* p);
QX_EXPORT void SwapWL(void* p);
QX_EXPORT void RevBL(void* p);
QX_EXPORT void RevBQ(void* p);
// low when high <= low; else value clamped to [low, high].
QX_EXPORT int32 Pin(int32 value, int32 low, int32 high);
// The character of (value AND 15) in "0123456789ABCDEF".
QX_EXPORT int32 HexChar(int32 value);
// Text of a packed version: major (two BCD digits, bits 24-31), minor (20-23),
// fix (16-19), stage (8-15: 0x20 d, 0x40 a, 0x60 b, else release), build
// (two BCD digits, bits 0-7). 0x08200000 with a release stage is "8.2".
QX_EXPORT void VersionToPStr(uInt32 version, PStr out);
// A report hook left empty.
QX_EXPORT void EmptyProc(ConstCStr text, int32 length);

// ---- Rectangles and points (int16 arithmetic unless a clamp is named) ------
QX_EXPORT Rect* DSetRect(Rect* r, int16 left, int16 top, int16 right, int16 bottom);
QX_EXPORT void DSetRectCtr(Rect* r, int16 h, int16 v, int16 width, int16 height);
QX_EXPORT int16 RectHeight(const Rect* r);
QX_EXPORT int16 RectWidth(const Rect* r);
QX_EXPORT void DAddPt(Point p, Point* dst);
QX_EXPORT void DSubPt(Point p, Point* dst);
QX_EXPORT void DInsetRect(Rect* r, int16 dh, int16 dv);
// Every edge moved, each clamped to [-32768, 32767].
QX_EXPORT void DOffsetRect(Rect* r, int16 dh, int16 dv);
// Intersection into out (may be a or b, or null); 1 when non-empty. When
// empty, right is raised to left and bottom to top where they were smaller.
QX_EXPORT Bool32 DSectRect(const Rect* a, const Rect* b, Rect* out);
QX_EXPORT void DUnionRect(const Rect* src, Rect* dst);
QX_EXPORT Bool32 DEqualRect(const Rect* a, const Rect* b);
QX_EXPORT Bool32 DEmptyRect(const Rect* r);
QX_EXPORT void RectCentroid(const Rect* r, Point* out);
QX_EXPORT Bool32 DPtInRect(Point p, const Rect* r);
// a lies inside b; edges may coincide.
QX_EXPORT Bool32 DRectInRect(const Rect* a, const Rect* b);
QX_EXPORT void DPinRect(Point p, const Rect* r, Point* out);
QX_EXPORT void DPt2Rect(Point p1, Point p2, Rect* out);
QX_EXPORT void DPtAndRect(Point p, Rect* r);
QX_EXPORT void PinRectInRect(const Rect* bounds, Rect* r);
QX_EXPORT void CenterRect(Rect* r);
QX_EXPORT void ScaleRect(const Rect* a, const Rect* b, Rect* r);
// Maps *p from src to dst, each coordinate pinned to [-15000, 15000]. A null
// dst, or an axis of src with zero size, leaves that coordinate unchanged.
QX_EXPORT void DMapPt(Point* p, const Rect* src, const Rect* dst);
QX_EXPORT void DMapRect(Rect* r, const Rect* src, const Rect* dst);

} // extern "C"
