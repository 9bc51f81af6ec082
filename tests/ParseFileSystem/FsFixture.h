// What the parser suites (NTFS, FAT, exFAT) share: a volume record over an
// image file, our listing as paths beside The Sleuth Kit's, and a file read
// through its runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "device/PartInfo.h"
#include "support/Bytes.h"
#include "support/Oracle.h"

namespace fstest {

// What a parse is given under the current options record, its finds going
// to `finds` (or nowhere).
inline kv::ParseEnv Env(kv::ParseFinds* finds = nullptr)
{
    return kv::ParseEnv::From(*kv::EngineOptionsNow(), finds);
}

// A record of the whole image as one volume: its boot sector, size and file
// system.
inline PartInfo VolumeRecord(const std::filesystem::path& image)
{
    PartInfo part;
    part.devicePath = kv::W(image.string());
    part.kind = PART_KIND_VOLUME;
    std::vector<uint8_t> head(512, 0);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(head.data()), 512);
    std::copy(head.begin(), head.end(), part.bootSector);
    part.sectorCount = std::filesystem::file_size(image) / 512;
    part.fileSystem = BootSectorFileSys(head);
    return part;
}

// An NTFS volume record held in memory: a boot sector of 512-byte sectors
// and 1024-byte records, and an empty tree, for decoders and the log replay
// that work without a device.
inline PartInfo NtfsMemoryVolume(uint64_t firstSector, uint8_t sectorsPerCluster, uint64_t totalSectors)
{
    PartInfo p;
    p.firstSector = firstSector;
    p.sectorCount = totalSectors;
    p.fileSystem = FS_NTFS;
    const auto boot = kvtest::NtfsBootSector(
        {.sectors = totalSectors, .sectorsPerCluster = sectorsPerCluster, .mftCluster = 4, .mirrorCluster = 8});
    std::copy(boot.begin(), boot.end(), p.bootSector);
    p.Tree();
    return p;
}

struct Listed {
    std::string path;
    bool dir = false;
    bool deleted = false;
    bool operator<(const Listed& o) const
    {
        return std::tie(path, dir, deleted) < std::tie(o.path, o.dir, o.deleted);
    }
    bool operator==(const Listed& o) const { return path == o.path && dir == o.dir && deleted == o.deleted; }
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << (l.dir ? "d " : "f ") << (l.deleted ? "* " : "  ") << l.path;
}

// Path of a node from the root; deleted short names start with '!', which
// TSK shows as '_'. Empty when the chain does not reach the root.
inline std::string NodePath(const PartInfo& part, uint32_t id)
{
    std::vector<std::string> parts;
    for (uint32_t steps = 0; id != NODE_ID_ROOT && steps < 10000; ++steps) {
        const FileNode* n = part.GetNode(id);
        if (!n)
            return {};
        std::string name = kv::U8(n->Name());
        if (!n->IsLive() && !name.empty() && name[0] == '!')
            name[0] = '_';
        parts.push_back(name);
        id = n->parentId;
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        out += (out.empty() ? "" : "/") + *it;
    return out;
}

inline std::vector<Listed> OurListing(const PartInfo& part)
{
    std::vector<Listed> out;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (!n)
            continue;
        out.push_back({NodePath(part, id), n->IsDir(), !n->IsLive()});
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct TskEntry {
    Listed item;
    std::string inode;
};

// fls without its own entries (the label, $FAT1, $OrphanFiles and the like).
inline std::vector<TskEntry> TskListing(const std::string& image)
{
    std::vector<TskEntry> out;
    for (const kvtest::FlsEntry& f : kvtest::FlsListing(image))
        if (f.path.find("(Volume Label Entry)") == std::string::npos && f.path.rfind("$", 0) != 0)
            out.push_back({{f.path, f.dir, f.deleted}, f.address});
    return out;
}

inline std::vector<Listed> Items(const std::vector<TskEntry>& entries)
{
    std::vector<Listed> out;
    for (const auto& e : entries)
        out.push_back(e.item);
    std::sort(out.begin(), out.end());
    return out;
}

inline uint32_t FindByPath(const PartInfo& part, const std::string& path)
{
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
        if (part.GetNode(id) && NodePath(part, id) == path)
            return id;
    return 0;
}

} // namespace fstest
