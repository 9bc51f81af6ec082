// File contents as NTFS compression meets them, for the tests and the
// benchmark of compressed volumes: text (expands from short chunks), random
// bytes (stored raw), a mix of both within one compression unit, and runs of
// zeros (units left as holes); the folder attribute by which ntfs-3g
// compresses what is written below it; and a codec that stands for LZNT1 in
// tests of the readers of compressed units. No test framework: benchmarks
// use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace kvtest {

enum class DataKind { Text, Random, Mixed, ZeroRuns };
inline constexpr DataKind kDataKinds[] = {DataKind::Text, DataKind::Random, DataKind::Mixed, DataKind::ZeroRuns};

inline const char* DataKindName(DataKind k)
{
    switch (k) {
    case DataKind::Text: return "text";
    case DataKind::Random: return "random";
    case DataKind::Mixed: return "mixed";
    case DataKind::ZeroRuns: return "zeros";
    }
    return "?";
}

// size bytes of the kind, the same for the same seed.
inline std::vector<uint8_t> DataOfKind(DataKind kind, size_t size, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    static const char* const kWords[] = {"the", "unit", "cluster", "volume", "record", "sector", "recovered",
                                         "folder", "compressed", "of", "a", "files", "deleted", "disk", "and"};
    const auto text = [&](uint8_t* out, size_t n) {
        size_t at = 0, line = 0;
        while (at < n) {
            std::string w = kWords[next() % std::size(kWords)];
            w += ++line % 11 == 0 ? '\n' : ' ';
            const size_t k = std::min(w.size(), n - at);
            std::memcpy(out + at, w.data(), k);
            at += k;
        }
    };
    const auto random = [&](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t v = next();
            std::memcpy(out + i, &v, std::min<size_t>(8, n - i));
        }
    };
    std::vector<uint8_t> out(size, 0);
    switch (kind) {
    case DataKind::Text: text(out.data(), size); break;
    case DataKind::Random: random(out.data(), size); break;
    case DataKind::Mixed:
        // Pieces shorter than a unit of the smallest clusters (8 KiB).
        for (size_t at = 0, i = 0; at < size; ++i) {
            const size_t n = std::min<size_t>(i % 2 ? 3000 : 5000, size - at);
            if (i % 2)
                random(out.data() + at, n);
            else
                text(out.data() + at, n);
            at += n;
        }
        break;
    case DataKind::ZeroRuns:
        // A little text every 200 KiB: whole units of zeros between.
        for (size_t at = 0; at < size; at += 200 * 1024)
            text(out.data() + at, std::min<size_t>(3000, size - at));
        break;
    }
    return out;
}

// Gives a folder of a mounted ntfs-3g volume the compressed attribute (the
// Windows user's "Compress contents to save disk space"): what is written
// below it from now on is compressed. False with errno when refused.
inline bool MarkFolderCompressed(const std::filesystem::path& folder)
{
    const char* name = "system.ntfs_attrib_be";
    uint8_t value[4] = {};
    if (getxattr(folder.c_str(), name, value, sizeof value) != sizeof value)
        return false;
    value[2] |= 0x08; // FILE_ATTRIBUTE_COMPRESSED (0x800), big-endian
    return setxattr(folder.c_str(), name, value, sizeof value, 0) == 0;
}

// The test codec: a unit's packed bytes are its content after a 'Z', the
// rest of the unit zeros; after a 'z' they are all its data gives (the rest
// of the unit is not among them); without either the unit does not expand.
inline const char* ExpandZUnit(std::span<const uint8_t> packed, std::span<uint8_t> out, size_t& expanded)
{
    std::fill(out.begin(), out.end(), uint8_t{0});
    expanded = 0;
    if (packed.empty() || (packed[0] != 'Z' && packed[0] != 'z'))
        return "no Z";
    const size_t n = std::min(out.size(), packed.size() - 1);
    std::memcpy(out.data(), packed.data() + 1, n);
    expanded = packed[0] == 'Z' ? out.size() : n;
    return nullptr;
}

} // namespace kvtest
