// A whole volume parsed as the program parses it, with every node checked
// for copying, as after a click on the root's box: the start of the tests and
// benchmarks that copy a volume out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsRegistry.h"
#include "config/EngineOptions.h"
#include "device/DevEnum.h"
#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace kvtest {

// Opens path (an image or a whole device) as one volume, finds its file
// system and parses it with the engine's options; the file system, FS_NONE
// when a step failed.
inline int ParseAllChecked(const std::string& path, PartInfo& vol)
{
    if (!MakeImageFilePartInfo(kv::W(path), vol))
        return FS_NONE;
    vol.firstSector = 0;
    int fsType = FS_NONE;
    DevHandle dev;
    if (!vol.OpenDevice(dev))
        return FS_NONE;
    const bool found = DetectPartFileSys(dev, vol, fsType);
    dev.Close();
    if (!found || fsType == FS_NONE)
        return FS_NONE;
    vol.fileSystem = fsType;
    std::atomic<int> runState{0};
    if (!ParseFileSysByType(&runState, vol, kv::ParseEnv::From(*kv::EngineOptionsNow(), nullptr)))
        return FS_NONE;
    NodeTable& tree = vol.Tree();
    for (uint32_t id = 0; id < tree.nodeCount; ++id)
        if (FileNode* n = tree.GetNode(id, 0))
            n->flags |= NODE_CHECKED;
    return fsType;
}

} // namespace kvtest
