// The file-format parsers: the publishing client's own data file, RIFF/WAVE
// audio, link files that forward to another URL, plain text and tab-
// separated numeric tables. Each Read ends by delivering its value to the
// client; the data-file and raw-text parsers also write.
//
// Everything read here is outside input: the RIFF data chunk, the raw text
// and the tab text are bounded by the parser limits (commlibs/kqcom/kqtl/tlparsers.h),
// the link text by its fixed 2047 bytes, and the data file's values by the
// flexpacket limit. Numbers in tab text are read with the engine's own
// conversion, never the process locale's.
//
// No lock: the connection serialises calls on one parser.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/tlparserint.h"
#include "qxapi/numtext.h"
#include "qxdata/td.h"

namespace {

// Kept as single bytes rather than one 32-bit word, so that Write and the memcmp in ReadFile do
// not depend on the host's byte order.
constexpr uChar kTLDMagic[4] = {0x31, 0x58, 0x4C, 0x46};
// Write stores all eight words, but CheckHeader compares only the first three, so a file whose
// later words differ still loads.
constexpr int32 kTLDHeaderWords[8] = {1, 1, 0x0D0A0000, 0, 0, 0, 0, 0};
constexpr int32 kTLDHeaderCap = 4096;

// The flattened array codes of the sample kinds and of the table numbers.
constexpr int32 kCodeU8 = 0x0101;
constexpr int32 kCodeI16 = 0x0200;
constexpr int32 kCodeF64 = 0x0402;

// Built from single bytes, so p needs no alignment and the host's byte order does not matter: the
// bytes 0x44 0xAC 0 0 give 44100.
uInt32 GetU32(const uChar* p) {
    return uInt32(p[0]) | uInt32(p[1]) << 8 | uInt32(p[2]) << 16 | uInt32(p[3]) << 24;
}
uInt16 GetU16(const uChar* p) {
    return uInt16(p[0] | p[1] << 8);
}

// Reads and drops n bytes; false when the stream ends or fails first.
bool Discard(ISequentialStream* in, uInt32 n) {
    uChar scratch[512];
    // Works through n in pieces of at most 512 bytes: 1200 is read as 512, 512 and 176. An
    // end-of-data code is accepted as long as the piece itself arrived whole.
    while (n) {
        const uInt32 ask = n < sizeof scratch ? n : uInt32(sizeof scratch);
        uInt32 got = 0;
        const KQResult hr = KQTLReadFull(in, scratch, ask, &got);
        if (got != ask || (KQFailed(hr) && hr != kKQTLEndOfData)) return false;
        n -= got;
    }
    return true;
}

// ---- Data file ----

class CTL_TLDParser : public CTL_DataParserCommon {
public:
    static const KQComMapRow* GetInterfaceMap() { return ParserMap<CTL_TLDParser>(); }

    KQResult Read(ISequentialStream* stream) override {
        if (!stream) return kE_POINTER;
        KQTLClientHold hold(mClient);
        const KQResult hr = ReadFile(stream);
        // An end-of-data code still goes back to the caller but is not reported to the client as
        // an error. A wrong or cut-off magic is reported, because ReadFile turns it into
        // kKQTLBadFormat.
        if (KQFailed(hr) && hr != kKQTLEndOfData) ReportError(hr);
        return hr;
    }

    KQResult Write(ISequentialStream* stream, CZPFlex* value) override {
        if (!stream || !value) return kE_POINTER;
        // The order here is the file's layout and must match ReadFile: the magic, then the
        // flattened header array, then the value. A failure midway returns at once and leaves what
        // was already written in the stream.
        KQResult hr = stream->Write(kTLDMagic, 4, nullptr);
        if (KQFailed(hr)) return hr;
        CZPFlex* header = new CZPFlex(0);
        const int32 dims[1] = {8};
        hr = header->SetArray(0x0300, 1, dims, int32(sizeof kTLDHeaderWords), kTLDHeaderWords, 0, 0);
        if (KQSucceeded(hr)) hr = header->Save(stream);
        header->Release();
        if (KQFailed(hr)) return hr;
        return value->Save(stream);
    }

private:
    KQResult ReadFile(ISequentialStream* stream) {
        uChar magic[4];
        uInt32 got = 0;
        KQResult hr = KQTLReadFull(stream, magic, 4, &got);
        // End of data is let through here because the count decides: with four bytes the read goes
        // on, with fewer the file is a bad format.
        if (KQFailed(hr) && hr != kKQTLEndOfData) return hr;
        if (got != 4 || std::memcmp(magic, kTLDMagic, 4) != 0) return kKQTLBadFormat;
        hr = CheckHeader(stream);
        if (KQFailed(hr)) return hr;
        CZPFlex* value = Value();
        // The cap has to be set before Load, since the value's size comes from the file.
        value->SetLoadCap(KQTLGetParserLimits().flexPacket);
        hr = value->Load(stream);
        if (KQFailed(hr)) return hr;
        Deliver();
        return hr;
    }

    static KQResult CheckHeader(ISequentialStream* stream) {
        CZPFlex* header = new CZPFlex(0);
        header->SetLoadCap(kTLDHeaderCap);
        KQResult hr = header->Load(stream);
        if (KQSucceeded(hr)) {
            IFlexData* it = nullptr;
            hr = header->CreateElementIterator(&it);
            // The iterator already stands on the first word, so Next is called only before the
            // second and third. The first failing step or differing word ends the loop.
            for (int32 i = 0; i < 3 && KQSucceeded(hr); ++i) {
                int32 word = 0;
                if (i > 0) hr = it->Next(1);
                if (KQSucceeded(hr)) hr = it->GetLong(&word);
                if (KQSucceeded(hr) && word != kTLDHeaderWords[i]) hr = kE_FAIL;
            }
            if (it) it->Release();
            // A header that loads but does not match gives kE_FAIL whatever step failed, while a
            // failure of Load itself keeps its own code, so an end of data there stays
            // recognisable to Read.
            if (KQFailed(hr)) hr = kE_FAIL;
        }
        header->Release();
        return hr;
    }
};

// ---- RIFF/WAVE ----

class CTL_RIFFParser : public CTL_DataParserCommon {
public:
    static const KQComMapRow* GetInterfaceMap() { return ParserMap<CTL_RIFFParser>(); }

    KQResult Read(ISequentialStream* stream) override {
        if (!stream) return kE_POINTER;
        KQTLClientHold hold(mClient);
        std::vector<uChar> data;
        Format format;
        KQResult hr = ReadChunks(stream, &format, &data);
        if (KQSucceeded(hr)) hr = MakeValue(format, data);
        // A failure can come late, for instance when the rate attribute is set after the samples.
        // The value is therefore put back to a plain 0 without attributes, and nothing is
        // delivered.
        if (KQFailed(hr)) {
            CZPFlex* v = Value();
            v->RemoveAllAttributes();
            v->SetLong(0);
            return hr;
        }
        Deliver();
        return kS_OK;
    }

private:
    struct Format {
        uInt16 tag = 0;
        uInt16 channels = 0;
        uInt32 sampleRate = 0;
        uInt16 bitsPerSample = 0;
    };

    // Walks the chunks in file order and stops after the first "data" chunk, so the format record
    // must come before it. If it does not, format keeps its zeros and MakeValue refuses the tag.
    // The codes of KQTLReadFull are ignored because the byte count alone tells whether a piece is
    // complete.
    static KQResult ReadChunks(ISequentialStream* in, Format* format, std::vector<uChar>* data) {
        uChar head[12];
        uInt32 got = 0;
        KQTLReadFull(in, head, 12, &got);
        if (got != 12) return kKQTLParseFailed;
        const uInt32 dataLimit = uInt32(KQTLGetParserLimits().riffData);
        for (;;) {
            uChar chunk[8];
            KQTLReadFull(in, chunk, 8, &got);
            if (got != 8) return kKQTLParseFailed;
            const uInt32 size = GetU32(chunk + 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                // The record's 16 bytes must all be there; what follows them
                // is not needed.
                uChar record[16];
                if (size < sizeof record) return kKQTLParseFailed;
                KQTLReadFull(in, record, sizeof record, &got);
                if (got != sizeof record) return kKQTLParseFailed;
                // Skips the rest of the record and the pad byte in one go: a size of 18 leaves 2
                // bytes to drop, a size of 17 leaves 1 and the pad. The sum cannot wrap, because
                // 16 has been taken off first.
                if (!Discard(in, size - uInt32(sizeof record) + (size & 1))) return kKQTLParseFailed;
                format->tag = GetU16(record);
                format->channels = GetU16(record + 2);
                format->sampleRate = GetU32(record + 4);
                format->bitsPerSample = GetU16(record + 14);
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                // Tested before the resize, so a size field alone cannot cause an allocation above
                // the limit.
                if (size > dataLimit) return kKQTLParseFailed;
                try {
                    data->resize(size);
                } catch (const std::bad_alloc&) {
                    return kE_OUTOFMEMORY;
                }
                KQTLReadFull(in, data->data(), size, &got);
                if (got != size) return kKQTLParseFailed;
                return kS_OK;
            } else {
                // An odd chunk is followed by a pad byte.
                if (!Discard(in, size) || ((size & 1) && !Discard(in, 1))) return kKQTLParseFailed;
            }
        }
    }

    KQResult MakeValue(const Format& f, const std::vector<uChar>& data) {
        if (f.tag != 1) return kKQTLParseFailed;
        int32 code = 0;
        uInt32 sampleBytes = 0;
        if (f.bitsPerSample == 8) {
            code = kCodeU8;
            sampleBytes = 1;
        } else if (f.bitsPerSample == 16) {
            code = kCodeI16;
            sampleBytes = 2;
        } else {
            return kKQTLParseFailed;
        }
        // With 1 to 256 channels and 1 or 2 bytes a sample, the divisor below lies between 1 and
        // 512, so it is never zero.
        if (f.channels == 0 || f.channels > 256) return kKQTLParseFailed;
        // Whole frames only: a trailing partial frame is not a sample of
        // every channel.
        const uInt32 frames = uInt32(data.size()) / (sampleBytes * f.channels);
        // The rounded size, never more than data holds: 10 bytes of 16-bit stereo make 10 / 4 = 2
        // frames, so 8 bytes are used and the last 2 are dropped.
        const uInt32 bytes = frames * sampleBytes * f.channels;
        CZPFlex* v = Value();
        v->RemoveAllAttributes();
        KQResult hr;
        if (f.channels == 1) {
            const int32 dims[1] = {int32(frames)};
            hr = v->SetArray(code, 1, dims, int32(bytes), data.data(), 0, 0);
        } else {
            // The samples go in as they lie in the file, channel by channel within each frame, so
            // the channels are the first dimension. One channel gives a plain one-dimensional
            // array instead.
            const int32 dims[2] = {int32(f.channels), int32(frames)};
            hr = v->SetArray(code, 2, dims, int32(bytes), data.data(), 0, 0);
        }
        // The sizes passed to SetArray come from the file, so an argument it refuses is reported
        // as a parse failure rather than as a mistake of the caller.
        if (KQFailed(hr)) return hr == kE_INVALIDARG ? kKQTLParseFailed : hr;
        CZPFlex* rate = new CZPFlex(int32(f.sampleRate));
        CKQStr name("SampleRate");
        hr = v->SetAttribute(&name, rate);
        rate->Release();
        return hr;
    }
};

// ---- Link file ----

class CTL_LinkParser : public CTL_DataParserCommon {
public:
    static const KQComMapRow* GetInterfaceMap() { return ParserMap<CTL_LinkParser>(); }

    KQResult Read(ISequentialStream* stream) override {
        if (!stream) return kE_POINTER;
        KQTLClientHold hold(mClient);
        char text[2048];
        uInt32 got = 0;
        // Asks for one byte less than the buffer holds, which leaves room for the closing zero
        // that Split relies on. A shorter file ends with the end-of-data code, which is normal
        // here; of a longer one only the first 2047 bytes count.
        const KQResult hr = KQTLReadFull(stream, text, 2047, &got);
        if (KQFailed(hr) && hr != kKQTLEndOfData) return hr;
        text[got] = 0;
        std::vector<std::string> lines;
        Split(text, &lines);
        if (lines.size() < 2) return kE_FAIL;
        if (CKQStr(lines[0].c_str()).CompareNoCase("[InternetShortcut]") != 0) return kE_FAIL;
        CKQStr line(lines[1].c_str());
        line.TrimLeft();
        // The length test is needed because CompareNoCase stops at the shorter text, so "ur" would
        // otherwise pass as equal to "url".
        if (line.Length() < 3 || line.CompareNoCase("url", 3) != 0) return kE_FAIL;
        line.DeleteLeft(3);
        line.TrimLeft();
        if (line.Length() < 1 || line.c_str()[0] != '=') return kE_FAIL;
        // By now the key is gone and the text starts with the equals sign. A line "  URL = abc"
        // has become "URL = abc", " = abc" and "= abc"; this step and the next trim leave "abc".
        line.DeleteLeft(1);
        line.TrimLeft();
        CZPFlex* v = Value();
        v->RemoveAllAttributes();
        v->SetString(&line);
        // The link is not followed here. The target goes out as an ordinary string, and the
        // attribute is what tells it apart from plain text.
        CZPFlex* mark = new CZPFlex(0);
        CKQStr name("_ForwardURL");
        v->SetAttribute(&name, mark);
        mark->Release();
        Deliver();
        return kS_OK;
    }

private:
    // Lines at every run of carriage returns and line feeds.
    static void Split(const char* text, std::vector<std::string>* out) {
        // Empty lines never reach the list, so blank lines before or between the entries do not
        // shift them: "a\r\n\r\nb" gives "a" and "b". A zero byte in the file ends the text early.
        const char* p = text;
        while (*p) {
            while (*p == '\r' || *p == '\n')
                ++p;
            const char* start = p;
            while (*p && *p != '\r' && *p != '\n')
                ++p;
            if (p > start) out->emplace_back(start, p);
        }
    }
};

// ---- Raw text ----

class CTL_RawTextParser : public CTL_DataParserCommon {
public:
    static const KQComMapRow* GetInterfaceMap() { return ParserMap<CTL_RawTextParser>(); }

    KQResult SetDelimiter(IKQStr* text) override {
        // A null text clears the delimiter, and with an empty one Read goes on until the stream
        // ends or fails.
        mDelimiter = text ? CKQStr(text) : CKQStr();
        return kS_OK;
    }

    KQResult Read(ISequentialStream* stream) override {
        if (!stream) return kE_POINTER;
        KQTLClientHold hold(mClient);
        const std::string& delimiter = mDelimiter.Str();
        const size_t limit = size_t(KQTLGetParserLimits().rawText);
        std::string text;
        KQResult hr = kS_OK;
        // One byte at a time: the stream cannot give back what follows the
        // delimiter, which belongs to the next Read.
        for (;;) {
            char c = 0;
            uInt32 got = 0;
            hr = stream->Read(&c, 1, &got);
            // A read that delivers nothing ends the text even when its code is a success, as an
            // empty CDataHopper reports it.
            if (KQFailed(hr) || got == 0) break;
            // Tested before the byte is added, so a text of exactly limit bytes passes and the
            // next byte fails. Delimiter bytes count as well, since they are cut off only once the
            // delimiter is complete.
            if (text.size() >= limit) return kKQTLParseFailed;
            text.push_back(c);
            // Compares the tail after every byte. With the delimiter "\r\n", the input "ab\r\n"
            // matches at its fourth byte and is cut back to "ab". The size test keeps the
            // subtraction from going below zero.
            if (!delimiter.empty() && text.size() >= delimiter.size() &&
                text.compare(text.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
                text.resize(text.size() - delimiter.size());
                break;
            }
        }
        // At the end of data the text so far is still delivered, even if empty, and the
        // end-of-data code is returned so that the caller learns of it. After any other failure
        // the partial text is dropped.
        if (KQSucceeded(hr) || hr == kKQTLEndOfData) {
            CZPFlex* v = Value();
            CKQStr value(text.c_str(), int32(text.size()));
            v->RemoveAllAttributes();
            v->SetString(&value);
            Deliver();
        }
        return hr;
    }

    KQResult Write(ISequentialStream* stream, CZPFlex* value) override {
        if (!stream || !value) return kE_POINTER;
        CKQStr text;
        KQResult hr = value->GetString(&text);
        // An empty text writes nothing and counts as success. The delimiter is not added to what
        // is written.
        if (KQFailed(hr) || text.IsEmpty()) return hr;
        uInt32 written = 0;
        hr = stream->Write(text.c_str(), uInt32(text.Length()), &written);
        // A stream may take fewer bytes and still report success, so the count is checked too.
        if (KQSucceeded(hr) && written != uInt32(text.Length())) hr = kE_FAIL;
        return hr;
    }

private:
    CKQStr mDelimiter;
};

// ---- Tab text ----

class CTL_TabTextParser : public CTL_DataParserCommon {
public:
    static const KQComMapRow* GetInterfaceMap() { return ParserMap<CTL_TabTextParser>(); }

    KQResult Read(ISequentialStream* stream) override {
        if (!stream) return kE_POINTER;
        KQTLClientHold hold(mClient);
        std::string text;
        KQResult hr = ReadAll(stream, &text);
        if (KQFailed(hr)) return hr;
        std::vector<double> numbers;
        int32 columns = 0, lines = 0;
        hr = KQTLParseTabText(text.data(), int32(text.size()), &numbers, &columns, &lines);
        if (KQFailed(hr)) return hr;
        // The numbers lie line after line, with the column changing fastest, so the columns are
        // the first dimension.
        const int32 dims[2] = {columns, lines};
        CZPFlex* v = Value();
        v->RemoveAllAttributes();
        hr = v->SetArray(kCodeF64, 2, dims, int32(numbers.size() * sizeof(double)), numbers.data(), 0, 0);
        if (KQFailed(hr)) return hr == kE_INVALIDARG ? kKQTLParseFailed : hr;
        Deliver();
        return kS_OK;
    }

private:
    static constexpr uInt32 kPiece = 100000;

    static KQResult ReadAll(ISequentialStream* in, std::string* text) {
        const size_t limit = size_t(KQTLGetParserLimits().tabText);
        for (;;) {
            const size_t at = text->size();
            // Asks for up to one byte more than the limit, so that a text that is too long shows
            // itself. With a limit of 250000 the full pieces are 100000, 100000 and 50001. At the
            // top of the loop the text is never above the limit, so ask is at least 1.
            const size_t ask = kPiece < limit + 1 - at ? kPiece : limit + 1 - at;
            try {
                text->resize(at + ask);
            } catch (const std::bad_alloc&) {
                return kE_OUTOFMEMORY;
            }
            uInt32 got = 0;
            const KQResult hr = in->Read(text->data() + at, uInt32(ask), &got);
            // Keeps the resize below from lengthening the text with bytes that were never read.
            if (got > ask) got = uInt32(ask);
            text->resize(at + got);
            if (text->size() > limit) return kKQTLParseFailed;
            if (KQFailed(hr) && hr != kKQTLEndOfData) return hr;
            // Only an empty read or the end-of-data code ends the text; a short piece is kept and
            // reading goes on. Bytes that arrive together with the end-of-data code have already
            // been kept above.
            if (KQFailed(hr) || got == 0) return kS_OK;
        }
    }
};

} // namespace

// Works in two passes: the first finds the lines, the second fills a table whose width is set by
// the first line. Both counts are set only on success.
KQResult KQTLParseTabText(const char* text, int32 size, std::vector<double>* numbers, int32* columns, int32* lines) {
    constexpr int32 kMaxLine = 1024;
    // The lines that end with a break: "\r\n" and "\n\r" are one break.
    std::vector<std::pair<int32, int32>> spans;
    int32 at = 0;
    for (int32 i = 0; i < size;) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        // The length is without the break: 1024 characters pass, 1025 fail the whole text.
        if (i - at > kMaxLine) return kKQTLParseFailed;
        spans.emplace_back(at, i - at);
        const char next = i + 1 < size ? text[i + 1] : 0;
        // Only two different break characters are taken together, so "\n\n" is two breaks with an
        // empty line between them. Such an empty line counts as a row of zeros.
        i += (next == '\r' || next == '\n') && next != c ? 2 : 1;
        at = i;
    }
    // A last line without a break is dropped, whatever its length.
    if (spans.empty()) return kKQTLParseFailed;
    int32 cols = 1;
    for (int32 i = 0; i < spans[0].second; ++i)
        cols += text[spans[0].first + i] == '\t';
    // The table can be far larger than the text, because short lines are filled up to full width:
    // a first line with 1023 tabs followed by 999 empty lines is about 2000 bytes but makes 1024 *
    // 1000 = 1024000 numbers. So the count is held to the limit too, in 64 bits, before any memory
    // is taken.
    const int64 count = int64(cols) * int64(spans.size());
    if (count > KQTLGetParserLimits().tabText) return kKQTLParseFailed;
    try {
        numbers->assign(size_t(count), 0.0);
    } catch (const std::bad_alloc&) {
        return kE_OUTOFMEMORY;
    }
    double* out = numbers->data();
    for (const auto& span : spans) {
        const uChar* p = reinterpret_cast<const uChar*>(text) + span.first;
        const uChar* end = p + span.second;
        for (int32 col = 0; col < cols; ++col, ++out) {
            // p equal to end is still a field, the empty one after a closing tab; only end + 1
            // means the line is used up. With three columns, "7\t" gives 7, an empty field and a
            // missing one. The loop still advances out, which keeps the next line in its own row.
            if (p > end) continue; // a missing field stays 0
            const uChar* tab = static_cast<const uChar*>(std::memchr(p, '\t', size_t(end - p)));
            const uChar* fieldEnd = tab ? tab : end;
            const uChar* numEnd = ScanFloatText(p, int32(fieldEnd - p), '.');
            double d = 0;
            // A field that does not start with a number, or does not convert, keeps the 0 from
            // assign and does not fail the text.
            if (numEnd != p && TextToNumCore(p, int32(numEnd - p), kTDDBL, &d, 0, '.')) *out = d;
            // Steps over the tab, or over the first break character after the last field. Every
            // span is followed by a break, so p goes no further than one past the text. Fields
            // beyond the first line's column count are never looked at.
            p = fieldEnd + 1;
        }
    }
    *columns = cols;
    *lines = int32(spans.size());
    return kS_OK;
}

// The parser classes are local to this file, so other code can make them only through these
// creators.
KQResult KQTLTLDParserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_TLDParser>(outer, iid, out);
}
KQResult KQTLRIFFParserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_RIFFParser>(outer, iid, out);
}
KQResult KQTLLinkParserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_LinkParser>(outer, iid, out);
}
KQResult KQTLRawTextParserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_RawTextParser>(outer, iid, out);
}
KQResult KQTLTabTextParserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_TabTextParser>(outer, iid, out);
}
