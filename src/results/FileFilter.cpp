/*
 * Keeps the one process-wide file filter and the name tokens derived from it, both guarded by a
 * single mutex, and marks result-tree nodes that pass. Each change of the filter (InitFileFilter,
 * SetFileFilter) rebuilds the tokens under the same lock, so readers see tokens that match
 * NameKey. ApplyFilter sets NODE_FILTER_PASS on each file that meets the size, name and date
 * ranges. MarkFilterFolders then gives a folder the mark when some file below it has it.
 * ResultSet::ApplyFilterToAll runs both over every tree, and FilteredPartsLocked lists the entries
 * whose root passed.
 */
#include "results/FileFilter.h"

#include <ctime>
#include <mutex>

#include "Base/DateTime.h"
#include "Base/TextUtil.h"
#include "results/ResultSet.h"

FileFilter g_FileFilter;
std::vector<WString> g_FilterIncludePatterns;

namespace {

// The dialog's thread writes the filter, the result set's writer reads it.
std::mutex g_filterLock;

// Returns 1 only when the name contains every token, and an empty token list lets every name pass.
// Example: tokens "ab" and "cd" pass "xabcd" but not "abx".
int MatchName(const std::vector<WString>& patterns, WStringView name)
{
    for (const WString& token : patterns)
        if (!ContainsNoCase(name, token))
            return 0;
    return 1;
}

void ApplyFilter(const FileFilter& f, const std::vector<WString>& patterns, FileNode* node)
{
    // A nameless node is left untouched and keeps whatever mark it had.
    if (!node || !node->name)
        return;
    // The mark is cleared first, so each early return below leaves the node failing. Folders
    // always stop here without it and get it back only from MarkFilterFolders.
    node->flags = node->flags & static_cast<uint16_t>(~NODE_FILTER_PASS);
    if (node->IsDir())
        return;
    // Compared in 64 bits: a damaged entry's size of terabytes must not wrap
    // into the range.
    const uint64_t kb = node->size >> 10;
    if (kb < f.SizeMinKb || kb > f.SizeMaxKb)
        return;
    if (!MatchName(patterns, node->Name()))
        return;
    const uint32_t ctime = node->createTime, mtime = node->modifyTime;
    // A file with no creation time skips both date tests, the modification range included, and
    // passes on size and name alone.
    if (ctime != 0) {
        if (ctime < f.CreateMin || ctime > f.CreateMax)
            return;
        if (mtime < f.FixMin || mtime > f.FixMax)
            return;
    }
    node->flags = node->flags | NODE_FILTER_PASS;
}

// Must run with g_filterLock held. Wildcards and ';' become blanks, so a key such as "*.jpg;*.png"
// yields the tokens ".jpg" and ".png", and a name must then contain both.
void BuildPatternsLocked()
{
    g_FilterIncludePatterns.clear();
    WString key = g_FileFilter.NameKey;
    for (char16_t& c : key)
        if (c == u'*' || c == u'?' || c == u';')
            c = u' ';
    TrimBlanks(key);
    if (!key.empty())
        SplitAtBlanks(key, g_FilterIncludePatterns);
}

} // namespace

void InitFileFilter()
{
    std::lock_guard<std::mutex> g(g_filterLock);
    FileFilter f;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    uint32_t year = 1980, month = 1, day = 1;
    // If localtime_r fails, the upper bound stays at the end of the default day set above. The
    // month and day guards keep a stray negative field from giving a zero or wrapped value.
    if (localtime_r(&now, &local)) {
        year = static_cast<uint32_t>(local.tm_year + 1900);
        month = local.tm_mon >= 0 ? static_cast<uint32_t>(local.tm_mon + 1) : 1;
        day = local.tm_mday > 0 ? static_cast<uint32_t>(local.tm_mday) : 1;
    }
    const uint32_t max = PackDateTime(year, month, day, 23, 59, 59);
    f.CreateMin = f.FixMin = f.AccessMin = 0x420000; // 1980-01-01 00:00:00
    f.CreateMax = f.FixMax = f.AccessMax = max;
    // The other fields keep FileFilter's defaults: an empty name key and the full size range.
    g_FileFilter = f;
    BuildPatternsLocked();
}

void CopyFileFilterTo(FileFilter* dst)
{
    if (!dst)
        return;
    std::lock_guard<std::mutex> g(g_filterLock);
    *dst = g_FileFilter;
}

void SetFileFilter(const FileFilter* src)
{
    if (!src)
        return;
    std::lock_guard<std::mutex> g(g_filterLock);
    g_FileFilter = *src;
    BuildPatternsLocked();
}

void BuildFilterPatterns()
{
    std::lock_guard<std::mutex> g(g_filterLock);
    BuildPatternsLocked();
}

// Appends to out without clearing it. Example: "a  b " gives "a" and "b", because the empty run
// between the blanks and the trailing blank add nothing.
void SplitAtBlanks(WStringView text, std::vector<WString>& out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t blank = text.find(u' ', pos);
        if (blank == WStringView::npos) {
            out.emplace_back(text.substr(pos));
            return;
        }
        if (blank > pos)
            out.emplace_back(text.substr(pos, blank - pos));
        pos = blank + 1;
    }
}

int MatchFilterName(WStringView name)
{
    std::lock_guard<std::mutex> g(g_filterLock);
    return MatchName(g_FilterIncludePatterns, name);
}

void ApplyFileFilter(FileNode* node)
{
    std::lock_guard<std::mutex> g(g_filterLock);
    ApplyFilter(g_FileFilter, g_FilterIncludePatterns, node);
}

// Walks depth-first without recursion, with one frame per open folder. A frame's any flag records
// whether a passing file was found below it, directly or through a subfolder. For a file start,
// the result is just its own mark.
int MarkFilterFolders(NodeTable& tree, uint32_t id)
{
    FileNode* start = tree.GetNode(id, 0);
    if (!start)
        return 0;
    if (!start->IsDir())
        return (start->flags & NODE_FILTER_PASS) ? 1 : 0;
    struct Frame {
        FileNode* node;
        uint32_t next;
        bool any;
    };
    // Each id is entered once, so a child list that loops back or repeats an id cannot make the
    // walk endless or open a folder twice.
    std::vector<uint8_t> seen(tree.nodeCount, 0);
    std::vector<Frame> stack{Frame{start, 0, false}};
    seen[id] = 1;
    int result = 0;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.node->children && f.next < f.node->childCount) {
            const uint32_t child = f.node->children[f.next++];
            // The root id is never taken as a child, which keeps a damaged list from re-entering
            // the tree from the top.
            if (child == NODE_ID_ROOT || child >= seen.size() || seen[child])
                continue;
            FileNode* c = tree.GetNode(child, 0);
            if (!c)
                continue;
            seen[child] = 1;
            if (c->IsDir())
                stack.push_back(Frame{c, 0, false});
            else if (c->flags & NODE_FILTER_PASS)
                f.any = true;
            continue;
        }
        // All children are done: the folder's mark is set or cleared from what was found, and the
        // verdict is passed up to the parent frame.
        FileNode* folder = f.node;
        const bool any = f.any;
        if (any)
            folder->flags = folder->flags | NODE_FILTER_PASS;
        else
            folder->flags = folder->flags & static_cast<uint16_t>(~NODE_FILTER_PASS);
        stack.pop_back();
        if (stack.empty())
            result = any ? 1 : 0;
        else if (any)
            stack.back().any = true;
    }
    return result;
}

int ResultSet::ApplyFilterToAll()
{
    // The filter and tokens are copied under g_filterLock, and that lock is released before the
    // write guard is taken, so this method never holds both locks at once.
    FileFilter f;
    std::vector<WString> patterns;
    {
        std::lock_guard<std::mutex> g(g_filterLock);
        f = g_FileFilter;
        patterns = g_FilterIncludePatterns;
    }
    WriteGuard w(*this);
    // Returns 0 with nothing applied while the set holds fewer than four entries.
    if (m_entries.size() < 4)
        return 0;
    int any = 0;
    for (uint32_t e = RESULT_ENTRY_FINDFILE; e < m_entries.size(); ++e) {
        NodeTable* tree = m_entries[e].tree.get();
        if (!tree)
            continue;
        // Id 0 is skipped and every other node is tested. Folders then take their marks bottom-up
        // from the root.
        for (uint32_t id = 1; id < tree->nodeCount; ++id)
            if (FileNode* n = tree->GetNode(id, 0))
                ApplyFilter(f, patterns, n);
        MarkFilterFolders(*tree, NODE_ID_ROOT);
        const FileNode* root = tree->GetNode(NODE_ID_ROOT, 0);
        if (root && (root->flags & NODE_FILTER_PASS))
            any = 1;
    }
    return any;
}

// Must run under a read or write guard. Entries too short to hold a root node are skipped. Returns
// 1 when at least one entry's root passed.
int ResultSet::FilteredPartsLocked(std::vector<uint32_t>& entries) const
{
    entries.clear();
    for (uint32_t e = RESULT_ENTRY_FIRST_PART; e < m_entries.size(); ++e) {
        if (m_entries[e].NodeCount() <= NODE_ID_ROOT)
            continue;
        const FileNode* root = m_entries[e].GetNode(NODE_ID_ROOT, 0);
        if (root && (root->flags & NODE_FILTER_PASS))
            entries.push_back(e);
    }
    return entries.empty() ? 0 : 1;
}

int ResultSet::GetFilteredParts(std::vector<uint32_t>& entries) const
{
    ReadGuard g(*this);
    return FilteredPartsLocked(entries);
}

int ResultSet::ShowFilterResult()
{
    std::vector<uint32_t> parts;
    {
        ReadGuard g(*this);
        if (!FilteredPartsLocked(parts))
            return 0;
    }
    // Entries are pushed in increasing order, so parts.back() is the highest-numbered passing
    // entry. The notice is sent after the read guard has been released.
    NotifyViews(nullptr, WM_VIEW_FILTER_CHANGED, parts.back(), 0);
    return 1;
}
