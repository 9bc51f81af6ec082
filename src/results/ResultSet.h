// The result set: every found-file tree of the last scan (fixed entries 0-3,
// then one tree per partition result), the three classified views, the mode
// the views show, and the registered views that hear about every change.
//
// Threads. The scan threads add and replace entries while the interface
// thread and the copy-out and preview workers read them, so the set guards
// its trees with one reader/writer lock: every operation that changes a tree,
// a view, a name, a check mark or a filter mark takes it exclusively; every
// query takes it shared. A query that returns a node pointer only protects the
// call itself: a caller that keeps using the pointer (a view painting a list)
// holds a ReadGuard around the whole use. The guards are re-entrant on one
// thread, so queries may be called under a ReadGuard; a writer must never be
// called while the same thread holds a ReadGuard (that would wait forever).
//
// Notifications are delivered synchronously on the thread that made the
// change, after the lock is released, to every registered live view except
// the sender, in registration order. A view living on another thread (the Qt
// views) marshals the event itself and must not block waiting for its own
// thread, or the worker and the interface thread could wait on each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Base/RunState.h"
#include "device/PartInfo.h"
#include "device/CompressedData.h"
#include "device/FileRun.h"

// Fixed entries.
enum ResultEntry : uint32_t {
    RESULT_ENTRY_TYPE_TREE = 0,
    RESULT_ENTRY_CREATE_TREE = 1,
    RESULT_ENTRY_FIX_TREE = 2,
    RESULT_ENTRY_FINDFILE = 3,
    RESULT_ENTRY_FIRST_PART = 4,
};
constexpr uint32_t RESULT_VIEW_FLAG = 0x10000;
constexpr uint32_t kResultEntryLimit = 4096;

enum ResultMode : int {
    RESULT_MODE_PATH = -2,
    RESULT_MODE_FILTERED = -1,
    RESULT_MODE_BY_TYPE = 0,
    RESULT_MODE_BY_CREATE_TIME = 1,
    RESULT_MODE_BY_FIX_TIME = 2,
};

// The change notifications (the window message numbers of the views).
enum ResultEvent : uint32_t {
    WM_SHOW_RESULT_VIEWS = 0x400 + 104,
    WM_VIEW_OPEN_FOLDER = 0x400 + 200,
    WM_VIEW_CHECK_CHANGED = 0x400 + 201,
    WM_VIEW_RESULTS_READY = 0x400 + 202,
    WM_VIEW_MODE_CHANGED = 0x400 + 203,
    WM_VIEW_FILTER_CHANGED = 0x400 + 204,
    WM_VIEW_PART_ADDED = 0x400 + 205,
    WM_VIEW_FILES_ADDED = 0x400 + 206,
    WM_VIEW_NODE_RENAMED = 0x400 + 207,
    WM_VIEW_THUMB_READY = 0x400 + 209,
};

// A found-file view (tree, list, thumbnails, the found-file page, and the
// main window for WM_SHOW_RESULT_VIEWS). Implemented by the Qt views.
class ResultView {
public:
    virtual ~ResultView() = default;
    // A sent event, delivered on the thread that made the change.
    virtual void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) = 0;
    // A posted event (WM_VIEW_THUMB_READY): the view handles it later on its
    // own thread. The default delivers it at once.
    virtual void PostResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
    {
        OnResultEvent(event, wParam, lParam);
    }
    // False once the view's window is gone: it then receives nothing.
    virtual bool IsViewAlive() const { return true; }
};

// File count and byte total of checked files (the copy-out totals).
struct SaveTotals {
    uint32_t files = 0;
    uint64_t bytes = 0;
};

struct FoundFileMeta; // the header details of a carved file

// Inserts one carved file into the signature-found tree (entry 3). The
// default puts a live file named by NameFoundFile under the root; the scan
// installs the one that files it under its type folder.
using FoundFileInserter = void (*)(PartInfo& findTree, uint64_t startSector, uint64_t size, int type,
                                   const FoundFileMeta* meta, bool truncated);

// Inserts a live carved file of that name under parentId; 0 when the tree
// refused it.
int InsertCarvedFileNode(PartInfo& tree, uint32_t parentId, uint64_t startSector, uint64_t size, int type,
                         WStringView name);

enum SortKey : uint32_t {
    SORT_BY_NAME = 0,
    SORT_BY_SIZE = 1,
    SORT_BY_CREATE_TIME = 2,
    SORT_BY_FIX_TIME = 3,
    SORT_NONE = 4,
};

class ResultSet {
public:
    ResultSet();
    ~ResultSet();
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // ----- locking -----
    class ReadGuard {
    public:
        explicit ReadGuard(const ResultSet& set);
        ~ReadGuard();
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

    private:
        const ResultSet& m_set;
        bool m_locked = false;
    };

    // ----- the set (result set and view notifications) -----
    void Clear();
    // Mode PATH, empty set, entries 0-2 and the views, then entry 3.
    void Reset(RunState* runState, int notify);
    // The device record the results read from (a scan's source, without its
    // tree): copy-out, preview and opening read through it. Set by the run
    // that fills the set; kept by Reset and Clear.
    void SetSourceDevice(const PartInfo& record);
    PartInfo SourceDevice() const;
    // 1 when the tree was added (the set then shares its node store).
    int AddPartResult(RunState* runState, const PartInfo& tree, int notify);
    // Prunes and counts the tree first; a tree without files is not added.
    int AddPartResultChecked(RunState* runState, PartInfo& tree, int notify);
    void SetScanResults(RunState* runState, PartInfoList& trees);
    // Signature-found files of one scan block: insert runs under the lock on
    // entry 3's tree (only types that KeepsFileType accepts belong there).
    template <class Fn>
    void AddScanFinds(Fn&& insert)
    {
        std::vector<PendingEvent> ev;
        {
            WriteGuard w(*this);
            if (m_entries.size() <= RESULT_ENTRY_FINDFILE)
                return;
            uint32_t before = m_entries[RESULT_ENTRY_FINDFILE].FileCount();
            insert(m_entries[RESULT_ENTRY_FINDFILE]);
            FilesAddedEvents(before, ev);
        }
        Deliver(ev);
    }
    void AddScanFind(uint64_t startSector, uint64_t size, int type, const FoundFileMeta* meta,
                     bool truncated = false);
    void SetFoundFileInserter(FoundFileInserter inserter);
    FoundFileInserter GetFoundFileInserter() const { return m_inserter.load(); }
    // ShowAllFile keeps every type, otherwise IsFragModeType decides. The
    // set's own pruning and inserting read the switch from the current
    // options record; a run passes its snapshot's.
    static int KeepsFileType(int type);
    static int KeepsFileType(int type, bool showAllFile);

    int GetEntryText(uint32_t entry, WString& out) const;
    int OpenFolder(uint32_t entry, uint32_t id);
    int RenameNode(uint32_t entry, uint32_t id, WStringView name, const ResultView* sender = nullptr);
    int CountRebuiltVideos(uint32_t& count, uint32_t typeFolder) const;

    void RegisterView(ResultView* view);
    void UnregisterView(ResultView* view);
    void SetMainWindow(ResultView* window);
    void NotifyViews(const ResultView* sender, uint32_t event, uint32_t wParam, uint32_t lParam);
    void PostToViews(uint32_t wParam, uint32_t lParam);

    int GetMode() const { return m_mode.load(); }
    void SetMode(int mode) { m_mode.store(mode); }
    // Classification needs ClassifyFile "1" and this switch (the scan turns it
    // off when memory is short for the device).
    void SetClassifyEnabled(int enabled) { m_classifyEnabled.store(enabled); }
    int IsClassifyOn() const;

    uint32_t EntryCount() const;
    // "RealPartNum: n  [0,nodes] [1,nodes] ..." over the entries from 3 on,
    // for the allocator's memory reports (which may come from any thread,
    // also one that holds this set's lock): empty rather than waiting.
    WString PartListText() const;
    // A copy of an entry's record (sharing its tree); 0 for an invalid number.
    int GetEntry(uint32_t entry, PartInfo& out) const;
    // The record of a view 0-2 (no copy: hold a ReadGuard).
    const PartInfo* GetViewRecord(int view) const;
    bool IsValidEntry(uint32_t entry) const;

    // ----- classified views -----
    void ClassifyPartResult(RunState* runState, const PartInfo& tree, uint32_t entry);
    void RecountViews(RunState* runState);
    int CountViewFolder(RunState* runState, uint32_t entry, uint32_t linkId, uint32_t& count,
                        uint64_t& size);

    // ----- queries -----
    FileNode* GetNode(uint32_t entry, uint32_t id) const;
    ViewLink* GetViewLink(uint32_t entry, uint32_t linkId, int foldersOnly) const;
    int GetChildren(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids, int foldersOnly) const;
    int GetViewChildren(uint32_t entry, uint32_t linkId, std::vector<uint32_t>& ids, int foldersOnly) const;
    int HasSubFolders(uint32_t entry, uint32_t id) const;
    int GetPath(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids) const;
    int GetViewPath(uint32_t entry, uint32_t linkId, std::vector<uint32_t>& ids) const;
    int GetFolderItems(uint32_t entry, const std::vector<uint32_t>& ids, std::vector<WString>& texts,
                       std::vector<int>& states) const;
    int FindFirstImage(uint32_t entry, const std::vector<uint32_t>& ids, uint32_t& out) const;
    void SumCheckedFiles(uint32_t entry, uint32_t id, SaveTotals& totals) const;
    void SumFiles(uint32_t entry, uint32_t id, uint32_t& count, uint64_t& size) const;
    void SumViewFiles(uint32_t entry, uint32_t linkId, uint32_t& count, uint64_t& size) const;
    int GetCheckedEntries(std::vector<uint32_t>& entries) const;
    void GetCheckedChildren(uint32_t entry, std::vector<uint32_t>& ids) const;
    int GetFileRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out) const;
    // The same for a compressed file (GetFileRuns gives it none).
    int GetFileCompressedLayout(uint32_t entry, uint32_t id, kv::CompressedLayout& out) const;

    // ----- check marks -----
    int ToggleCheck(const ResultView* sender, uint32_t entry, uint32_t id);
    void RecalcCheckStates(int mode);
    int RecalcTreeChecks(uint32_t entry, uint32_t id, uint8_t& state);
    int RecalcViewChecks(uint32_t entry, uint32_t linkId, uint8_t& state);

    // ----- filter -----
    int ApplyFilterToAll();
    int GetFilteredParts(std::vector<uint32_t>& entries) const;
    int ShowFilterResult();

    // ----- sorting -----
    int SortFileIds(uint32_t entry, std::vector<uint32_t>& ids, uint32_t key, int ascending) const;

private:
    struct PendingEvent {
        bool toMain;
        const ResultView* sender;
        uint32_t event, wParam, lParam;
    };
    class WriteGuard {
    public:
        explicit WriteGuard(ResultSet& set);
        ~WriteGuard();
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

    private:
        ResultSet& m_set;
        bool m_locked = false;
    };
    friend class ReadGuard;
    friend class WriteGuard;

    void Deliver(const std::vector<PendingEvent>& events);
    void FilesAddedEvents(uint32_t countBefore, std::vector<PendingEvent>& ev);

    // Unlocked bodies; callers hold the lock.
    void ClearLocked();
    void ResetLocked(RunState* runState);
    void AddFindFileEntryLocked(int notify, std::vector<PendingEvent>& ev);
    int AddPartResultLocked(RunState* runState, const PartInfo& tree, int notify,
                            std::vector<PendingEvent>& ev);
    int AddPartResultCheckedLocked(RunState* runState, PartInfo& tree, int notify,
                                   std::vector<PendingEvent>& ev);
    void AddClassifyEntriesLocked(RunState* runState);
    void ClassifyLocked(RunState* runState, const PartInfo& tree, uint32_t entry);
    void RecountViewsLocked(RunState* runState);
    int CountViewFolderLocked(RunState* runState, uint32_t view, uint32_t linkId, uint32_t& count,
                              uint64_t& size, int depth);
    int EntryTextLocked(uint32_t entry, WString& out) const;

    bool ValidEntryLocked(uint32_t entry) const;
    PartInfo* ViewOf(uint32_t entry) const; // null unless a view number 0-2
    PartInfo* EntryOf(uint32_t entry) const; // null unless an entry index in range
    bool Visible(const FileNode* node) const;
    FileNode* TreeNode(uint32_t entry, uint32_t id) const; // visible node of an entry index
    FileNode* NodeLocked(uint32_t entry, uint32_t id) const;
    ViewLink* ViewLinkLocked(uint32_t entry, uint32_t linkId, int foldersOnly) const;
    FileNode* LinkTarget(const ViewLink* link) const; // visible node a link names
    // fn(tree, node id) for a file the views address, under the read lock; 0
    // when it does not resolve.
    template <class Fn>
    int WithFileTree(uint32_t entry, uint32_t id, Fn&& fn) const;

    void SumFilesLocked(uint32_t entry, uint32_t id, uint32_t& count, uint64_t& size) const;
    void ToggleTreeLocked(uint32_t entry, uint32_t id, int state);
    void ToggleViewLocked(uint32_t entry, uint32_t linkId, int state);
    int RecalcTreeLocked(uint32_t entry, uint32_t id, uint8_t& state);
    int RecalcViewLocked(uint32_t entry, uint32_t linkId, uint8_t& state);
    int FilteredPartsLocked(std::vector<uint32_t>& entries) const;

    mutable std::shared_mutex m_lock;
    std::vector<PartInfo> m_entries; // at most kResultEntryLimit
    mutable std::mutex m_sourceLock; // m_source; taken inside m_lock, never around it
    PartInfo m_source;               // SetSourceDevice; no tree
    bool m_haveBlock = false;        // an entry block exists (after Reset)
    PartInfo m_views[3];
    std::atomic<int> m_mode{RESULT_MODE_PATH};
    std::atomic<int> m_classifyEnabled{1};
    std::atomic<FoundFileInserter> m_inserter{nullptr};

    std::recursive_mutex m_viewsLock; // held while delivering, so a view is never called after it unregistered
    std::vector<ResultView*> m_viewList;
    ResultView* m_mainWindow = nullptr;
};

// The one result set of the program.
extern ResultSet g_ResultSet;

// The runs of a found file addressed the way the views address it (an entry
// or a classified view of g_ResultSet, and an id).
int GetFileRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out);

// Node states of the check marks (NODE_CHECKED | NODE_PART_CHECKED as a number).
enum CheckState : int { CHECK_NONE = 0, CHECK_FULL = 1, CHECK_PART = 2 };
int GetCheckState(const FileNode* node);
void SetCheckState(FileNode* node, int state);

// The day id of a packed date (views 1 and 2); 0 for a time of 0.
uint32_t DayIdOfDate(uint32_t packed);
constexpr uint32_t kFirstDayId = 2760;
constexpr uint32_t kLastDayId = 25079;
constexpr uint32_t kFirstDateFileLink = 25080;

