// Listings of zip and RAR archives held in memory: a heading, then one line
// per file with its compression ratio, date and time and name, cut to 8192
// characters. Zip archives go through the zip library, RAR 1.5-4 blocks are
// walked directly.
#pragma once

#include <cstdint>
#include <string>

#include "Base/ByteOrder.h"
#include "platform/Utf.h"

// 0 when the zip library cannot open the archive.
int ListZipArchive(kv::ByteSpan bytes, WString& listing);
// Never 0: the listing may hold only the heading.
int ListRarEntries(kv::ByteSpan bytes, WString& listing);
// The line of one RAR file header (block bytes from its start); 0 for
// folders, empty files, 64-bit sizes and names over 260 bytes.
int FormatRarEntry(kv::ByteSpan block, WString& line);

// The uncompressed bytes of one member of an in-memory zip, at most
// maxBytes of them (a member that says it is larger is read only that far).
// Names compare exactly. 1 when the member was found and read.
int ReadZipMemberPrefix(kv::ByteSpan zip, const std::string& name, size_t maxBytes, std::string& out);
