// Helpers of the copy-out tests: found-file trees built by hand over a raw
// image, a source over them, and scripted dialogs.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Base/UiHooks.h"
#include "content/CopyOut.h"
#include "content/PartListSource.h"
#include "support/Options.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

namespace ctest {

struct Extent {
    uint64_t startSector, sectorCount;
};

// Adds nodes to a tree (live, checked unless told otherwise).
uint32_t AddDir(PartInfo& part, uint32_t parent, const WString& name, bool checked = true);
uint32_t AddFile(PartInfo& part, uint32_t parent, const WString& name, uint64_t size, const std::vector<Extent>& runs,
                 uint32_t modifyTime = 0, bool checked = true);

// A source record of an image file with an empty tree.
PartInfo ImageRecord(const std::string& image, const WString& name, uint64_t sectors = 0);

using TreeSource = PartListSource;

// Dialogs answered by script; installs itself (and scripted message boxes)
// for its lifetime.
class ScriptedHost : public CopyHost, public UiHooks {
public:
    ScriptedHost();
    ~ScriptedHost() override;

    SaveParams params;
    int scanState = -1;
    int pauses = 0, resumes = 0;
    std::vector<WString> messages;
    std::vector<WString> summaries;
    std::vector<RecoveryEndReport> ends;
    WString savedFolder;
    // Runs while the progress dialog is up (e.g. presses Stop).
    std::function<void(const RunStatePtr&)> onProgress;
    int retryAnswer = 0; // the answer to the device-gone prompt

    int GetScanRunState() const override { return scanState; }
    int PauseScan() override;
    void ResumeScan() override { ++resumes; }
    int AskSaveParams(uint32_t files, uint64_t bytes, SaveParams& out) override;
    void RunProgressDialog(const RunStatePtr& state, const WorkerEndedPtr& ended) override;
    void SetSaveFolder(const WString& folder) override { savedFolder = folder; }
    void ShowRecoveryEnd(const RecoveryEndReport& report) override
    {
        summaries.push_back(report.summary);
        ends.push_back(report);
    }

    int ShowMessageDlg(const WString& text, const WString& first, const WString& second) override;
    bool Said(const std::string& part) const;

private:
    UiHooks* m_oldHooks;
};

// Sets the language texts the engine reads, and the options: saveDir as the
// output folder, no copy-out while a scan runs; for the objects' scope.
void LoadCopyTexts(kvtest::ScopedSettings& settings, kvtest::ScopedOptions& options, const WString& saveDir);

} // namespace ctest
