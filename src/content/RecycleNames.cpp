/*
 * Restores files deleted to a Windows recycle bin under their former names. FixRecycleBin looks at
 * the top-level recycle-bin folders of exFAT, FAT32 and NTFS trees and their rebuilds, and may
 * rename each one. It then runs RestoreRecycleFolder on the bin and on each of its child folders.
 * That step pairs "$R" data entries with "$I" info entries by the name after their two-character
 * prefix, and reads and parses each info entry's former path from the device. It then copies the
 * data entry to that path twice: once below the bin and once below the root. A single
 * ChildNameIndex serves all lookups within one RestoreRecycleEntries call.
 */
#include "content/RecycleNames.h"

#include <unordered_map>

#include "Base/ByteOrder.h"
#include "Base/PathUtil.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "content/CopyOut.h"
#include "content/PreviewLoader.h"
#include "nodestore/NodeRepair.h"
#include "device/FileRun.h"

namespace {

bool StartsWith(WStringView name, const char16_t* prefix)
{
    // Only the first two characters are compared. The name must be longer than the prefix, so a
    // bare "$R" or "$I" with no suffix is not collected.
    return name.size() > 2 && name[0] == prefix[0] && name[1] == prefix[1];
}

bool IsRestoredFs(int fs)
{
    return fs == FS_EXFAT || fs == FS_FAT32 || fs == FS_NTFS || fs == FS_FAT32_REBUILT || fs == FS_EXFAT_REBUILT;
}

// The path's components as names: "." and ".." never become folders, and a
// path whose file name is not a name gives nothing.
std::vector<WString> PathComponents(const WString& path)
{
    std::vector<WString> parts, kept;
    if (!SplitPath(path, parts) || parts.empty())
        return {};
    // Components that are empty or dotted are dropped, not resolved: a, .., b gives a, b. A path
    // ending in such a component has no file name, so it gives nothing.
    const auto notName = [](const WString& c) { return c.empty() || c == u"." || c == u".."; };
    if (notName(parts.back()))
        return {};
    for (WString& c : parts)
        if (!notName(c))
            kept.push_back(std::move(c));
    return kept;
}

// The data entry restored here already: a later pass over the same tree (the
// folder keeps its name under NoFixRecycle) must not add it again.
bool AlreadyRestored(NodeTable& tree, ChildNameIndex& index, uint32_t folder, WStringView name, const FileNode& data)
{
    const FileNode* folderNode = tree.GetNode(folder, 0);
    if (!folderNode || !folderNode->IsDir())
        return false;
    const uint32_t id = index.Find(folder, name, false);
    const FileNode* n = id ? tree.GetNode(id, 0) : nullptr;
    // A child only counts as the earlier copy when its kind, first data position and size all
    // match the data entry.
    return n && n->IsDir() == data.IsDir() && n->dataStart == data.dataStart && n->size == data.size;
}

// The folders restored into fill up one name after another: their names
// are looked up through one index rather than a walk over each folder.
void RestoreInto(NodeTable& tree, ChildNameIndex& index, uint32_t start, const std::vector<WString>& components,
                 uint32_t dataId)
{
    uint32_t folder = start;
    // On success, folder is the innermost folder made or found for the path. On failure nothing is
    // copied.
    if (!EnsureFolderPath(tree, components, folder, &index))
        return;
    const FileNode* data = tree.GetNode(dataId, 0);
    if (!data || AlreadyRestored(tree, index, folder, components.back(), *data))
        return;
    CopyNodeInto(tree, folder, dataId, components.back(), &index);
}

} // namespace

bool ParseRecycleInfo(std::span<const uint8_t> bytes, WString& name, WString& path)
{
    if (bytes.empty() || bytes.size() > kMaxRecycleInfoBytes)
        return false;
    const size_t chars = bytes.size() / 2;
    if (chars < 2)
        return false;
    const size_t last = chars - 1; // never part of the text
    const auto at = [&](size_t i) { return static_cast<char16_t>(kv::ReadLe16(bytes, 2 * i)); };
    size_t colon = last;
    // The backward scan lets the last ":\" win, and the loop ends when j wraps past 0. Example:
    // units "C:\a\b.txt" then 0 give colon at 'C'+1, path "\a\b.txt" and name "b.txt".
    for (size_t j = last - 1; j != SIZE_MAX; --j) {
        if (at(j) == u':' && at(j + 1) == u'\\') {
            colon = j;
            break;
        }
    }
    if (colon == last)
        return false;
    size_t end = colon + 1;
    while (end < last && at(end) != 0)
        ++end;
    size_t nameStart = colon + 2;
    // The scan runs down to the backslash right after the colon, so nameStart is at least colon+2.
    for (size_t i = end; i-- > colon + 1;) {
        if (at(i) == u'\\') {
            nameStart = i + 1;
            break;
        }
    }
    const size_t nameChars = end - nameStart;
    // A path ending in a backslash gives an empty name and is refused.
    if (nameChars == 0 || nameChars > kMaxRecycleNameChars)
        return false;
    name.clear();
    path.clear();
    for (size_t i = nameStart; i < end; ++i)
        name.push_back(at(i));
    for (size_t i = colon + 1; i < end; ++i)
        path.push_back(at(i));
    return true;
}

bool ReadRecycleInfoPath(DevHandle& dev, const PartInfo& part, uint32_t infoId, WString& name, WString& path)
{
    const FileNode* info = part.GetNode(infoId, 0);
    if (!info || info->IsDir() || info->size == 0 || info->size > kMaxRecycleInfoBytes)
        return false;
    const auto size = static_cast<uint32_t>(info->size);
    std::vector<uint8_t> buffer(size, 0);
    uint64_t got = 0;
    // Resident NTFS data is read through the registered reader. With no reader, the entry cannot
    // be read.
    if (info->flags & NODE_RESIDENT) {
        const ResidentDataReader resident = GetResidentDataReader();
        uint32_t residentGot = 0;
        if (!resident || !resident(dev, part, infoId, buffer.data(), size, residentGot))
            return false;
        got = residentGot;
    } else {
        got = ReadNodeBytes(dev, part, infoId, 0, buffer);
    }
    // A short read fails before parsing, so a partial buffer is never parsed.
    return got == size && ParseRecycleInfo(buffer, name, path);
}

void PairRecycleEntries(const PartInfo& part, const std::vector<uint32_t>& children, std::vector<uint32_t>& infoIds,
                        std::vector<RecyclePair>& pairs)
{
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return;
    std::vector<uint32_t> dataIds;
    std::unordered_map<WString, std::vector<uint32_t>> infoBySuffix;
    for (uint32_t id : children) {
        const FileNode* n = part.GetNode(id, 0);
        if (!n)
            continue;
        const WStringView name = n->Name();
        if (StartsWith(name, u"$R"))
            dataIds.push_back(id);
        else if (StartsWith(name, u"$I"))
            infoBySuffix[WString(name.substr(2))].push_back(id);
    }
    for (uint32_t dataId : dataIds) {
        const FileNode* data = part.GetNode(dataId, 0);
        // The pair key is the text after the prefix. For example, "$R1A2B.txt" matches
        // "$I1A2B.txt" through "1A2B.txt".
        const auto found = infoBySuffix.find(WString(data->Name().substr(2)));
        if (found == infoBySuffix.end())
            continue;
        // Every info entry of that key that parses adds its own pair. Two info entries with the
        // same key give two pairs for one data entry.
        for (uint32_t infoId : found->second) {
            WString name, path;
            if (ReadRecycleInfoPath(dev, part, infoId, name, path)) {
                pairs.emplace_back(dataId, std::move(path));
                infoIds.push_back(infoId);
            }
        }
    }
    dev.Close();
}

void RestoreRecycleEntries(const PartInfo& part, uint32_t targetFolder, const std::vector<RecyclePair>& pairs)
{
    if (!part.tree)
        return;
    NodeTable& tree = *part.tree;
    ChildNameIndex index(tree);
    for (const RecyclePair& pair : pairs) {
        const std::vector<WString> components = PathComponents(pair.second);
        if (components.empty())
            continue;
        // The same data entry is copied into both trees, and each call checks for an earlier copy
        // on its own.
        RestoreInto(tree, index, targetFolder, components, pair.first);
        RestoreInto(tree, index, NODE_ID_ROOT, components, pair.first);
    }
}

void RestoreRecycleFolder(const PartInfo& part, uint32_t targetFolder, uint32_t folderId)
{
    std::vector<uint32_t> children;
    const FileNode* folder = part.GetNode(folderId, 0);
    if (!folder || !part.GetChildIds(folder, children, 0))
        return;
    // The root id is removed from the child list so it is never taken as a recycle entry.
    std::erase(children, NODE_ID_ROOT);
    if (children.empty())
        return;
    std::vector<uint32_t> infoIds;
    std::vector<RecyclePair> pairs;
    PairRecycleEntries(part, children, infoIds, pairs);
    RestoreRecycleEntries(part, targetFolder, pairs);
}

void FixRecycleBin(const PartInfo& part)
{
    // A tree with no nodes beyond the root has nothing to restore.
    if (!IsRestoredFs(part.fileSystem) || part.NodeCount() <= NODE_ID_ROOT + 1)
        return;
    const FileNode* root = part.GetNode(NODE_ID_ROOT, 0);
    std::vector<uint32_t> topFolders;
    if (!root || !part.GetChildIds(root, topFolders, 1))
        return;
    // Unless noFixRecycle is set, the bin gets the language text as its name and loses the in-use
    // flag. The "RecycleBin" fallback is used when that text is empty.
    const bool rename = !kv::EngineOptionsNow()->noFixRecycle;
    WString binName = GetLangText(u"RecycleBin");
    if (binName.empty())
        binName = u"RecycleBin";
    for (uint32_t binId : topFolders) {
        FileNode* bin = part.GetNode(binId, 0);
        if (!bin || !bin->IsDir() || !IsRecycleBinNode(bin))
            continue;
        if (rename) {
            bin->SetName(binName);
            bin->flags = static_cast<uint16_t>(bin->flags & ~NODE_IN_USE);
        }
        std::vector<uint32_t> userFolders;
        // A bin without child folders stops the loop, so any later top-level folders are not
        // examined.
        if (!part.GetChildIds(bin, userFolders, 1) || userFolders.empty())
            break;
        // The bin itself is scanned too, for pairs lying directly in it and not in a user folder.
        RestoreRecycleFolder(part, binId, binId);
        for (uint32_t user : userFolders)
            RestoreRecycleFolder(part, binId, user);
    }
}

void FixRecycleBinOfTree(NodeTable& tree)
{
    // A tree with no owning record is left as it is.
    if (const PartInfo* owner = TreeOwnerOf(tree))
        FixRecycleBin(*owner);
}
