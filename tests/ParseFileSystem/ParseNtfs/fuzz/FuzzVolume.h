// A small NTFS volume record (4 KiB clusters, 1024-byte records) with a
// node store, for fuzz targets that replay their input onto a tree.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "device/PartInfo.h"
#include "support/Bytes.h"

struct FuzzNode {
    uint32_t id, parent;
    const char16_t* name;
    uint16_t flags;
};

inline PartInfo FuzzVolume(std::initializer_list<FuzzNode> nodes)
{
    PartInfo p;
    p.fileSystem = FS_NTFS;
    const auto boot = kvtest::NtfsBootSector({.sectors = 65536});
    std::copy(boot.begin(), boot.end(), p.bootSector);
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
