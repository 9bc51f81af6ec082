#include <algorithm>
#include <atomic>

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "nodestore/FileTypeId.h"
#include "device/FileRun.h"

namespace {

constexpr int kReaderSlots = 32;
std::atomic<NodeRunsReader> g_readers[kReaderSlots];

// NODE_OWN_RUNS: runInfo x {u64 start sector, u64 sector count}, read no
// further than the tracked block holds whatever the count says.
int StoredFragRuns(const FileNode& node, std::vector<FileRun>& out)
{
    if (!node.fragments)
        return 0;
    const kv::ByteSpan frags(node.fragments, GetMemSize(node.fragments));
    const uint32_t count = node.runInfo;
    for (uint32_t i = 0; i < count && kv::Fits(frags, uint64_t{i} * 16, 16); ++i)
        out.push_back(FileRun{0, 0, kv::ReadLe64(frags, uint64_t{i} * 16), kv::ReadLe64(frags, uint64_t{i} * 16 + 8)});
    return out.empty() ? 0 : 1;
}

int ReadWith(int fileSys, const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    NodeRunsReader reader = GetNodeRunsReader(fileSys);
    if (!reader)
        return 0;
    const int r = reader(part, node, out);
    return r && !out.empty() ? 1 : 0;
}

} // namespace

void RegisterNodeRunsReader(int fileSys, NodeRunsReader reader)
{
    if (fileSys >= 0 && fileSys < kReaderSlots)
        g_readers[fileSys].store(reader);
}

NodeRunsReader GetNodeRunsReader(int fileSys)
{
    return fileSys >= 0 && fileSys < kReaderSlots ? g_readers[fileSys].load() : nullptr;
}

void ZeroPastRunData(const FileRun& run, uint64_t into, std::span<uint8_t> bytes)
{
    if (run.lastSectorBytes == 0 || run.lastSectorBytes >= 512 || run.sectorCount == 0 ||
        run.sectorCount > (UINT64_MAX >> 9))
        return;
    const uint64_t dataEnd = (run.sectorCount - 1) * 512 + run.lastSectorBytes;
    if (into + bytes.size() <= dataEnd)
        return;
    const uint64_t from = into < dataEnd ? dataEnd - into : 0;
    std::fill(bytes.begin() + ptrdiff_t(from), bytes.end(), uint8_t{0});
}

uint32_t FirstRunSkip(const FileNode& node)
{
    // The rebuilt clip keeps the offset in the field folders use for counts.
    if ((node.flags & (NODE_DIR | NODE_OWN_RUNS)) != NODE_OWN_RUNS || node.type != FT_MTS)
        return 0;
    return node.filesBelow > 0 && node.filesBelow < 512 ? uint32_t(node.filesBelow) : 0;
}

int GetSignatureRun(const FileNode& node, std::vector<FileRun>& out)
{
    const uint64_t size = node.size;
    // Rounded up without the overflow of (size + 511) for a damaged size.
    out.push_back(FileRun{0, 0, node.dataStart, size / 512 + (size % 512 ? 1 : 0)});
    return 1;
}

int GetNodeRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out)
{
    out.clear();
    const FileNode* node = part.GetNode(id, 0);
    // Their clusters are not their content (CompressedData.h), whether the
    // runs are decoded now or were gathered into the node before.
    if (!node || (node->flags & (NODE_NTFS_COMPRESSED | NODE_NTFS_ENCRYPTED)))
        return 0;
    // An NTFS node's own runs followed by its initialized size are holes
    // past it: its reader cuts them.
    const bool ntfsShortInit = part.fileSystem == FS_NTFS && (node->flags & NODE_NTFS_SHORT_INIT);
    if ((node->flags & NODE_OWN_RUNS) && !ntfsShortInit)
        return StoredFragRuns(*node, out);
    switch (part.fileSystem) {
    case FS_NTFS:
    case FS_EXFAT:
        return ReadWith(part.fileSystem, part, *node, out);
    case FS_FAT16:
    case FS_FAT32:
        // Sectors per cluster of the boot-sector copy.
        return part.bootSector[13] != 0 ? ReadWith(part.fileSystem, part, *node, out) : 0;
    case FS_FAT32_REBUILT: {
        const NodeTable* t = part.TreeIfAny();
        if (t && t->fatCopy && t->fatBytes != 0)
            return ReadWith(FS_FAT32, part, *node, out);
        return GetSignatureRun(*node, out);
    }
    case FS_FOUND_FILES:
        return GetSignatureRun(*node, out);
    case FS_EXFAT_REBUILT:
        // No FAT: the data is taken as contiguous from its first cluster,
        // whose sector is relative to the volume as in a listed exFAT volume.
        if (!GetSignatureRun(*node, out))
            return 0;
        out.back().startSector += part.firstSector;
        return 1;
    default:
        return 0;
    }
}
