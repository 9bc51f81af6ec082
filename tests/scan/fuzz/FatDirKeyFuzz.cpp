// FAT directory keys and the lost-volume geometry vote. The input's first
// sectors go through the key builder as they are (with "." and ".." laid
// over some of them, so subdirectory keys are reached); the rest describes
// hits (sector steps and key fields) for the run collection, the vote and
// the parent links, whose results must keep their invariants.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scan/rebuild/FatRebuild.h"

namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The entries a key counts: its short entries and long-name pieces, and its
// label or "." and "..".
uint32_t Entries(const FatDirKey& k)
{
    return uint32_t{k.shortCount} + k.longNameCount + (k.kind == FAT_KEY_SUBDIR ? 2 : k.kind == FAT_KEY_ROOT ? 1 : 0);
}

// What every key holds: short entries, or a sector full of entries without
// one (inside a long name of 16 to 20 pieces).
bool SoundKey(const FatDirKey& k)
{
    return k.kind >= 1 && k.kind <= 3 && Entries(k) <= 16 && (k.shortCount != 0 || Entries(k) == 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t sectorBytes = std::min<size_t>(size / 512, 4) * 512;
    for (size_t off = 0; off < sectorBytes; off += 512) {
        uint8_t sector[512];
        std::memcpy(sector, data + off, 512);
        if (sector[11] & 1) {
            std::memcpy(sector, ".          ", 11);
            std::memcpy(sector + 32, "..         ", 11);
            sector[11] = sector[43] = 0x10;
        }
        FatDirKey key;
        if (MakeFatDirKey(sector, key)) {
            if (!SoundKey(key))
                std::abort();
            // A folder's own cluster is its "." entry's.
            const uint32_t dot = uint32_t(sector[21]) << 24 | uint32_t(sector[20]) << 16 | uint32_t(sector[27]) << 8 |
                                 sector[26];
            if (key.kind == FAT_KEY_SUBDIR && key.ownCluster != dot)
                std::abort();
        }
    }

    // Hits: 14 bytes each.
    std::vector<FatDirKey> keys;
    std::vector<SectorInfo> hits;
    uint64_t sector = size >= 4 ? Le32(data) % 4096 : 0;
    for (size_t off = sectorBytes; off + 14 <= size; off += 14) {
        const uint8_t* p = data + off;
        FatDirKey k;
        k.kind = 1 + p[0] % 3;
        k.shortCount = p[1] % 17;
        k.longNameCount = p[2] % 17;
        // Keys as the builder makes them.
        const uint32_t dots = Entries(k) - k.shortCount - k.longNameCount;
        k.shortCount = uint8_t(std::min<uint32_t>(k.shortCount, 16 - dots));
        if (!SoundKey(k))
            k.longNameCount = uint8_t(16 - dots - k.shortCount);
        k.ownCluster = Le32(p + 3) % 0x20000;
        k.parentCluster = Le32(p + 7) % 0x20000;
        k.highestCluster = k.ownCluster + p[11];
        k.time = p[12];
        keys.push_back(k);
        sector += p[13] % 5 == 0 ? uint64_t(p[13]) << (p[13] % 40) : 1;
        SectorInfo e;
        e.kind = STRUCT_FAT_DIR;
        e.sector = sector;
        hits.push_back(e);
    }
    for (size_t i = 0; i < hits.size(); ++i)
        hits[i].detail = reinterpret_cast<uintptr_t>(&keys[i]);

    FatDirRuns runs;
    CollectFatDirHits(hits, runs);
    uint64_t total = 0;
    for (const FatDirRun& r : runs) {
        if (r.length == 0 || !SoundKey(r.key))
            std::abort();
        total += r.length;
    }
    if (total > hits.size())
        std::abort();

    std::vector<FatGeometryVote> votes;
    EstimateFatGeometries(runs, votes);
    for (size_t i = 0; i < votes.size(); ++i) {
        const FatGeometryVote& v = votes[i];
        if (v.votes < 4 || v.spc == 0 || v.spc > 128 || (v.spc & (v.spc - 1)) != 0)
            std::abort();
        if (i > 0 && votes[i - 1].votes < v.votes)
            std::abort();
    }

    const std::vector<int64_t> parents = LinkDirHitParents(runs);
    if (parents.size() != runs.size())
        std::abort();
    for (size_t i = 0; i < parents.size(); ++i) {
        if (parents[i] == int64_t(i) || parents[i] >= int64_t(runs.size()))
            std::abort();
        if (parents[i] >= 0 && runs[size_t(parents[i])].key.ownCluster != runs[i].key.parentCluster)
            std::abort();
    }
    return 0;
}
