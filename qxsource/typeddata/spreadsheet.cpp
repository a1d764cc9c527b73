// Arrays to and from spreadsheet strings (slots 549 and 550). Keeps no state
// and takes no lock; calls the format engine (size bound and buffer form) for
// cells written, the single-value scanner for cells read, and the array
// sizing routines.
//
// A spreadsheet string holds one row per line (the last dimension), cells
// separated by a delimiter (a tab by default); a 1-D array is one row; from
// three dimensions on each 2-D page is preceded by a header line "[i0, i1,
// ..., 0, 0]" and followed by an empty line.
//
// Invariants:
//  1. Writing sizes the output once, from the sum of every cell's own bound,
//     and writes each cell within that bound, so the text never outgrows it.
//  2. Reading walks the text twice (shape, then fill) and never goes back:
//     delimiters are found by a failure-function search that reads each text
//     byte once whatever the delimiter, so huge or hostile texts (a million
//     delimiters, no line end, a delimiter longer than the text) take linear
//     time; the only memory besides the array is the delimiter's table.
//  3. Every element of the array read is defined: scanned, or its default
//     (zero, empty) when its cell is missing or does not scan.

#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/support.h"
#include "qxapi/numtext.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/fmtgrammar.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/scanstr.h"
#include "qxsource/typeddata/strroutines.h"
#include "qxsource/typeddata/typedviews.h"

using qxfmt::kEOL;
using qxfmt::kEOLLen;

namespace {

constexpr int32 kMaxCountBits = 30;
// "[" and "]" plus the line end.
constexpr int32 kHeaderFrame = 2 + kEOLLen;
// "%d" of an int32 at most.
constexpr int32 kIndexBound = 11;

bool IsStringElt(const TD* elt) {
    const int32 t = qxfmt::EffectiveCode(elt);
    return t == kTDString;
}

void DefaultFormat(const TD* elt, const char** fmt, int32* fmtLen) {
    if (*fmtLen > 0 && *fmt) return;
    *fmt = IsStringElt(elt) ? "%s" : "%g";
    *fmtLen = 2;
}

void DefaultDelimiter(const char** delim, int32* delimLen) {
    if (*delimLen > 0 && *delim) return;
    *delim = "\t";
    *delimLen = 1;
}

// ---- Writing ----------------------------------------------------------------------------------

class SheetWriter {
public:
    SheetWriter(const TD* elt, int32 ndims, const int32* pairs, const char* fmt, int32 fmtLen, const char* delim,
                int32 delimLen)
        : mElt(elt), mN(ndims), mPairs(pairs), mFmt(fmt), mFmtLen(fmtLen), mDelim(delim), mDelimLen(delimLen),
          mIndex(size_t(ndims), 0) {}

    // Pass 1: the bound of the whole text (or -1 when a cell's width is
    // refused).
    int64 Bound(const uChar* first) {
        mOut = nullptr;
        mTotal = 0;
        mRefused = false;
        Walk(0, first);
        return mRefused ? -1 : mTotal;
    }
    // Pass 2: writes into (dst, room); answers the bytes written.
    int32 Write(const uChar* first, char* dst, int32 room) {
        mOut = dst;
        mRoom = room;
        mUsed = 0;
        Walk(0, first);
        return mUsed;
    }
    bool Overran() const { return mOverran; }

private:
    void Put(const char* p, int32 n) {
        if (!mOut) {
            mTotal += n;
            return;
        }
        if (n > mRoom - mUsed) {
            mOverran = true;
            n = mRoom - mUsed;
        }
        std::memcpy(mOut + mUsed, p, size_t(n));
        mUsed += n;
    }

    void Cell(const uChar* p) {
        void* data = const_cast<uChar*>(p);
        const int32 bound = FormatPreflightSize(mElt, data, mFmt, mFmtLen, 0);
        if (bound < 0) {
            mRefused = true;
            return;
        }
        if (!mOut) {
            mTotal += bound;
            return;
        }
        const int32 room = bound < mRoom - mUsed ? bound : mRoom - mUsed;
        if (room < bound) mOverran = true;
        char* end = FormatIntoBuffer(mElt, data, mFmt, mFmtLen, mOut + mUsed, room, 0);
        mUsed += int32(end - (mOut + mUsed));
    }

    void Header() {
        if (!mOut) {
            mTotal += kHeaderFrame + int64(mN) * (kIndexBound + 2);
            return;
        }
        Put("[", 1);
        for (int32 k = 0; k < mN; ++k) {
            char buf[16];
            const int32 n = Int32ToDecText(k < mN - 2 ? mIndex[size_t(k)] : 0, buf);
            if (k > 0) Put(", ", 2);
            Put(buf, n);
        }
        Put("]", 1);
        Put(kEOL, kEOLLen);
    }

    // Depth k of the walk over dimension k (recursion depth is the array's
    // dimension count).
    void Walk(int32 k, const uChar* base) {
        const int32 size = mPairs[2 * k];
        const int32 stride = mPairs[2 * k + 1];
        for (int32 i = 0; i < size && !mRefused; ++i) {
            mIndex[size_t(k)] = i;
            const uChar* p = base + int64(i) * stride;
            if (mN >= 3 && k == mN - 3) Header();
            if (k == mN - 1) {
                Cell(p);
                if (i + 1 < size)
                    Put(mDelim, mDelimLen);
                else
                    Put(kEOL, kEOLLen);
            } else {
                Walk(k + 1, p);
            }
            if (mN >= 3 && k == mN - 3) Put(kEOL, kEOLLen);
        }
    }

    const TD* mElt;
    int32 mN;
    const int32* mPairs;
    const char* mFmt;
    int32 mFmtLen;
    const char* mDelim;
    int32 mDelimLen;
    std::vector<int32> mIndex;
    char* mOut = nullptr;
    int32 mRoom = 0;
    int32 mUsed = 0;
    int64 mTotal = 0;
    bool mRefused = false;
    bool mOverran = false;
};

// ---- Reading ----------------------------------------------------------------------------------

// Finds a delimiter in a byte range: memchr for one byte, else a
// failure-function (Knuth-Morris-Pratt) search that reads every byte once.
class DelimFinder {
public:
    DelimFinder(const char* d, int32 n, int32 textLen) : mD(d), mN(n) {
        // A delimiter longer than the text never occurs: no table.
        if (n > 1 && n <= textLen) {
            mFail.assign(size_t(n), 0);
            for (int32 i = 1, k = 0; i < n; ++i) {
                while (k > 0 && d[i] != d[k])
                    k = mFail[size_t(k - 1)];
                if (d[i] == d[k]) ++k;
                mFail[size_t(i)] = k;
            }
        }
    }
    // The first occurrence in [p, end), or end.
    const char* Find(const char* p, const char* end) const {
        if (mN == 1) {
            const void* hit = std::memchr(p, mD[0], size_t(end - p));
            return hit ? static_cast<const char*>(hit) : end;
        }
        if (mFail.empty()) return end;
        for (int32 k = 0; p < end; ++p) {
            while (k > 0 && *p != mD[k])
                k = mFail[size_t(k - 1)];
            if (*p == mD[k]) ++k;
            if (k == mN) return p + 1 - mN;
        }
        return end;
    }
    int32 Length() const { return mN; }

private:
    const char* mD;
    int32 mN;
    std::vector<int32> mFail;
};

// Walks the lines of a text (carriage return, line feed, or the pair).
struct LineCursor {
    const char* p;
    const char* end;
    bool Next(const char** ls, const char** le) {
        if (p >= end) return false;
        const char* q = p;
        while (q < end && *q != '\r' && *q != '\n')
            ++q;
        *ls = p;
        *le = q;
        if (q < end) {
            if (*q == '\r' && q + 1 < end && q[1] == '\n')
                q += 2;
            else
                ++q;
        }
        p = q;
        return true;
    }
};

int32 CountCells(const DelimFinder& f, const char* p, const char* end) {
    int32 n = 1;
    for (;;) {
        const char* d = f.Find(p, end);
        if (d == end) return n;
        ++n;
        p = d + f.Length();
    }
}

// The line walk shared by the two passes. For each row it calls row(page,
// rowInPage, ls, le); for each page header header(page, ls, le).
template <class RowFn, class HeaderFn>
void WalkSheet(const char* text, int32 len, int32 ndims, RowFn row, HeaderFn header) {
    if (ndims < 2) {
        // Line ends are ordinary bytes of a 1-D row, but the one that ends
        // the text is the row's own (the writer puts it there): it does not
        // belong to the last cell.
        const char* end = text + len;
        if (end > text && end[-1] == '\n') --end;
        if (end > text && end[-1] == '\r') --end;
        row(0, 0, text, end);
        return;
    }
    LineCursor lines{text, text + len};
    const char* ls;
    const char* le;
    if (ndims == 2) {
        int32 r = 0;
        while (lines.Next(&ls, &le))
            row(0, r++, ls, le);
        return;
    }
    bool atHeader = true;
    int32 page = -1, r = 0;
    while (lines.Next(&ls, &le)) {
        if (atHeader) {
            ++page;
            r = 0;
            header(page, ls, le);
            atHeader = false;
        } else if (ls == le) {
            atHeader = true; // an empty line ends the page
        } else {
            row(page, r++, ls, le);
        }
    }
}

// Raises the leading dimensions by one header line "[" i0 "," i1 ...
void ReadHeader(const char* ls, const char* le, int32 nLead, int64* lead) {
    const uChar* p = reinterpret_cast<const uChar*>(ls);
    const uChar* end = reinterpret_cast<const uChar*>(le);
    if (p >= end || *p != '[') return;
    ++p;
    for (int32 k = 0; k < nLead && p < end; ++k) {
        ConstUPtr q = p;
        const int32 v = DecStrToNum(&q, int32(end - p), kTDI32);
        if (q == p) return;
        if (v >= 0 && int64(v) + 1 > lead[k]) lead[k] = int64(v) + 1;
        p = q;
        while (p < end && *p == ' ')
            ++p;
        if (p >= end || *p != ',') return;
        ++p;
    }
}

} // namespace

QxSheetShape QxSpreadsheetShape(const char* text, int32 len, const char* delim, int32 delimLen, int32 ndims) {
    QxSheetShape s;
    if (len <= 0 || !text || ndims < 1) return s;
    DefaultDelimiter(&delim, &delimLen);
    const DelimFinder finder(delim, delimLen, len);
    s.pages = ndims >= 3 ? 0 : 1;
    WalkSheet(
        text, len, ndims,
        [&](int32 page, int32 r, const char* ls, const char* le) {
            if (page == 0 && r + 1 > s.rows) s.rows = r + 1;
            const int32 c = CountCells(finder, ls, le);
            if (c > s.cols) s.cols = c;
        },
        [&](int32 page, const char*, const char*) { s.pages = page + 1; });
    return s;
}

extern "C" {

MgErr ArrayToSpreadsheetString(const void* view, const TD* arrayTD, int32 fmtLen, const char* fmt, LStrHandle* out,
                               int32 delimLen, const char* delim) noexcept {
    if (!view || !arrayTD || !out || !TDCodeIsArray(TDCode(TDSkipWrapper(arrayTD)))) return kMgErrArg;
    const TD* atd = TDSkipWrapper(arrayTD);
    const int32 n = TDArrayDims(atd);
    const TD* elt = TDArrayElt(atd);
    if (n < 1 || !elt) return kMgErrArg;
    const uChar* first;
    std::memcpy(&first, view, sizeof first);
    std::vector<int32> pairs(size_t(2 * n));
    std::memcpy(pairs.data(), static_cast<const uChar*>(view) + sizeof first, pairs.size() * 4);
    const int32 count = ComputeNumEltsStrided(n, pairs.data());
    if (count < 0 || count >= (1 << kMaxCountBits)) return kMgErrMemFull;
    if (count > 0 && !first) return kMgErrArg;
    DefaultFormat(elt, &fmt, &fmtLen);
    DefaultDelimiter(&delim, &delimLen);

    SheetWriter w(elt, n, pairs.data(), fmt, fmtLen, delim, delimLen);
    const int64 bound = w.Bound(first);
    if (bound < 0) return kMgErrArg;
    if (bound > kFmtMaxOutput) return kMgErrMemFull;
    if (MgErr err = LStrSetLen(out, int32(bound) > 0 ? int32(bound) : 0)) return err;
    LStrHandle h;
    std::memcpy(&h, out, sizeof h);
    if (!h) return kMgErrNone;
    const int32 used = w.Write(first, reinterpret_cast<char*>((*h)->str), int32(bound));
    if (w.Overran()) DWarn("ArrayToSpreadsheetString: preflight wrong size");
    (*h)->cnt = used;
    return kMgErrNone;
}

MgErr SpreadsheetStringToArray(int32 len, const char* text, int32 fmtLen, const char* fmt, const TD* arrayTD,
                               UHandle* out, int32 delimLen, const char* delim) noexcept {
    if (!arrayTD || !out || len < 0 || (len > 0 && !text) || !TDCodeIsArray(TDCode(TDSkipWrapper(arrayTD))))
        return kMgErrArg;
    const TD* atd = TDSkipWrapper(arrayTD);
    const int32 n = TDArrayDims(atd);
    const TD* elt = TDArrayElt(atd);
    if (n < 1 || !elt) return kMgErrArg;
    if (len == 0) {
        // An empty text empties the array: its elements and the handle go.
        if (MgErr err = SetArraySizeFromTDPtr(elt, n, out, 0)) return err;
        DSDisposeHandle(QxLoadHandle(out));
        QxStoreHandle(out, nullptr);
        return kMgErrNone;
    }
    DefaultFormat(elt, &fmt, &fmtLen);
    DefaultDelimiter(&delim, &delimLen);
    const QxSheetShape shape = QxSpreadsheetShape(text, len, delim, delimLen, n);

    std::vector<int32> dims(size_t(n), 1);
    dims[size_t(n - 1)] = shape.cols;
    if (n >= 2) dims[size_t(n - 2)] = shape.rows;
    if (n >= 3) dims[size_t(n - 3)] = shape.pages;
    const int32 total = ComputeNumElts(n, dims.data());
    if (total < 0) return kMgErrMemFull;
    // Old elements are freed first, so every element starts at its default.
    if (MgErr err = SetArraySizeFromTDPtr(elt, n, out, 0)) return err;
    if (MgErr err = SetArraySizeFromTDPtr(elt, n, out, total)) return err;
    UHandle h = QxLoadHandle(out);
    if (!h) return kMgErrMemFull;
    const int32 hdr = TDAlignedOffset(elt, 4 * n);
    const int32 esz = DataSize(elt);

    const DelimFinder finder(delim, delimLen, len);
    std::vector<int64> lead(size_t(n > 2 ? n - 2 : 0), 1);
    WalkSheet(
        text, len, n,
        [&](int32 page, int32 r, const char* ls, const char* le) {
            if (r >= shape.rows && n >= 2) return; // rows past the first page's count
            int64 at = (int64(page) * shape.rows + r) * shape.cols;
            const char* p = ls;
            for (int32 c = 0; c < shape.cols; ++c) {
                const char* d = finder.Find(p, le);
                uChar* dst = *h + hdr + (at + c) * esz;
                ScanValueFromBuffer(elt, fmt, fmtLen, p, int32(d - p), nullptr, dst, 0);
                if (d == le) break; // the cells after it stay at their defaults
                p = d + delimLen;
            }
        },
        [&](int32, const char* ls, const char* le) { ReadHeader(ls, le, n - 2, lead.data()); });

    if (n >= 3) {
        // Header indices give the leading dimensions when they agree with the
        // pages read; otherwise the pages stay in one dimension.
        int64 product = 1;
        for (int64 v : lead) {
            product *= v;
            if (product > shape.pages) break;
        }
        if (product == shape.pages)
            for (int32 k = 0; k < n - 2; ++k)
                dims[size_t(k)] = int32(lead[size_t(k)]);
    }
    std::memcpy(*h, dims.data(), size_t(n) * 4);
    return kMgErrNone;
}

} // extern "C"

const GenCodeEntry* SpreadsheetGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {549, GenCodeProcOf(&ArrayToSpreadsheetString)},
        {550, GenCodeProcOf(&SpreadsheetStringToArray)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
