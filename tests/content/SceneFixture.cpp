/*
 * Builds a scan result for tests: each added file's bytes are appended to an in-memory image at
 * the next free sector, and a node with one data run pointing there goes into the tree. Publish
 * writes that image to disk, then makes the tree a fresh entry of g_ResultSet and its source
 * device. Add every folder and file before calling Publish, because the image and the sector
 * counts are only written there.
 */
#include "SceneFixture.h"

#include <cstring>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "content/PreviewLoader.h"
#include "results/ResultSet.h"
#include "support/TestSupport.h"

namespace ptest {

namespace {

uint32_t Insert(PartInfo& part, uint32_t parent, const WString& name, uint16_t flags, uint64_t size, uint64_t start,
                uint64_t sectors, int type, uint32_t time)
{
    FileNode n{};
    n.parentId = parent;
    n.SetName(name);
    n.flags = flags;
    n.size = size;
    n.type = uint8_t(type);
    n.dataStart = start;
    n.createTime = n.modifyTime = time;
    // Only nodes with data get a run. Its 16 bytes hold the start sector and then the sector
    // count, 8 bytes each.
    if (sectors) {
        n.flags |= NODE_OWN_RUNS;
        n.runInfo = 1;
        n.fragments = static_cast<uint8_t*>(AllocMem(16, 887));
        std::memcpy(n.fragments, &start, 8);
        std::memcpy(n.fragments + 8, &sectors, 8);
    }
    return part.Tree().InsertNode(n, 1, FS_FOUND_FILES);
}

} // namespace

// The image starts with 64 zero sectors, so the first file lands at sector 64.
ResultScene::ResultScene(std::string image) : m_image(std::move(image)), m_bytes(64 * 512, 0)
{
    m_tree.kind = PART_KIND_IMAGE_FILE;
    m_tree.name = u"scene";
    m_tree.fileSystem = FS_FOUND_FILES;
    m_tree.devicePath = kv::W(m_image);
    m_tree.sourcePath = m_tree.devicePath;
    m_tree.diskNumber = kImageDiskNumber;
    m_tree.InitNodeTable();
}

uint32_t ResultScene::AddFolder(const WString& name, uint32_t parent)
{
    return Insert(m_tree, parent, name, NODE_DIR | NODE_IN_USE, 0, 0, 0, kNoFileType, 0);
}

uint32_t ResultScene::AddFile(const WString& name, const std::vector<uint8_t>& bytes, int type, uint32_t parent,
                              uint32_t modifyTime)
{
    // For example, a 1000-byte first file gets start 64 and 2 sectors, and the buffer grows to
    // (64+2+8)*512 bytes, so the next file starts at sector 74.
    const uint64_t start = m_bytes.size() / 512;
    const uint64_t sectors = (bytes.size() + 511) / 512;
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    m_bytes.resize(size_t(start + sectors + 8) * 512, 0); // a gap after each file
    return Insert(m_tree, parent, name, NODE_IN_USE, bytes.size(), start, sectors, type, modifyTime);
}

void ResultScene::Publish()
{
    kvtest::WriteAll(m_image, m_bytes);
    m_tree.sectorCount = m_tree.deviceSectors = m_bytes.size() / 512;
    // The preview queue and thumbnail cache are emptied before the result set is replaced.
    GetPreviewLoader().ClearPreviewRequests();
    GetPreviewLoader().ClearThumbCache();
    g_ResultSet.Reset(nullptr, 0);
    g_ResultSet.AddPartResult(nullptr, m_tree, 0);
    m_entry = g_ResultSet.EntryCount() - 1;
    g_ResultSet.SetSourceDevice(m_tree);
}

} // namespace ptest
