/*
 * Keeps the program's scan results: a list of result trees and three view tables. Entries 0-2 are
 * classification trees, the found-file list comes next, then one tree per recovered volume. The
 * view tables link files of those trees into folders by type, creation day and modification day.
 * Each public change takes a WriteGuard, does its work in a matching Locked method, and collects
 * PendingEvents that reach the registered ResultViews only after the guard is gone. Guards are
 * re-entrant per thread, so Locked helpers may call each other and reads may run inside a writer.
 */
#include "results/ResultSet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "Base/WorkCount.h"
#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "nodestore/FileTypes.h"
#include "results/FoundFileMeta.h"

// The one instance the rest of the program works on.
ResultSet g_ResultSet;

namespace {

// Which result sets this thread holds, and how: the guards are re-entrant so
// a query may run under a caller's ReadGuard or inside a writer.
struct HeldLock {
    // The set whose m_lock this thread holds.
    const ResultSet* set;
    // Live guards on this thread for the set; the lock is released only when this falls to zero.
    int depth;
    // True when held exclusively; picks unlock or unlock_shared on release.
    bool write;
};
// One list per thread, so the depth counts need no locking of their own; each set appears in it at
// most once.
thread_local std::vector<HeldLock> t_held;

HeldLock* FindHeld(const ResultSet* set)
{
    // Linear search; the list has one record per set this thread holds, so it stays short.
    for (HeldLock& h : t_held)
        if (h.set == set)
            return &h;
    return nullptr;
}

void ReleaseHeld(const ResultSet* set, std::shared_mutex& lock)
{
    for (size_t i = 0; i < t_held.size(); ++i) {
        if (t_held[i].set != set)
            continue;
        // Only the last level unlocks, with the unlock kind matching how the lock was taken. The
        // record is then removed so a later guard locks afresh; a set with no record is ignored.
        if (--t_held[i].depth == 0) {
            if (t_held[i].write)
                lock.unlock();
            else
                lock.unlock_shared();
            t_held.erase(t_held.begin() + static_cast<ptrdiff_t>(i));
        }
        return;
    }
}

WString Lang(const char16_t* key) { return GetLangText(WString(key)); }

WString Fmt(const char* format, unsigned value)
{
    char buf[32];
    // snprintf cuts output longer than the 32-byte buffer instead of overrunning it.
    std::snprintf(buf, sizeof buf, format, value);
    return kv::W(buf);
}

// A name that is never empty: a nameless node counts as absent.
WString NonEmpty(WString text, unsigned fallback)
{
    // For example, a category numbered 4 with an empty name is shown as "4".
    if (text.empty())
        text = Fmt("%u", fallback);
    return text;
}

// Iterative prune of a result tree: folders keep the children that hold a
// kept file; files stay when their type is shown. Returns kept, count, size.
int PruneResultTree(NodeTable& tree, uint32_t rootId, uint32_t& count, uint64_t& size)
{
    // Both outputs start at zero, so a missing root returns 0 with count 0, and
    // AddPartResultCheckedLocked then rejects the tree.
    count = 0;
    size = 0;
    FileNode* root = tree.GetNode(rootId, 0);
    if (!root)
        return 0;
    // One frame per folder on the current path. next is the index of the child to visit, count and
    // size sum the kept files below, and kept and dropped collect child ids for SetChildIds.
    struct Frame {
        explicit Frame(FileNode* n) : node(n) {}
        FileNode* node;
        uint32_t next = 0;
        uint32_t count = 0;
        uint64_t size = 0;
        bool anyKept = false;
        std::vector<uint32_t> kept, dropped;
    };
    // Marks nodes already reached, so a child id listed twice or pointing back up is dropped
    // instead of being counted again or looping forever.
    std::vector<uint8_t> seen(tree.nodeCount, 0);
    // A file whose type is not shown is cleared on the spot and counts nothing; a kept file counts
    // 1 and its size.
    auto keepFile = [&](FileNode* f, uint32_t& c, uint64_t& s) {
        if (ResultSet::KeepsFileType(f->type)) {
            c = 1;
            s = f->size;
            return true;
        }
        ClearFileNode(f);
        return false;
    };
    // A root that is a file is judged alone, with no stack.
    if (!root->IsDir()) {
        uint32_t c = 0;
        uint64_t s = 0;
        bool k = keepFile(root, c, s);
        count = c;
        size = s;
        return k ? 1 : 0;
    }
    std::vector<Frame> stack;
    seen[rootId] = 1;
    // Totals are zeroed before counting so they end as sums of kept files only.
    root->filesBelow = 0;
    root->size = 0;
    stack.emplace_back(root);
    int result = 0;
    while (!stack.empty()) {
        // This reference is used only until the next emplace_back; the loop then restarts with
        // continue, because growing the vector can move the frames.
        Frame& f = stack.back();
        FileNode* folder = f.node;
        if (folder->children && f.next < folder->childCount) {
            uint32_t childId = folder->children[f.next++];
            // Ids out of range, already seen or without a node are dropped from the folder's child
            // list.
            FileNode* child = childId < seen.size() && !seen[childId] ? tree.GetNode(childId, 0) : nullptr;
            if (!child) {
                f.dropped.push_back(childId);
                continue;
            }
            seen[childId] = 1;
            if (child->IsDir()) {
                child->filesBelow = 0;
                child->size = 0;
                // The child's frame goes on top and is finished before this folder resumes.
                stack.emplace_back(child);
                continue;
            }
            uint32_t c = 0;
            uint64_t s = 0;
            if (keepFile(child, c, s)) {
                f.kept.push_back(childId);
                f.anyKept = true;
                f.count += c;
                f.size += s;
            } else {
                f.dropped.push_back(childId);
            }
            continue;
        }
        // Folder done.
        folder->filesBelow = static_cast<int32_t>(f.count);
        folder->size = f.size;
        // Values are copied out before pop_back destroys the frame that f refers to.
        const bool kept = f.anyKept;
        const uint32_t id = folder->id;
        const uint32_t c = f.count;
        const uint64_t s = f.size;
        // The child list is rewritten only when something was dropped.
        if (!f.dropped.empty()) {
            folder->SetChildIds(f.kept, f.dropped);
            // When the folder is the root both before and after SetChildIds, its totals are
            // written again after the rewrite.
            if (id == NODE_ID_ROOT && folder->id == NODE_ID_ROOT) {
                folder->filesBelow = static_cast<int32_t>(c);
                folder->size = s;
            }
        }
        stack.pop_back();
        if (stack.empty()) {
            count = c;
            size = s;
            result = kept ? 1 : 0;
            break;
        }
        Frame& parent = stack.back();
        // A folder with no kept file below is dropped from its parent like a hidden file, so empty
        // branches vanish from the bottom up.
        if (kept) {
            parent.kept.push_back(id);
            parent.anyKept = true;
            parent.count += c;
            parent.size += s;
        } else {
            parent.dropped.push_back(id);
        }
    }
    return result;
}

void DefaultInsertFound(PartInfo& findTree, uint64_t startSector, uint64_t size, int type, const FoundFileMeta* meta,
                        bool truncated)
{
    // Types outside the range, or not shown, get no node at all.
    if (type < FILE_TYPE_FIRST || type > FILE_TYPE_LAST || !ResultSet::KeepsFileType(type))
        return;
    WString name;
    NameFoundFile(type, startSector, meta, name, truncated);
    // Found files go straight under the root of the found-file tree.
    InsertCarvedFileNode(findTree, NODE_ID_ROOT, startSector, size, type, name);
}

} // namespace

int InsertCarvedFileNode(PartInfo& tree, uint32_t parentId, uint64_t startSector, uint64_t size, int type,
                         WStringView name)
{
    FileNode n{};
    n.parentId = parentId;
    n.flags = NODE_IN_USE;
    n.dataStart = startSector;
    n.size = size;
    n.type = static_cast<uint8_t>(type);
    n.SetName(name);
    // Returns 1 when InsertNode succeeds; only when it fails is the name buffer set by SetName
    // freed here.
    if (tree.InsertNode(n, 1) != 0)
        return 1;
    FreeMem(n.name);
    return 0;
}

// ---------------------------------------------------------------- guards

ResultSet::ReadGuard::ReadGuard(const ResultSet& set) : m_set(set)
{
    // An earlier hold by this thread, shared or exclusive, is reused, so a read inside a write
    // does not wait on the thread's own writer.
    if (HeldLock* h = FindHeld(&set)) {
        ++h->depth;
    } else {
        set.m_lock.lock_shared();
        t_held.push_back(HeldLock{&set, 1, false});
    }
    m_locked = true;
}

ResultSet::ReadGuard::~ReadGuard()
{
    if (m_locked)
        ReleaseHeld(&m_set, m_set.m_lock);
}

ResultSet::WriteGuard::WriteGuard(ResultSet& set) : m_set(set)
{
    if (HeldLock* h = FindHeld(&set)) {
        // Waiting for exclusive access while this same thread holds it shared could never finish,
        // so the process stops instead.
        if (!h->write) {
            // Upgrading a shared hold would wait for ourselves forever.
            std::fprintf(stderr, "ResultSet: a change was asked for while this thread holds a ReadGuard\n");
            std::abort();
        }
        // Nested writes on one thread only deepen the hold.
        ++h->depth;
    } else {
        set.m_lock.lock();
        t_held.push_back(HeldLock{&set, 1, true});
    }
    m_locked = true;
}

ResultSet::WriteGuard::~WriteGuard()
{
    if (m_locked)
        ReleaseHeld(&m_set, m_set.m_lock);
}

// ---------------------------------------------------------------- basics

ResultSet::ResultSet() = default;

ResultSet::~ResultSet()
{
    for (PartInfo& v : m_views)
        v.FreeView();
}

int ResultSet::IsClassifyOn() const
{
    // Both the global option and this set's own switch must be on.
    return kv::EngineOptionsNow()->classifyFile && m_classifyEnabled.load() != 0 ? 1 : 0;
}

int ResultSet::KeepsFileType(int type) { return KeepsFileType(type, kv::EngineOptionsNow()->showAllFile); }

// With showAllFile false, only types for which IsFragModeType holds are kept; with it true, every
// type is kept.
int ResultSet::KeepsFileType(int type, bool showAllFile) { return showAllFile || IsFragModeType(type) ? 1 : 0; }

void ResultSet::SetFoundFileInserter(FoundFileInserter inserter) { m_inserter.store(inserter); }

void ResultSet::SetSourceDevice(const PartInfo& record)
{
    // The stored source keeps the device fields but not the node tree. It has its own mutex, so
    // reading it never waits on m_lock.
    PartInfo copy = record;
    copy.tree.reset();
    std::lock_guard lock(m_sourceLock);
    m_source = std::move(copy);
}

PartInfo ResultSet::SourceDevice() const
{
    std::lock_guard lock(m_sourceLock);
    return m_source;
}

uint32_t ResultSet::EntryCount() const
{
    ReadGuard g(*this);
    return static_cast<uint32_t>(m_entries.size());
}

WString ResultSet::PartListText() const
{
    // Never blocks. If this thread already holds the set it reads directly; otherwise it uses
    // try_lock, and while a writer holds the set the text is empty.
    std::shared_lock<std::shared_mutex> lock(m_lock, std::defer_lock);
    if (!FindHeld(this) && !lock.try_lock())
        return {};
    std::string text;
    const size_t n = m_entries.size();
    // The count leaves out entries 0-2. With 6 entries the text is "RealPartNum: 3  " followed by
    // "[0,n] [1,n] [2,n] ", one pair per entry from index 3 with its node count.
    if (n > 3)
        text = "RealPartNum: " + std::to_string(n - 3) + "  ";
    for (size_t i = 3; i < n; ++i)
        text += "[" + std::to_string(i - 3) + "," + std::to_string(m_entries[i].NodeCount()) + "] ";
    return kv::W(text);
}

bool ResultSet::ValidEntryLocked(uint32_t entry) const
{
    // For view handles the low 16 bits pick one of the three views, and the entry list's size
    // plays no part.
    if (entry & RESULT_VIEW_FLAG)
        return (entry & 0xFFFF) <= 2;
    return entry < m_entries.size();
}

bool ResultSet::IsValidEntry(uint32_t entry) const
{
    ReadGuard g(*this);
    return ValidEntryLocked(entry);
}

int ResultSet::GetEntry(uint32_t entry, PartInfo& out) const
{
    ReadGuard g(*this);
    if (PartInfo* p = EntryOf(entry)) {
        out = *p;
        return 1;
    }
    return 0;
}

const PartInfo* ResultSet::GetViewRecord(int view) const
{
    // Takes no guard; callers read the view record while writers may change it.
    return view >= 0 && view <= 2 ? &m_views[view] : nullptr;
}

PartInfo* ResultSet::ViewOf(uint32_t entry) const
{
    if (!(entry & RESULT_VIEW_FLAG) || (entry & 0xFFFF) > 2)
        return nullptr;
    // const_cast because Locked callers change the returned record.
    return const_cast<PartInfo*>(&m_views[entry & 0xFFFF]);
}

PartInfo* ResultSet::EntryOf(uint32_t entry) const
{
    // View handles are rejected here, so an entry handle and a view handle never name the same
    // record.
    if ((entry & RESULT_VIEW_FLAG) || entry >= m_entries.size())
        return nullptr;
    return const_cast<PartInfo*>(&m_entries[entry]);
}

// ---------------------------------------------------------------- building

void ResultSet::ClearLocked()
{
    // The set drops its references: a tree that a copy-out job or a preview
    // still holds through its own record stays valid until that is done.
    m_entries.clear();
    // Releases the capacity as well, so a cleared set keeps no leftover records.
    m_entries.shrink_to_fit();
    // With the flag cleared, AddScanFind ignores finds until the next reset.
    m_haveBlock = false;
    for (PartInfo& v : m_views)
        v.FreeView();
}

void ResultSet::Clear()
{
    WriteGuard w(*this);
    ClearLocked();
}

void ResultSet::ResetLocked(RunState* runState)
{
    m_mode.store(RESULT_MODE_PATH);
    ClearLocked();
    // Room for 64 records before the vector must grow.
    m_entries.reserve(64);
    m_haveBlock = true;
    // Entries 0-2 are built first. The checked path skips pruning while fewer than three entries
    // exist, and AddPartResultLocked returns early for these indices, so they are stored exactly
    // as built.
    AddClassifyEntriesLocked(runState);
    // Views are made only when classification is on; otherwise ClassifyLocked finds them missing
    // and does nothing.
    if (IsClassifyOn())
        for (int v = 0; v < 3; ++v)
            m_views[v].InitView(v);
}

void ResultSet::Reset(RunState* runState, int notify)
{
    std::vector<PendingEvent> ev;
    {
        WriteGuard w(*this);
        ResetLocked(runState);
        AddFindFileEntryLocked(notify, ev);
    }
    // Delivery happens after the guard's scope has closed, so view handlers run with the set
    // unlocked.
    Deliver(ev);
}

void ResultSet::AddFindFileEntryLocked(int notify, std::vector<PendingEvent>& ev)
{
    // At the entry limit no record is added and no event is queued.
    if (m_entries.size() >= kResultEntryLimit)
        return;
    PartInfo rec;
    rec.name = Lang(u"FindFile");
    rec.label = rec.name;
    rec.fileSystem = FS_FOUND_FILES;
    {
        std::lock_guard lock(m_sourceLock);
        rec.devicePath = m_source.devicePath;
        rec.deviceSectors = m_source.deviceSectors;
    }
    rec.InitNodeTable();
    // Raises the new table's node count to at least NODE_ID_FIRST_FINDFILE.
    rec.Tree().nodeCount = std::max<uint32_t>(rec.Tree().nodeCount, NODE_ID_FIRST_FINDFILE);
    m_entries.push_back(std::move(rec));
    // wParam carries the index of the new entry.
    if (notify)
        ev.push_back(PendingEvent{false, nullptr, WM_VIEW_PART_ADDED, static_cast<uint32_t>(m_entries.size() - 1), 0});
}

void ResultSet::AddClassifyEntriesLocked(RunState* runState)
{
    // The format catalogue is loaded on first use.
    if (!g_FileFormatsReady)
        InitFileFormats();
    std::vector<PendingEvent> none;
    // Index e becomes entry e: 0 is the type tree, and 1 and 2 are date trees whose folders exist
    // only when classification is on; otherwise they are empty tables.
    for (uint32_t e = 0; e < 3; ++e) {
        PartInfo rec;
        rec.InitNodeTable();
        if (e == 0) {
            // Category folders under the root, type folders under their category.
            for (int cat = CATEGORY_DOCUMENT; cat <= CATEGORY_OTHER; ++cat) {
                if (static_cast<size_t>(cat) >= g_FileCategories.size())
                    break;
                // Each category folder's id equals its category number, so EnsureViewTypeFolder
                // can link it by that same id.
                rec.AddDirNode(NODE_ID_ROOT, static_cast<uint32_t>(cat),
                               NonEmpty(g_FileCategories[static_cast<size_t>(cat)].name, static_cast<unsigned>(cat)), 0);
            }
            for (int t = FILE_TYPE_FIRST; t <= FILE_TYPE_LAST && static_cast<size_t>(t) < g_FileTypes.size(); ++t) {
                const FileFormatInfo& info = g_FileTypes[static_cast<size_t>(t)];
                // Only catalogue records whose typeId matches their index and whose category is in
                // range get a folder; EnsureViewTypeFolder applies the same test.
                if (info.typeId != t || info.category < CATEGORY_DOCUMENT || info.category > CATEGORY_OTHER)
                    continue;
                rec.AddDirNode(static_cast<uint32_t>(info.category), static_cast<uint32_t>(t),
                               NonEmpty(info.primaryExt, static_cast<unsigned>(t)), 0);
            }
        } else if (IsClassifyOn()) {
            const WString year = Lang(u"Year"), month = Lang(u"Month"), day = Lang(u"Day");
            // Year folder ids are the years themselves, 1980 to 2039.
            for (uint32_t y = 1980; y <= 2039; ++y) {
                rec.AddDirNode(NODE_ID_ROOT, y, Fmt("%u ", y) + year, 0);
                for (uint32_t m = 1; m <= 12; ++m) {
                    // Month ids follow the year ids: January 1980 gives 1980*12+0-21720 = 2040 and
                    // December 2039 gives 2759, so the two ranges never meet.
                    const uint32_t monthId = y * 12 + (m - 1) - 21720;
                    rec.AddDirNode(y, monthId, Fmt("%02u ", m) + month, 0);
                    for (uint32_t d = 1; d <= 31; ++d) {
                        // Day ids follow at 372 per year and 31 per month, including days a month
                        // lacks. 1 January 1980 gives 2760 and 31 December 2039 gives 25079.
                        const uint32_t dayId = (d - 1) + y * 372 + (m - 1) * 31 - 733800;
                        rec.AddDirNode(monthId, dayId, Fmt("%02u ", d) + day, 0);
                    }
                }
            }
        }
        // Goes through the checked path with no events; here the set holds at most two entries, so
        // nothing is pruned.
        AddPartResultCheckedLocked(runState, rec, 0, none);
    }
}

int ResultSet::AddPartResultLocked(RunState* runState, const PartInfo& tree, int notify,
                                   std::vector<PendingEvent>& ev)
{
    if (m_entries.size() >= kResultEntryLimit)
        return 0;
    // A copy of the caller's record is stored; later changes work on the copy.
    m_entries.push_back(tree);
    const uint32_t entry = static_cast<uint32_t>(m_entries.size() - 1);
    // Classification entries get no name, no classification and no event.
    if (entry < RESULT_ENTRY_FINDFILE)
        return 1;
    PartInfo& rec = m_entries.back();
    // The root node is renamed to the same text the entry list shows.
    if (FileNode* root = rec.GetNode(NODE_ID_ROOT, 0)) {
        WString text;
        EntryTextLocked(entry, text);
        if (!text.empty())
            root->SetName(text);
    }
    // Classifying counts each linked file into the view folders' totals as
    // it goes: a recount of every view per added volume would make adding
    // volumes quadratic.
    if (IsClassifyOn() && rec.fileSystem != FS_FOUND_FILES)
        ClassifyLocked(runState, rec, entry);
    if (notify) {
        ev.push_back(PendingEvent{false, nullptr, WM_VIEW_PART_ADDED, entry, 0});
        // When the first volume arrives and no found file is listed yet, the main window is also
        // told to show the result views.
        if (entry == RESULT_ENTRY_FIRST_PART && m_entries[RESULT_ENTRY_FINDFILE].FileCount() == 0)
            ev.push_back(PendingEvent{true, nullptr, WM_SHOW_RESULT_VIEWS, 0, 0});
    }
    return 1;
}

int ResultSet::AddPartResult(RunState* runState, const PartInfo& tree, int notify)
{
    std::vector<PendingEvent> ev;
    int r;
    {
        WriteGuard w(*this);
        r = AddPartResultLocked(runState, tree, notify, ev);
    }
    Deliver(ev);
    return r;
}

int ResultSet::AddPartResultCheckedLocked(RunState* runState, PartInfo& tree, int notify,
                                          std::vector<PendingEvent>& ev)
{
    // Trees are pruned only once the three classification entries exist.
    if (m_entries.size() > 2) {
        uint32_t count = 0;
        uint64_t size = 0;
        // A tree with fewer than 6 nodes or no root skips pruning, leaves count at 0 and is
        // rejected below.
        if (tree.NodeCount() >= 6 && tree.GetNode(NODE_ID_ROOT, 0))
            PruneResultTree(tree.Tree(), NODE_ID_ROOT, count, size);
        if (count == 0 || tree.NodeCount() == 0)
            return 0;
        // The file count becomes the number of files kept by the prune.
        tree.Tree().fileCount = count;
        // Large trees have their node ids compacted after pruning.
        if (tree.NodeCount() > 2000)
            tree.CompactNodeIds();
    }
    return AddPartResultLocked(runState, tree, notify, ev);
}

int ResultSet::AddPartResultChecked(RunState* runState, PartInfo& tree, int notify)
{
    std::vector<PendingEvent> ev;
    int r;
    {
        WriteGuard w(*this);
        r = AddPartResultCheckedLocked(runState, tree, notify, ev);
    }
    Deliver(ev);
    return r;
}

void ResultSet::SetScanResults(RunState* runState, PartInfoList& trees)
{
    std::vector<PendingEvent> ev;
    {
        WriteGuard w(*this);
        ResetLocked(runState);
        AddFindFileEntryLocked(0, ev);
        for (PartInfo& rec : trees) {
            // A found-file record replaces the empty one added above instead of being appended, so
            // it keeps its index and is never pruned.
            if (rec.fileSystem == FS_FOUND_FILES) {
                if (m_entries.size() > RESULT_ENTRY_FINDFILE)
                    m_entries[RESULT_ENTRY_FINDFILE] = rec;
            } else {
                AddPartResultCheckedLocked(runState, rec, 0, ev);
            }
        }
        // Four entries exist as soon as the found-file entry was added, so this event goes out
        // unless the entry limit stopped that entry.
        if (m_entries.size() >= 4)
            ev.push_back(PendingEvent{false, nullptr, WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0});
    }
    Deliver(ev);
}

void ResultSet::FilesAddedEvents(uint32_t countBefore, std::vector<PendingEvent>& ev)
{
    // Compares against a count taken before the change; the first files also prompt the main
    // window to show the views.
    if (m_entries[RESULT_ENTRY_FINDFILE].FileCount() > countBefore) {
        ev.push_back(PendingEvent{false, nullptr, WM_VIEW_FILES_ADDED, 0, 0});
        if (countBefore == 0)
            ev.push_back(PendingEvent{true, nullptr, WM_SHOW_RESULT_VIEWS, 0, 0});
    }
}

void ResultSet::AddScanFind(uint64_t startSector, uint64_t size, int type, const FoundFileMeta* meta, bool truncated)
{
    std::vector<PendingEvent> ev;
    {
        WriteGuard w(*this);
        // Finds are ignored until a reset has run, and while the found-file entry is missing.
        if (!m_haveBlock || m_entries.size() <= RESULT_ENTRY_FINDFILE)
            return;
        PartInfo& find = m_entries[RESULT_ENTRY_FINDFILE];
        const uint32_t before = find.FileCount();
        FoundFileInserter insert = m_inserter.load();
        (insert ? insert : DefaultInsertFound)(find, startSector, size, type, meta, truncated);
        // Queued whether or not a node was actually added; the show-views event goes out only when
        // the list was empty before.
        ev.push_back(PendingEvent{false, nullptr, WM_VIEW_FILES_ADDED, 0, 0});
        if (before == 0)
            ev.push_back(PendingEvent{true, nullptr, WM_SHOW_RESULT_VIEWS, 0, 0});
    }
    Deliver(ev);
}

// ---------------------------------------------------------------- texts

int ResultSet::EntryTextLocked(uint32_t entry, WString& out) const
{
    out.clear();
    if (!ValidEntryLocked(entry))
        return 0;
    if (entry & RESULT_VIEW_FLAG) {
        // The key index equals the view index.
        static const char16_t* const kKeys[3] = {u"SortByFileType", u"SortByCreateTime", u"SortByFixTime"};
        const uint32_t v = entry & 0xFFFF;
        // For example, view 1 with 12 files reads "01  ", then the SortByCreateTime text, then "
        // (12 ", the Files text and ")".
        out = Fmt("%02u  ", v) + Lang(kKeys[v]) + Fmt("     (%u ", m_views[v].FileCount()) + Lang(u"Files") + u")";
    } else if (entry >= RESULT_ENTRY_FINDFILE) {
        const PartInfo& rec = m_entries[entry];
        // Numbering starts at the found-file entry: entry 3 shows "00" and entry 5 shows "02".
        out = Fmt("%02u ", entry - 3);
        if (rec.isVolume) {
            // The drive letter of the Windows form becomes the mount point.
            if (!rec.mountPoint.empty())
                out += rec.label + u" (" + rec.mountPoint + u") ";
        } else {
            out += rec.label + u" ";
        }
        if (rec.GetPickKind() == PICK_DELETED)
            out += Lang(u"DelFile");
        else if (rec.GetPickKind() == PICK_NORMAL)
            out += Lang(u"NormalFile");
        // The file-system name is added only when there is no label.
        if (rec.label.empty()) {
            switch (rec.fileSystem) {
            case FS_EXFAT: out += u" EXFAT"; break;
            case FS_FAT16: out += u" FAT16"; break;
            case FS_FAT32: out += u" FAT32"; break;
            case FS_NTFS: out += u" NTFS"; break;
            case FS_FAT32_REBUILT: out += u" Fat32"; break;
            case FS_EXFAT_REBUILT: out += u" Exfat"; break;
            default: break;
            }
        }
        out += Fmt("  (%u ", rec.FileCount()) + Lang(u"Files") + u")";
    }
    // Removes outer blanks such as the trailing spaces after the number.
    TrimBlanks(out);
    return 1;
}

int ResultSet::GetEntryText(uint32_t entry, WString& out) const
{
    ReadGuard g(*this);
    return EntryTextLocked(entry, out);
}

// ---------------------------------------------------------------- node operations

int ResultSet::OpenFolder(uint32_t entry, uint32_t id)
{
    bool send;
    {
        ReadGuard g(*this);
        FileNode* n = NodeLocked(entry, id);
        if (!n || !n->IsDir())
            return 0;
        // The check happens under the guard, but the event goes out after it is released.
        send = ValidEntryLocked(entry);
    }
    if (send)
        NotifyViews(nullptr, WM_VIEW_OPEN_FOLDER, entry, id);
    return 1;
}

int ResultSet::RenameNode(uint32_t entry, uint32_t id, WStringView name, const ResultView* sender)
{
    // Empty names are rejected before any lock is taken.
    if (name.empty())
        return 0;
    bool send;
    {
        WriteGuard w(*this);
        FileNode* n = NodeLocked(entry, id);
        if (!n)
            return 0;
        n->SetName(name);
        send = ValidEntryLocked(entry);
    }
    if (send)
        NotifyViews(sender, WM_VIEW_NODE_RENAMED, entry, id);
    return 1;
}

int ResultSet::CountRebuiltVideos(uint32_t& count, uint32_t typeFolder) const
{
    count = 0;
    ReadGuard g(*this);
    std::vector<uint32_t> ids;
    // GetChildren runs under this already-held ReadGuard, which the per-thread depth count allows.
    if (!GetChildren(RESULT_ENTRY_FINDFILE, typeFolder, ids, 0))
        return 0;
    for (uint32_t id : ids) {
        const FileNode* n = TreeNode(RESULT_ENTRY_FINDFILE, id);
        // Only children flagged NODE_OWN_RUNS are counted.
        if (n && (n->flags & NODE_OWN_RUNS))
            ++count;
    }
    return 1;
}

// ---------------------------------------------------------------- views

void ResultSet::RegisterView(ResultView* view)
{
    std::lock_guard<std::recursive_mutex> g(m_viewsLock);
    // Null is ignored, and duplicates are not checked, so a view registered twice gets each event
    // twice.
    if (view)
        m_viewList.push_back(view);
}

void ResultSet::UnregisterView(ResultView* view)
{
    std::lock_guard<std::recursive_mutex> g(m_viewsLock);
    // Slots are set to null rather than erased, so a NotifyViews loop on this thread, running a
    // handler that unregisters, keeps valid indices. Every slot holding the view is cleared.
    for (ResultView*& v : m_viewList)
        if (v == view)
            v = nullptr;
    if (m_mainWindow == view)
        m_mainWindow = nullptr;
}

void ResultSet::SetMainWindow(ResultView* window)
{
    std::lock_guard<std::recursive_mutex> g(m_viewsLock);
    m_mainWindow = window;
}

void ResultSet::NotifyViews(const ResultView* sender, uint32_t event, uint32_t wParam, uint32_t lParam)
{
    // The mutex is recursive, so a handler may register or unregister views on the same thread.
    std::lock_guard<std::recursive_mutex> g(m_viewsLock);
    // By index: a handler may register another view meanwhile.
    for (size_t i = 0; i < m_viewList.size(); ++i) {
        ResultView* v = m_viewList[i];
        if (v && v != sender && v->IsViewAlive())
            v->OnResultEvent(event, wParam, lParam);
    }
}

void ResultSet::PostToViews(uint32_t wParam, uint32_t lParam)
{
    std::lock_guard<std::recursive_mutex> g(m_viewsLock);
    for (size_t i = 0; i < m_viewList.size(); ++i) {
        ResultView* v = m_viewList[i];
        if (v && v->IsViewAlive())
            v->PostResultEvent(WM_VIEW_THUMB_READY, wParam, lParam);
    }
}

void ResultSet::Deliver(const std::vector<PendingEvent>& events)
{
    for (const PendingEvent& e : events) {
        // Events marked toMain go only to the main window, and only while it is alive.
        if (e.toMain) {
            std::lock_guard<std::recursive_mutex> g(m_viewsLock);
            if (m_mainWindow && m_mainWindow->IsViewAlive())
                m_mainWindow->OnResultEvent(e.event, e.wParam, e.lParam);
        } else {
            NotifyViews(e.sender, e.event, e.wParam, e.lParam);
        }
    }
}

// ---------------------------------------------------------------- classified views

uint32_t DayIdOfDate(uint32_t p)
{
    // Zero means no date.
    if (p == 0)
        return 0;
    // A packed date with year field 0, month 1 and day 1 gives 0+31+1+2728 = 2760, the id built
    // for 1 January 1980.
    return 372u * (p >> 26) + 31u * ((p >> 22) & 15u) + ((p >> 17) & 31u) + 2728u;
}

namespace {

void SortLinkChildren(NodeTable& view, uint32_t linkId)
{
    ViewLink* link = view.GetViewLink(linkId);
    if (!link)
        return;
    uint32_t* list = link->children;
    const uint32_t count = link->childCount;
    // Child ids are sorted ascending in place.
    if (list && count > 1)
        std::sort(list, list + count);
}

// 1 when the type folder link exists (made when missing).
int EnsureViewTypeFolder(NodeTable& view, uint32_t typeId)
{
    // Type ids at or above FILE_TYPE_UNKNOWN never get a folder.
    if (typeId >= FILE_TYPE_UNKNOWN)
        return 0;
    if (view.GetViewLink(typeId))
        return 1;
    if (typeId >= g_FileTypes.size())
        return 0;
    const FileFormatInfo& info = g_FileTypes[typeId];
    if (info.typeId != static_cast<int32_t>(typeId) || info.category < CATEGORY_DOCUMENT ||
        info.category > CATEGORY_OTHER)
        return 0; // no catalogue record: no folder, and no orphan link
    const uint32_t cat = static_cast<uint32_t>(info.category);
    // The category link is made only when missing, pointing at the folder with the same id in the
    // type tree.
    if (!view.GetViewLink(cat)) {
        ViewLink l{};
        l.id = cat;
        l.parentId = NODE_ID_ROOT;
        l.entry = RESULT_ENTRY_TYPE_TREE;
        l.nodeId = cat;
        view.InsertViewLink(l);
    }
    ViewLink l{};
    l.id = typeId;
    l.parentId = cat;
    l.entry = RESULT_ENTRY_TYPE_TREE;
    l.nodeId = typeId;
    view.InsertViewLink(l);
    // Success is judged by looking the link up after the insert.
    return view.GetViewLink(typeId) ? 1 : 0;
}

void InsertDateLink(NodeTable& view, uint32_t id, uint32_t parent, uint32_t viewIndex)
{
    ViewLink l{};
    l.id = id;
    l.parentId = parent;
    l.entry = viewIndex;
    // Points at the node with the same id in the view's own date tree, entry 1 or 2.
    l.nodeId = id;
    view.InsertViewLink(l);
}

// 1 when the day link exists (made with its month and year when missing).
// Only real day ids: anything above lies in the range of file-link ids, and
// a link there would hang a file under another file.
int EnsureViewDateFolder(NodeTable& view, uint32_t viewIndex, uint32_t dayId)
{
    if (dayId < kFirstDayId || dayId > kLastDayId)
        return 0;
    if (view.GetViewLink(dayId))
        return 1;
    // Example: an offset of 400 from kFirstDayId gives yearOff 1 and month (400/31)%12 = 0, so
    // month id 2052 and year id 1981, matching the ids built for January 1981.
    const uint32_t yearOff = (dayId - kFirstDayId) / 372;
    const uint32_t monthId = ((dayId - kFirstDayId) / 31) % 12 + 12 * yearOff + 2040;
    if (!view.GetViewLink(monthId)) {
        const uint32_t yearId = yearOff + 1980;
        if (!view.GetViewLink(yearId)) {
            InsertDateLink(view, yearId, NODE_ID_ROOT, viewIndex);
            // Sorting after each insert keeps folders in id order, which is date order.
            SortLinkChildren(view, NODE_ID_ROOT);
        }
        InsertDateLink(view, monthId, yearId, viewIndex);
        SortLinkChildren(view, yearId);
    }
    InsertDateLink(view, dayId, monthId, viewIndex);
    SortLinkChildren(view, monthId);
    return view.GetViewLink(dayId) ? 1 : 0;
}

// 1 when the link was made and its folder lists it.
int InsertFileLink(NodeTable& view, uint32_t parent, uint32_t entry, uint32_t nodeId)
{
    ViewLink l{};
    l.id = 0; // next free id
    l.parentId = parent;
    l.entry = entry;
    l.nodeId = nodeId;
    const uint32_t id = view.InsertViewLink(l);
    const ViewLink* folder = id ? view.GetViewLink(parent) : nullptr;
    // The insert counts as a success only when the new id is the last child of its folder.
    return folder && folder->childCount != 0 && folder->children && folder->children[folder->childCount - 1] == id;
}

// A file just linked under a view folder counts in that folder and each one
// above it, as a recount of the whole view would count it (which stops at
// a folder it cannot see): adding a volume then costs its own files, not
// every file of the view again.
void AddFileToViewTotals(const std::vector<PartInfo>& entries, NodeTable& view, uint32_t folder, uint64_t size)
{
    // Holds at most 8 folder nodes; a deeper chain counts nothing.
    FileNode* chain[8];
    int length = 0;
    FileNode* rootNode = nullptr;
    bool atRoot = false;
    kv::WorkTally steps(kv::Work::ViewCountSteps);
    for (uint32_t id = folder; length < 8;) {
        steps.Add();
        const ViewLink* l = view.GetViewLink(id);
        // A broken link anywhere up the chain means nothing is counted.
        if (!l || l->entry >= entries.size())
            return;
        if (id == NODE_ID_ROOT) {
            rootNode = entries[l->entry].GetNode(NODE_ID_ROOT, 0);
            atRoot = true;
            break;
        }
        FileNode* named = entries[l->entry].GetNode(l->nodeId, 0);
        if (!named)
            return;
        // Only folder nodes of entries up to RESULT_ENTRY_FIX_TREE gain totals; the sizes of found
        // files stay untouched.
        if (named->IsDir() && l->entry <= RESULT_ENTRY_FIX_TREE)
            chain[length++] = named;
        id = l->parentId;
    }
    // Eight steps without reaching the root count nothing, like the depth limit of the recount.
    if (!atRoot)
        return;
    for (int i = 0; i < length; ++i) {
        chain[i]->filesBelow += 1;
        chain[i]->size += size;
    }
    if (rootNode) {
        rootNode->filesBelow += 1;
        rootNode->size += size;
    }
    ++view.fileCount;
}

} // namespace

void ResultSet::ClassifyLocked(RunState* runState, const PartInfo& tree, uint32_t entry)
{
    const NodeTable* t = tree.TreeIfAny();
    // Trees with fewer than 5 nodes are skipped.
    if (!t || t->nodeCount < 5)
        return;
    NodeTable* views[3];
    for (int v = 0; v < 3; ++v) {
        views[v] = m_views[v].tree.get();
        if (!views[v] || views[v]->nodeCount <= NODE_ID_ROOT)
            return; // views not made (classification was off at the reset)
    }
    ProgressInfo progress{};
    progress.phase = PHASE_SORT;
    progress.counts.total = t->nodeCount;
    // Starts at NODE_ID_LOST. A stop request ends the loop early, and files already linked stay
    // linked and counted.
    for (uint32_t id = NODE_ID_LOST; id < t->nodeCount && !kv::IsStopRequested(runState); ++id) {
        // Progress is posted every 1879 ids.
        if (id % 1879 == 0) {
            progress.counts.done = id;
            PostProgress(progress);
        }
        const FileNode* n = t->GetNode(id, 0);
        if (!n || n->IsDir())
            continue;
        const uint32_t type = n->type;
        const uint64_t size = n->size;
        if (type >= FILE_TYPE_FIRST && type <= FILE_TYPE_LAST) {
            const uint32_t folder = uint32_t(TypeFolderOf(int(type)));
            if (EnsureViewTypeFolder(*views[0], folder) && InsertFileLink(*views[0], folder, entry, id))
                AddFileToViewTotals(m_entries, *views[0], folder, size);
        }
        // Creation time goes to view 1 and modification time to view 2; a zero time is skipped.
        const uint32_t times[2] = {n->createTime, n->modifyTime};
        for (int k = 0; k < 2; ++k) {
            if (times[k] == 0)
                continue;
            const uint32_t day = DayIdOfDate(times[k]);
            if (EnsureViewDateFolder(*views[k + 1], static_cast<uint32_t>(k + 1), day) &&
                InsertFileLink(*views[k + 1], day, entry, id))
                AddFileToViewTotals(m_entries, *views[k + 1], day, size);
        }
    }
}

void ResultSet::ClassifyPartResult(RunState* runState, const PartInfo& tree, uint32_t entry)
{
    WriteGuard w(*this);
    ClassifyLocked(runState, tree, entry);
}

int ResultSet::CountViewFolderLocked(RunState* runState, uint32_t view, uint32_t linkId, uint32_t& count,
                                     uint64_t& size, int depth)
{
    // Each call counts one work step.
    kv::AddWork(kv::Work::ViewCountSteps, 1);
    count = 0;
    size = 0;
    const NodeTable* t = m_views[view].TreeIfAny();
    ViewLink* link = t ? t->GetViewLink(linkId) : nullptr;
    // Recursion stops below depth 8, so a cyclic link list cannot run forever.
    if (!link || link->entry >= m_entries.size() || depth > 8)
        return 0;
    FileNode* named = m_entries[link->entry].GetNode(link->nodeId, 0);
    if (!named)
        return 0;
    const uint32_t childCount = link->childCount;
    const uint32_t* children = link->children;
    if (childCount == 0 || !children)
        return named->IsDir() ? 0 : (count = 1, size = named->size, 1);
    bool any = false;
    for (uint32_t i = 0; i < childCount && !kv::IsStopRequested(runState); ++i) {
        const uint32_t child = children[i];
        // Links to the root or to this folder itself are skipped, so they cannot recurse back.
        if (child == NODE_ID_ROOT || child == linkId)
            continue;
        uint32_t c = 0;
        uint64_t s = 0;
        if (CountViewFolderLocked(runState, view, child, c, s, depth + 1)) {
            any = true;
            count += c;
            size += s;
        }
    }
    // A folder with nothing counted returns 0 and keeps its old totals.
    if (!any)
        return 0;
    // The totals belong to the view's own folder nodes (entries 0-2); never
    // to a found file, whose size is what copy-out writes.
    if (named->IsDir() && link->entry <= RESULT_ENTRY_FIX_TREE) {
        named->filesBelow = static_cast<int32_t>(count);
        named->size = size;
    }
    return 1;
}

int ResultSet::CountViewFolder(RunState* runState, uint32_t entry, uint32_t linkId, uint32_t& count,
                               uint64_t& size)
{
    WriteGuard w(*this);
    // Only view handles are accepted; anything else reports zero.
    if (!(entry & RESULT_VIEW_FLAG) || (entry & 0xFFFF) > 2) {
        count = 0;
        size = 0;
        return 0;
    }
    return CountViewFolderLocked(runState, entry & 0xFFFF, linkId, count, size, 0);
}

void ResultSet::RecountViewsLocked(RunState* runState)
{
    for (uint32_t v = 0; v < 3 && !kv::IsStopRequested(runState); ++v) {
        NodeTable* t = m_views[v].tree.get();
        if (!t || t->nodeCount <= NODE_ID_ROOT)
            continue;
        ViewLink* root = t->GetViewLink(NODE_ID_ROOT);
        if (!root || root->entry >= m_entries.size())
            continue;
        FileNode* rootNode = m_entries[root->entry].GetNode(NODE_ID_ROOT, 0);
        uint32_t total = 0;
        uint64_t bytes = 0;
        bool any = false;
        const uint32_t childCount = root->childCount;
        const uint32_t* children = root->children;
        for (uint32_t i = 0; children && i < childCount && !kv::IsStopRequested(runState); ++i) {
            if (children[i] == NODE_ID_ROOT)
                continue;
            uint32_t c = 0;
            uint64_t s = 0;
            // Children start at depth 1, as the root is depth 0.
            if (CountViewFolderLocked(runState, v, children[i], c, s, 1)) {
                any = true;
                total += c;
                bytes += s;
            }
        }
        if (any && rootNode) {
            rootNode->filesBelow = static_cast<int32_t>(total);
            rootNode->size = bytes;
        }
        // An empty view shows no files.
        t->fileCount = any ? total : 0;
    }
}

void ResultSet::RecountViews(RunState* runState)
{
    WriteGuard w(*this);
    RecountViewsLocked(runState);
}
