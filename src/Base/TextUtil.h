// Small text helpers shared by every subsystem: conversions, the text tests
// of the preview, case-insensitive comparison, trimming, the size texts of the
// interface, and the cleaning of file names.
//
// Names read from a scanned device are hostile. CleanFileName and
// MakeSafeFileName always give a name that holds no path separator, is not
// "." or "..", and is not empty; join a found name to a folder only after
// passing it through one of them.
#pragma once

#include "platform/Utf.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

// --- Conversions -----------------------------------------------------------
// Text the program writes in 8 bits is UTF-8 whatever the code page asked for.
// The buffer first gets a zero byte; null when a pointer is null or the text
// (with its terminator) does not fit bufferSize bytes.
char* WideToMultiByte(char* buffer, const char16_t* text, uint32_t bufferSize, uint32_t codePage);
// UTF-8 up to the first zero byte (or the end of the view).
WString Utf8ToWide(std::string_view text);
WString Utf8ToWide(const char* text);
// 8-bit text from a disk in the legacy code page (kv::LegacyCodePage), up to
// the first zero byte.
WString AnsiToWide(std::string_view text);
WString AnsiToWide(const char* text);
// The 8-bit text at `text`, read no further than the end of [start, start +
// size): empty unless text lies inside; cut to maxChars characters.
WString AnsiToWideInRange(const uint8_t* start, size_t size, const uint8_t* text, uint32_t maxChars);

// --- Text tests of the preview -----------------------------------------------
int IsAnsiText(const uint8_t* bytes, uint32_t length);
int IsWideText(const char16_t* units, uint32_t count);

// --- Comparison and search (ASCII letters fold) --------------------------------
// Units past the end of a view compare as 0.
int CompareNoCaseN(WStringView a, WStringView b, uint32_t count);
int ContainsNoCase(WStringView text, WStringView part);
// Equal after lower-casing both (Unicode simple case mapping).
int IsSameTextNoCase(WStringView a, WStringView b);
// Lower-cased as IsSameTextNoCase compares.
WString LowerText(WStringView text);

// --- Editing -------------------------------------------------------------
// Leading and trailing blanks and tabs.
void TrimBlanks(WString& text);
// Leading LF, CR and blanks of a zero-terminated buffer of sizeBytes bytes
// (nothing below 20 bytes).
void TrimLeadingBlanks(char16_t* buffer, uint32_t sizeBytes);
// Every ':' but one at index 1 becomes a blank ("C:" stays).
void ReplaceExtraColons(WString& text);
// first = before the first '*', rest = after it; without a '*' (or one at
// index 0) first = the whole text, rest empty. Returns 1.
int SplitAtStar(WStringView text, WString& first, WString& rest);
// A NUL-terminated UTF-16 field of `bytes` bytes in a packed record. The field
// may be unaligned, so it is only moved with memcpy, never read or written
// through a char16_t pointer.
WString PackedText(const void* field, size_t bytes);
// Zero-fills the field, then stores the text cut to fit with its terminator
// (never half a surrogate pair).
void SetPackedText(void* field, size_t bytes, WStringView text);
// 0 for an empty text (the old string stays); else frees the old tracked
// string and makes a tracked zero-terminated copy (tag 616). Returns 1.
int CopyToTrackedString(WStringView text, char16_t*& tracked);

// --- Language texts --------------------------------------------------------
// "%u", "%d" and "%s" of a language text replaced by the arguments in order
// (a missing argument leaves nothing), "%%" by "%"; the texts come from a
// resource file, so they never reach printf.
WString FormatLangText(const WString& format, std::initializer_list<WString> args);

// --- File names ----------------------------------------------------------
// A tracked zero-terminated copy (tag 574) of count characters, cleaned as
// kv::CleanFileName. Returns 1.
int MakeSafeFileName(char16_t*& out, const char16_t* source, uint32_t count);
// Repairs the last component of a path ('/'-separated) after the system
// refused it: characters below 32, " * / : < > ? \ |, and those from 127 on
// outside U+4E00..U+9FA5 become random digits; "." and ".." become "_" and
// "__". 0 for paths of 3 characters or fewer or without a folder part.
int FixFileNameChars(WString& path);
// The extension bytes of an 8.3 entry.
int IsValidExtChars(const uint8_t* ext3);
// The name bytes of an 8.3 entry.
int IsValidShortName(const uint8_t* bytes, uint32_t count);

namespace kv {
// '"', '*', ':', '\', '|', '/', '<', '>', '?' and characters below 32 become
// '_'; an empty name becomes "_", "." and ".." become "_" and "__".
WString CleanFileName(WStringView name);
// True for the characters CleanFileName replaces.
bool IsBadNameChar(char16_t c);
// The stricter rule of repaired and built names: also every character from
// 127 on outside the common CJK ideographs U+4E00..U+9FA5.
bool IsUnsafeNameChar(char16_t c);
} // namespace kv
