/*
 * Builds found-file trees by hand for the copy-out tests and scripts the dialogs a copy meets.
 * Insert fills one FileNode and, when runs are given, packs each extent into a fragment buffer the
 * node owns, then hands the node to the tree; AddDir and AddFile only pick its flags. ImageRecord
 * makes a source record over a raw image with its node table already made. ScriptedHost installs
 * itself as copy host and UI hooks when built and puts back the earlier hooks when destroyed, so
 * it must outlive every call it answers.
 */
#include "ContentFixture.h"

#include <cstring>
#include <filesystem>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"

namespace ctest {

namespace {

uint32_t Insert(PartInfo& part, uint32_t parent, const WString& name, uint16_t flags, uint64_t size,
                const std::vector<Extent>& runs, uint32_t modifyTime)
{
    // The table is made on first use, so nodes can also go into a record that ImageRecord did not
    // build.
    if (!part.tree)
        part.InitNodeTable();
    FileNode n{};
    n.parentId = parent;
    n.SetName(name);
    n.flags = flags;
    n.size = size;
    n.type = kNoFileType;
    n.modifyTime = modifyTime;
    n.createTime = modifyTime;
    if (!runs.empty()) {
        n.flags |= NODE_OWN_RUNS;
        n.runInfo = uint32_t(runs.size());
        // Each run takes 16 bytes: the start sector in the first 8 and the sector count in the
        // next 8, in host byte order. Two runs, for example, take 32 bytes.
        n.fragments = static_cast<uint8_t*>(AllocMem(runs.size() * 16, 887));
        for (size_t i = 0; i < runs.size(); ++i) {
            std::memcpy(n.fragments + i * 16, &runs[i].startSector, 8);
            std::memcpy(n.fragments + i * 16 + 8, &runs[i].sectorCount, 8);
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
    // A zero count is read from the image's size in 512-byte sectors, so a 24 MiB image gives
    // 49152.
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
    // Only state 0 is paused and counted. Pausing sets state 1, so a second call returns 0 and
    // does not count again.
    if (scanState != 0)
        return 0;
    ++pauses;
    scanState = 1;
    return 1;
}

int ScriptedHost::AskSaveParams(uint32_t, uint64_t, SaveParams& out)
{
    // An empty folder acts as a cancelled dialog: it returns 0 and leaves out unchanged.
    if (params.folder.empty())
        return 0;
    out = params;
    return 1;
}

void ScriptedHost::RunProgressDialog(const RunStatePtr& state, const WorkerEndedPtr& ended)
{
    if (onProgress)
        onProgress(state);
    // The script runs before the base dialog, so it sees the run state first and can change it.
    CopyHost::RunProgressDialog(state, ended);
}

int ScriptedHost::ShowMessageDlg(const WString& text, const WString& first, const WString&)
{
    messages.push_back(text);
    // A prompt with no first button returns 0. Otherwise retryAnswer is taken as the button
    // pressed.
    return first.empty() ? 0 : retryAnswer;
}

bool ScriptedHost::Said(const std::string& part) const
{
    // Each message is matched as a UTF-8 substring, so any part of its text is enough to match.
    const auto has = [&](const WString& m) { return kv::U8(m).find(part) != std::string::npos; };
    for (const WString& m : messages)
        if (has(m))
            return true;
    // What the end-of-recovery dialog would show.
    for (const RecoveryEndReport& end : ends) {
        if (has(end.summary))
            return true;
        for (const WString& line : end.problems)
            if (has(line))
                return true;
    }
    return false;
}

void LoadCopyTexts(kvtest::ScopedSettings& settings, kvtest::ScopedOptions& options, const WString& saveDir)
{
    settings.Lang(u"RecoverTotalInfo", u"%u files recovered (%s).")
        .Lang(u"RecoverTerminat", u"The recovery was stopped.")
        .Lang(u"SelRecoverFile", u"Please select the files to recover.")
        .Lang(u"SaveDirInRecoverPart", u"The output folder is on the volume being recovered.")
        .Lang(u"MustScanEndToHand", u"Please wait until the scan has finished: %s")
        .Lang(u"Recover", u"Recover")
        .Lang(u"UsbNeedRetry", u"The device cannot be read.")
        .Lang(u"Retry", u"Retry")
        .Lang(u"Cancel", u"Cancel");
    options.Set(&kv::EngineOptions::saveDir, saveDir).Set(&kv::EngineOptions::mustScanEnd, true);
}

} // namespace ctest
