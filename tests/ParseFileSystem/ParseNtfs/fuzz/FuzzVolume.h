// A small NTFS volume record (4 KiB clusters, 1024-byte records) with a
// node store, for fuzz targets that replay their input onto a tree.
#pragma once

#include <cstring>
#include <initializer_list>

#include "device/PartInfo.h"

struct FuzzNode {
    uint32_t id, parent;
    const char16_t* name;
    uint16_t flags;
};

inline PartInfo FuzzVolume(std::initializer_list<FuzzNode> nodes)
{
    PartInfo p;
    p.fileSystem = FS_NTFS;
    std::memcpy(p.bootSector + 3, "NTFS", 4);
    p.bootSector[0x0C] = 2;    // 512-byte sectors
    p.bootSector[0x0D] = 8;
    p.bootSector[0x2A] = 1;    // 65536 sectors
    p.bootSector[0x40] = 0xF6;
    for (const FuzzNode& s : nodes) {
        FileNode n{};
        n.id = s.id;
        n.parentId = s.parent;
        n.flags = s.flags;
        n.SetName(s.name);
        p.Tree().InsertNode(n, 0, FS_NTFS);
    }
    return p;
}
