// Wide text of the program is UTF-16, as on disk; UTF-8 only at the POSIX
// boundary (paths, sockets, terminal).
#pragma once

#include <string>
#include <string_view>

using WString = std::u16string;
using WStringView = std::u16string_view;

namespace kv {

// Invalid sequences become U+FFFD; unpaired surrogates are replaced too, so
// a hostile on-disk name always converts to a valid string.
std::string Utf16ToUtf8(WStringView text);
WString Utf8ToUtf16(std::string_view text);

// Cuts UTF-8 text to at most limit bytes without splitting a character.
void CutUtf8(std::string& text, size_t limit);

// Short form for literals and paths in code that mixes the two.
inline WString W(std::string_view utf8) { return Utf8ToUtf16(utf8); }
inline std::string U8(WStringView wide) { return Utf16ToUtf8(wide); }

} // namespace kv
