/*
 * Finds where a lost volume's file keeps its data on the device, and whether newer data took it.
 * NodeDataPlace turns the node's runs into sector ranges and counts the sectors that hold its
 * data. KeyOf and the volume's WrittenOver set turn that place into the verdict a recovery
 * reports.
 */
#include "device/WrittenOver.h"

#include <algorithm>

#include "device/CompressedData.h"
#include "device/FileRun.h"

namespace kv {

bool NodeDataPlace(const PartInfo& vol, uint32_t id, NodePlace& out)
{
    out.sectors.clear();
    out.dataSectors = 0;
    const FileNode* node = vol.GetNode(id, 0);
    if (!node || (node->flags & (NODE_DIR | NODE_RESIDENT | NODE_LOG_GUESS)))
        return false;
    std::vector<FileRun> runs;
    if (node->flags & NODE_NTFS_COMPRESSED) {
        CompressedLayout layout;
        if (!GetNodeCompressedLayout(vol, id, layout))
            return false;
        runs = std::move(layout.runs);
        out.dataSectors = UINT64_MAX;
    } else {
        if (!GetNodeRuns(vol, id, runs))
            return false;
        // The size plus the skip into the first run, rounded up to whole sectors: a size of 1000
        // with no skip gives (1000 + 511) / 512 = 2.
        out.dataSectors = (uint64_t(node->size) + FirstRunSkip(*node) + 511) / 512;
    }
    // Holes hold no sectors, and data past them starts as far on.
    uint64_t data = out.dataSectors, kept = 0;
    for (const FileRun& r : runs) {
        // A run at or past kZeroReadFirstSector, before the volume, or empty is a hole. It uses up
        // data sectors but adds no range: with 10 data sectors, a hole of 4 and then a run of 8
        // keep 6.
        if (r.startSector >= kZeroReadFirstSector || r.startSector < vol.firstSector || r.sectorCount == 0) {
            data -= std::min(data, r.sectorCount);
            continue;
        }
        out.sectors.push_back({r.startSector, r.sectorCount});
        kept += std::min(data, r.sectorCount);
        data -= std::min(data, r.sectorCount);
    }
    // A compressed file keeps UINT64_MAX, so all of its units count as data.
    if (out.dataSectors != UINT64_MAX)
        out.dataSectors = kept;
    return !out.sectors.empty();
}

WrittenOver::FileKey WrittenOver::KeyOf(const NodePlace& place, uint64_t size)
{
    return {place.sectors.empty() ? 0 : place.sectors.front().first, size};
}

WString WrittenOverVerdict(const PartInfo& vol, uint32_t id)
{
    NodePlace place;
    // The node is only looked up for its size once NodeDataPlace has found it.
    if (!vol.writtenOver || !NodeDataPlace(vol, id, place) ||
        !vol.writtenOver->Took(WrittenOver::KeyOf(place, vol.GetNode(id)->size)))
        return {};
    return u"overwritten in part by another file";
}

} // namespace kv
