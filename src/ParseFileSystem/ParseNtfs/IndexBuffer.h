// Index buffers ("INDX") of folder indexes: the fix-up and the file-name
// entries they hold. The volume parser lists files from the MFT alone; these
// decoders serve the structure checks that match folders with their index
// buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ParseFileSystem/ParseNtfs/MftRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"

namespace kv::ntfs {

struct IndexEntry {
    uint64_t fileRef = 0;
    FileNameValue key;
};

struct IndexBufferInfo {
    uint64_t vcn = 0;
    std::vector<IndexEntry> entries; // the live entries, in index order
};

// Fixes up `buffer` in place (its whole size, a multiple of 512) and decodes
// its entries. Bad magic, a torn stride or an index header outside the
// buffer give the fix-up result / BadArray; an entry that does not fit ends
// the list.
FixupResult DecodeIndexBuffer(std::span<uint8_t> buffer, IndexBufferInfo& out);

} // namespace kv::ntfs
