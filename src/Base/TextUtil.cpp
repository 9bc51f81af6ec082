/*
 * Converts between 8-bit and UTF-16 text, tests preview bytes for text, compares and edits UTF-16
 * strings, fills language texts and cleans file names and 8.3 entry bytes. Legacy 8-bit text goes
 * through a per-thread iconv converter that is reopened whenever the configured code page changes,
 * and bytes it cannot map become U+FFFD. Case handling is split: ordering and substring search
 * fold only ASCII letters, while equality and lower-casing also map other BMP characters through a
 * fixed C.UTF-8 locale. Name repair works on the last '/' component only and draws random digits
 * from a per-thread generator.
 */
#include "Base/TextUtil.h"

#include "Base/BaseServices.h"
#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <locale.h>
#include <random>
#include <string>
#include <wctype.h>

namespace {

// One converter per thread and code page: iconv descriptors are not shared.
class LegacyDecoder {
public:
    ~LegacyDecoder()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }

    // Returns UTF-16 for len bytes in the current legacy code page; the page is read on every
    // call, so a change takes effect at the next decode on every thread.
    WString Decode(const char* text, size_t len)
    {
        WString out;
        if (len == 0)
            return out;
        const std::string page = kv::LegacyCodePage();
        // Reopens on a page change, and also retries the open on every call after a failed one,
        // because cd_ keeps the failure value.
        if (page != page_ || cd_ == reinterpret_cast<iconv_t>(-1)) {
            if (cd_ != reinterpret_cast<iconv_t>(-1))
                iconv_close(cd_);
            page_ = page;
            cd_ = iconv_open("UTF-16LE", page.c_str());
        }
        // The fallback gives one unit per input byte, for example bytes 41 C8 42 give "A", U+FFFD
        // and "B".
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            // Unknown code page: keep ASCII, mark the rest.
            for (size_t i = 0; i < len; ++i)
                out += static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<char16_t>(text[i]) : u'\uFFFD';
            return out;
        }
        // Resets the shift state so that a cut sequence left by an earlier call cannot change how
        // this text starts.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // Four output bytes per input byte plus slack; an E2BIG still ends the loop with whatever
        // was converted so far.
        std::string buf(len * 4 + 8, '\0');
        char* in = const_cast<char*>(text);
        size_t inLeft = len;
        char* outp = buf.data();
        size_t outLeft = buf.size();
        while (inLeft > 0) {
            // A successful call has converted all remaining input, so the loop ends; -1 means a
            // stop with errno set.
            if (iconv(cd_, &in, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1))
                break;
            if (errno == E2BIG)
                break;
            // A byte the code page does not map (or a cut sequence).
            if (outLeft < 2)
                break;
            // Writes U+FFFD in UTF-16LE byte order for the failing byte, skips exactly that one
            // input byte and resets the state before converting the rest.
            outp[0] = static_cast<char>(0xFD);
            outp[1] = static_cast<char>(0xFF);
            outp += 2;
            outLeft -= 2;
            ++in;
            --inLeft;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        // Only whole units are kept, so an odd byte count drops its last byte.
        const size_t bytes = static_cast<size_t>(outp - buf.data());
        out.resize(bytes / 2);
        const kv::ByteSpan units(reinterpret_cast<const uint8_t*>(buf.data()), bytes);
        // Units are read explicitly as little-endian to match the UTF-16LE target whatever the
        // host byte order.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char16_t>(kv::ReadLe16(units, 2 * i));
        return out;
    }

private:
    std::string page_;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// Each thread owns its decoder, so no descriptor is used by two threads, and it is closed when its
// thread ends.
WString DecodeLegacy(const char* text, size_t len)
{
    thread_local LegacyDecoder decoder;
    return decoder.Decode(text, len);
}

// Adds 32 to map A-Z onto a-z; every other unit comes back unchanged.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
bool IsAsciiUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsAsciiLower(char16_t c) { return c >= u'a' && c <= u'z'; }

// Case mapping that does not depend on the process locale.
char16_t LowerUnit(char16_t c)
{
    // Opened once for the process; when this locale is unavailable only ASCII letters are folded.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (c < 0x80 || !loc)
        return FoldAscii(c);
    // Surrogate halves are returned as they are, so a pair is never turned into two changed units.
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    const wint_t l = towlower_l(static_cast<wint_t>(c), loc);
    // A mapping that would leave the BMP keeps the original unit.
    return l <= 0xFFFF ? static_cast<char16_t>(l) : c;
}


// Rejects every byte below 26 and the nine punctuation characters that are also barred from long
// names.
bool IsBadShortNameByte(uint8_t b)
{
    if (b < 26)
        return true;
    switch (b) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
    default:
        return false;
    }
}

char16_t RandomDigit()
{
    // Seeded once per thread from the system's random device; the modulo gives a digit from 0 to
    // 9.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<char16_t>(u'0' + rng() % 10);
}

} // namespace

// --- Conversions -----------------------------------------------------------

char* WideToMultiByte(char* buffer, const char16_t* text, uint32_t bufferSize, uint32_t /*codePage*/)
{
    if (!buffer || !text)
        return nullptr;
    if (bufferSize == 0)
        return nullptr;
    buffer[0] = '\0';
    // The code page argument is ignored: the text is always converted to UTF-8.
    const std::string utf8 = kv::U8(WStringView(text));
    // Room is needed for the terminator too: "abc" fits a 4-byte buffer, while "abcd" returns null
    // and leaves only the leading zero byte.
    if (utf8.size() + 1 > bufferSize)
        return nullptr;
    std::memcpy(buffer, utf8.c_str(), utf8.size() + 1);
    return buffer;
}

WString Utf8ToWide(std::string_view text)
{
    // Cuts at an embedded zero byte, so bytes after it are never converted.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    return kv::Utf8ToUtf16(text);
}

WString Utf8ToWide(const char* text) { return text ? Utf8ToWide(std::string_view(text)) : WString(); }

WString AnsiToWide(std::string_view text)
{
    // Same cut as the UTF-8 path before the legacy decode.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    return DecodeLegacy(text.data(), text.size());
}

WString AnsiToWide(const char* text) { return text ? AnsiToWide(std::string_view(text)) : WString(); }

WString AnsiToWideInRange(const uint8_t* start, size_t size, const uint8_t* text, uint32_t maxChars)
{
    if (!start || !text)
        return {};
    // Compared as integers, so a text pointer outside the buffer is rejected before any read; a
    // text at exactly start + size is outside as well.
    const auto s = reinterpret_cast<uintptr_t>(start);
    const auto t = reinterpret_cast<uintptr_t>(text);
    if (t < s || t - s >= size)
        return {};
    // Bounded by the buffer: a text without its terminator inside stops at
    // the buffer's end.
    const size_t avail = size - (t - s);
    const char* p = reinterpret_cast<const char*>(text);
    // Example: start at 1000, size 16 and text at 1010 give avail 6, so at most 6 bytes are read
    // even if none of them is zero.
    const size_t len = strnlen(p, avail);
    WString out = DecodeLegacy(p, len);
    // maxChars counts UTF-16 units of the decoded text, not input bytes.
    if (out.size() > maxChars)
        out.resize(maxChars);
    return out;
}

// --- Text tests --------------------------------------------------------------

int IsAnsiText(const uint8_t* bytes, uint32_t length)
{
    if (!bytes)
        return 0;
    // Only the first 1024 bytes are tested; a later non-text byte does not change the answer.
    const uint32_t n = std::min<uint32_t>(length, 1024);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        if ((b >= 0x20 && b <= 0x7E) || b == '\r' || b == '\n' || b == '\t')
            continue;
        // A double-byte character: both bytes 0xA1-0xFE.
        if (i + 1 < n && b >= 0xA1 && b <= 0xFE && bytes[i + 1] >= 0xA1 && bytes[i + 1] <= 0xFE) {
            // The pair is consumed together; a qualifying lead byte in the last tested position
            // has no partner and fails the test.
            ++i;
            continue;
        }
        return 0;
    }
    return 1;
}

int IsWideText(const char16_t* units, uint32_t count)
{
    // A count of 1 returns 1 without reading any unit.
    if (count == 1)
        return 1;
    if (!units || count == 0)
        return 0;
    // At most 2048 units are examined.
    const uint32_t n = std::min<uint32_t>(count, 2048);
    uint32_t other = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char16_t u = units[i];
        // Line breaks and tabs count as text, as in the 8-bit test.
        const bool text = (u >= 0x20 && u <= 0x7E) || u == u'\r' || u == u'\n' || u == u'\t' ||
                          (u >= 0xA1A1 && u <= 0xFEFE);
        if (text)
            continue;
        // Samples under 128 units must be text throughout; longer ones may hold a few other units.
        if (n < 128)
            return 0;
        ++other;
    }
    // Accepts at most one other unit in twenty: with n = 200, 10 others pass and 11 fail.
    return other * 20 <= n ? 1 : 0;
}

// --- Comparison ----------------------------------------------------------------

int CompareNoCaseN(WStringView a, WStringView b, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // A shorter view is padded with 0, so "ab" sorts before "abc" once count reaches 3.
        char16_t ua = i < a.size() ? a[i] : 0;
        char16_t ub = i < b.size() ? b[i] : 0;
        if (ua == ub)
            continue;
        // Folding happens only when one unit is an upper and the other a lower ASCII letter; all
        // other units compare by raw value, so 'A' sorts before '_' but 'a' after it.
        if ((IsAsciiUpper(ua) && IsAsciiLower(ub)) || (IsAsciiLower(ua) && IsAsciiUpper(ub))) {
            ua = FoldAscii(ua);
            ub = FoldAscii(ub);
            if (ua == ub)
                continue;
        }
        return ua < ub ? -1 : 1;
    }
    return 0;
}

int ContainsNoCase(WStringView text, WStringView part)
{
    if (part.size() > text.size())
        return 0;
    // A plain scan of every start position; an empty part matches at 0, so it returns 1 for any
    // text.
    for (size_t start = 0; start + part.size() <= text.size(); ++start) {
        size_t k = 0;
        while (k < part.size() && FoldAscii(text[start + k]) == FoldAscii(part[k]))
            ++k;
        if (k == part.size())
            return 1;
    }
    return 0;
}

int IsSameTextNoCase(WStringView a, WStringView b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Equal units skip the locale lookup; otherwise each unit is lower-cased on its own, so a
        // mapping that changes length is never applied.
        if (a[i] != b[i] && LowerUnit(a[i]) != LowerUnit(b[i]))
            return 0;
    }
    return 1;
}

WString LowerText(WStringView text)
{
    WString out(text);
    for (char16_t& c : out)
        c = LowerUnit(c);
    return out;
}

// --- Editing ---------------------------------------------------------------

void TrimBlanks(WString& text)
{
    // Only spaces and tabs count; line breaks stay.
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    size_t end = text.size();
    while (end > 0 && blank(text[end - 1]))
        --end;
    size_t begin = 0;
    while (begin < end && blank(text[begin]))
        ++begin;
    text = text.substr(begin, end - begin);
}

void TrimLeadingBlanks(char16_t* buffer, uint32_t sizeBytes)
{
    if (!buffer || sizeBytes < 20)
        return;
    // Stops two units short of the buffer's capacity: a 20-byte buffer has 10 units, so at most 8
    // blanks are removed.
    const uint32_t limit = sizeBytes / 2 - 2;
    uint32_t count = 0;
    while (count < limit && (buffer[count] == u'\n' || buffer[count] == u'\r' || buffer[count] == u' '))
        ++count;
    if (count == 0)
        return;
    // Moves the remaining units to the front and ends them with a zero; with 20 bytes and 3
    // blanks, 14 bytes move and index 7 gets the terminator.
    std::memmove(buffer, buffer + count, sizeBytes - 2 * count);
    buffer[sizeBytes / 2 - count] = 0;
}

void ReplaceExtraColons(WString& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // Only index 1 is spared, so "C:\a:b" becomes "C:\a b".
        if (text[i] == u':' && i != 1)
            text[i] = u' ';
    }
}

int SplitAtStar(WStringView text, WString& first, WString& rest)
{
    const size_t star = text.find(u'*');
    // A leading star is not a split point: "*.txt" gives first "*.txt" and an empty rest, while
    // "a*b*c" gives "a" and "b*c".
    if (star == WStringView::npos || star == 0) {
        first = WString(text);
        rest.clear();
        return 1;
    }
    first = WString(text.substr(0, star));
    rest = WString(text.substr(star + 1));
    return 1;
}

WString PackedText(const void* field, size_t bytes)
{
    // An odd byte count ignores the last byte; the field is copied into the aligned string before
    // any unit is read.
    WString text(bytes / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), field, text.size() * sizeof(char16_t));
    // Cut at the first zero unit; a field without one keeps all its units, because the string's
    // own terminator ends the count.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

void SetPackedText(void* field, size_t bytes, WStringView text)
{
    const size_t units = bytes / sizeof(char16_t);
    if (units == 0)
        return;
    // One unit is always left for the zero, so an 8-byte field holds at most 3 units.
    size_t n = std::min(text.size(), units - 1);
    // When the cut falls right after a high surrogate, that half is dropped as well.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    std::memset(field, 0, bytes);
    std::memcpy(field, text.data(), n * sizeof(char16_t));
}

int CopyToTrackedString(WStringView text, char16_t*& tracked)
{
    if (text.empty())
        return 0;
    // The old string is freed only after the text is known to be non-empty.
    FreeMem(tracked);
    const uint64_t bytes = (static_cast<uint64_t>(text.size()) + 1) * sizeof(char16_t);
    tracked = static_cast<char16_t*>(AllocMem(bytes, 616));
    std::copy_n(text.data(), text.size(), tracked);
    return 1;
}

// --- Language texts ------------------------------------------------------------

WString FormatLangText(const WString& format, std::initializer_list<WString> args)
{
    WString out;
    auto arg = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        // A '%' as the last character has nothing after it and is copied as it is.
        if (c == u'%' && i + 1 < format.size()) {
            const char16_t conv = format[i + 1];
            if (conv == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            // The letter is not matched to the argument: each of %u, %d and %s takes the next
            // argument in order, extra arguments are ignored, and any other letter is copied with
            // its '%'. Example: "%s of %u%%" with "3" and "5" gives "3 of 5%".
            if (conv == u'u' || conv == u'd' || conv == u's') {
                if (arg != args.end())
                    out += *arg++;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// --- File names ----------------------------------------------------------------

namespace kv {

bool IsUnsafeNameChar(char16_t c)
{
    if (c < 32)
        return true;
    switch (c) {
    case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
        return true;
    default:
        // Non-ASCII counts as unsafe outside the common CJK ideograph block, so accented letters
        // are replaced too.
        return c >= 127 && !(c >= 0x4E00 && c <= 0x9FA5);
    }
}

// The same nine characters as the short-name test, but with the control limit at 32 instead of 26.
bool IsBadNameChar(char16_t c)
{
    if (c < 32)
        return true;
    switch (c) {
    case u'"': case u'*': case u':': case u'\\': case u'|': case u'/': case u'<': case u'>': case u'?':
        return true;
    default:
        return false;
    }
}

WString CleanFileName(WStringView name)
{
    WString out(name);
    for (char16_t& c : out) {
        if (IsBadNameChar(c))
            c = u'_';
    }
    // These checks follow the replacement because '.' is not a bad character, so "." and ".."
    // survive it and are caught here.
    if (out.empty())
        return u"_";
    if (out == u".")
        return u"_";
    if (out == u"..")
        return u"__";
    return out;
}

} // namespace kv

int MakeSafeFileName(char16_t*& out, const char16_t* source, uint32_t count)
{
    // A null source is read as an empty name, which cleaning turns into "_".
    const WString name = kv::CleanFileName(source ? WStringView(source, count) : WStringView());
    const uint64_t bytes = (static_cast<uint64_t>(name.size()) + 1) * sizeof(char16_t);
    out = static_cast<char16_t*>(AllocMem(bytes, 574));
    // Copies only the name's units into an allocation that is one unit larger.
    CopyToMem(out, name.data(), name.size() * sizeof(char16_t), 575);
    return 1;
}

int FixFileNameChars(WString& path)
{
    // Paths of three units or fewer are left untouched.
    if (path.size() <= 3)
        return 0;
    // Only one trailing '/' is dropped, and it stays dropped even when a later test returns 0.
    if (path.back() == u'/')
        path.pop_back();
    const size_t slash = path.rfind(u'/');
    // A last slash at index 0 or 1 counts as no folder part, so "/abc" returns 0.
    if (slash == WString::npos || slash <= 1)
        return 0;
    const size_t first = slash + 1;
    if (first == path.size())
        return 0;
    // Only the last component changes: in "/a/b:c" the ':' becomes a random digit and the folders
    // stay as they are.
    for (size_t i = first; i < path.size(); ++i) {
        if (kv::IsUnsafeNameChar(path[i]))
            path[i] = RandomDigit();
    }
    const WStringView last(path.data() + first, path.size() - first);
    // Dots are replaced one for one, giving "_" or "__".
    if (last == u"." || last == u"..")
        path.replace(first, last.size(), last.size(), u'_');
    return 1;
}

int IsValidExtChars(const uint8_t* ext3)
{
    if (!ext3)
        return 0;
    for (int i = 0; i < 3; ++i) {
        // All three bytes are checked, so a blank-padded extension passes while a 255 or any
        // barred byte fails.
        if (ext3[i] == 255 || IsBadShortNameByte(ext3[i]))
            return 0;
    }
    return 1;
}

int IsValidShortName(const uint8_t* bytes, uint32_t count)
{
    // A leading blank is rejected before the scan.
    if (!bytes || count == 0 || bytes[0] == ' ')
        return 0;
    uint32_t i = 0;
    while (i < count) {
        const uint8_t b = bytes[i];
        // 0xE5 is accepted only as the first byte.
        if (i == 0 && b == 0xE5) {
            ++i;
        } else if (b >= 0x80) {
            i += 2; // a double-byte character
        } else if (IsBadShortNameByte(b)) {
            return 0;
        } else {
            ++i;
        }
    }
    return 1;
}
