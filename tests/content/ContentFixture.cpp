#include "ContentFixture.h"

#include <cstring>
#include <filesystem>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"

namespace ctest {

namespace {

uint32_t Insert(PartInfo& part, uint32_t parent, const WString& name, uint16_t flags, uint64_t size,
                const std::vector<Extent>& runs, uint32_t modifyTime)
{
    if (!part.tree)
        part.InitNodeTable();
    FileNode n{};
    n.parentId = parent;
    CopyToTrackedString(name, n.name);
    n.flags = flags;
    n.size = size;
    n.type = kNoFileType;
    n.modifyTime = modifyTime;
    n.createTime = modifyTime;
    if (!runs.empty()) {
        n.flags |= NODE_OWN_RUNS;
        n.runInfo = uint32_t(runs.size());
        n.fragments = static_cast<uint8_t*>(AllocMem(runs.size() * 16, 887));
        for (size_t i = 0; i < runs.size(); ++i) {
            std::memcpy(n.fragments + i * 16, &runs[i].start, 8);
            std::memcpy(n.fragments + i * 16 + 8, &runs[i].count, 8);
        }
    }
    return part.Tree().InsertNode(n, 1, FS_FOUND_FILES);
}

} // namespace

uint32_t AddDir(PartInfo& part, uint32_t parent, const WString& name, bool checked)
{
    return Insert(part, parent, name, NODE_DIR | NODE_IN_USE | (checked ? NODE_CHECKED : 0), 0, {}, 0);
}

uint32_t AddFile(PartInfo& part, uint32_t parent, const WString& name, uint64_t size, const std::vector<Extent>& runs,
                 uint32_t modifyTime, bool checked)
{
    return Insert(part, parent, name, NODE_IN_USE | (checked ? NODE_CHECKED : 0), size, runs, modifyTime);
}

PartInfo ImageRecord(const std::string& image, const WString& name, uint64_t sectors)
{
    PartInfo p;
    p.kind = PART_KIND_IMAGE_FILE;
    p.name = name;
    p.devicePath = kv::W(image);
    p.sourcePath = p.devicePath;
    p.diskNumber = kImageDiskNumber;
    p.fileSystem = FS_FOUND_FILES;
    p.sectorCount = sectors ? sectors : std::filesystem::file_size(image) / 512;
    p.deviceSectors = p.sectorCount;
    p.InitNodeTable();
    // The root counts as checked when anything below is.
    if (FileNode* root = p.GetNode(NODE_ID_ROOT))
        root->flags |= NODE_PART_CHECKED;
    return p;
}

ScriptedHost::ScriptedHost()
{
    SetCopyHost(this);
    m_oldHooks = SetUiHooks(this);
}

ScriptedHost::~ScriptedHost()
{
    SetCopyHost(nullptr);
    SetUiHooks(m_oldHooks);
}

int ScriptedHost::PauseScan()
{
    if (scanState != 0)
        return 0;
    ++pauses;
    scanState = 1;
    return 1;
}

int ScriptedHost::AskSaveParams(uint32_t, uint64_t, SaveParams& out)
{
    if (params.folder.empty())
        return 0;
    out = params;
    return 1;
}

void ScriptedHost::RunProgressDialog(const RunStatePtr& state)
{
    if (onProgress)
        onProgress(state);
    CopyHost::RunProgressDialog(state);
}

int ScriptedHost::ShowMessageDlg(const WString& text, const WString& first, const WString&)
{
    messages.push_back(text);
    return first.empty() ? 0 : retryAnswer;
}

bool ScriptedHost::Said(const std::string& part) const
{
    for (const WString& m : messages)
        if (kv::U8(m).find(part) != std::string::npos)
            return true;
    return false;
}

void LoadCopyTexts(const WString& saveDir)
{
    g_LangLoaded = 1;
    g_SoftCfgLoaded = 1;
    g_LangTable.Set(u"RecoverTotalInfo:", u"%u files recovered (%s).");
    g_LangTable.Set(u"RecoverTerminat:", u"The recovery was stopped.");
    g_LangTable.Set(u"SelRecoverFile:", u"Please select the files to recover.");
    g_LangTable.Set(u"SaveDirInRecoverPart:", u"The output folder is on the volume being recovered.");
    g_LangTable.Set(u"MustScanEndToHand:", u"Please wait until the scan has finished: %s");
    g_LangTable.Set(u"Recover:", u"Recover");
    g_LangTable.Set(u"UsbNeedRetry:", u"The device cannot be read.");
    g_LangTable.Set(u"Retry:", u"Retry");
    g_LangTable.Set(u"Cancel:", u"Cancel");
    g_SoftCfgTable.Set(u"Default-SaveDir:", saveDir);
    g_SoftCfgTable.Set(u"Default-MustScanEnd:", u"1");
}

void ClearCopyTexts()
{
    g_LangTable.Clear();
    g_SoftCfgTable.Clear();
    g_LangLoaded = 0;
    g_SoftCfgLoaded = 0;
}

std::vector<std::pair<std::string, uint64_t>> ListFiles(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, uint64_t>> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            out.emplace_back(fs::relative(it->path(), folder).string(), it->file_size());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> ImageBytes(const std::vector<uint8_t>& image, const std::vector<Extent>& runs, uint64_t size)
{
    std::vector<uint8_t> out;
    for (const Extent& r : runs) {
        const size_t from = size_t(r.start * 512);
        const size_t to = std::min(image.size(), size_t((r.start + r.count) * 512));
        if (from < to)
            out.insert(out.end(), image.begin() + long(from), image.begin() + long(to));
    }
    if (out.size() > size)
        out.resize(size);
    return out;
}

} // namespace ctest
