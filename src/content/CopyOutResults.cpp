// The copy-out engine's source over the program's result set, and the two
// entry points of the found-file page and the file lists.
#include "content/CopyOut.h"

#include "results/ResultSet.h"

namespace {

// Entries with RESULT_VIEW_FLAG set are views, whose nodes link to nodes of a tree entry.
// SumFiles, GetNode, GetChildren, WithVolume and ReadResident take a separate path for them.
bool IsView(uint32_t entry)
{
    return (entry & RESULT_VIEW_FLAG) != 0;
}

// Holds no state of its own: every override forwards to the global g_ResultSet, and view entries
// are first turned into their linked tree entry and node.
class ResultSetSource : public CopySource {
public:
    void RecalcChecks() const override
    {
        // Entries 3 to the last: every tree's folder marks from its root.
        const uint32_t count = g_ResultSet.EntryCount();
        for (uint32_t e = RESULT_ENTRY_FINDFILE; e < count; ++e) {
            uint8_t state = 0;
            // The state starts at zero for each tree, so nothing from one tree's walk carries into
            // the next.
            g_ResultSet.RecalcTreeChecks(e, NODE_ID_ROOT, state);
        }
    }
    int GetCheckedEntries(std::vector<uint32_t>& entries) const override
    {
        return g_ResultSet.GetCheckedEntries(entries);
    }
    void GetCheckedChildren(uint32_t entry, std::vector<uint32_t>& ids) const override
    {
        g_ResultSet.GetCheckedChildren(entry, ids);
    }
    void SumCheckedFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const override
    {
        // The totals come from a fresh SaveTotals on each call and are then split into the two out
        // parameters.
        SaveTotals totals;
        g_ResultSet.SumCheckedFiles(entry, id, totals);
        files = totals.files;
        bytes = totals.bytes;
    }
    void SumFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const override
    {
        // Both outputs are zeroed here, before either the view or the tree summing runs.
        files = 0;
        bytes = 0;
        if (IsView(entry))
            g_ResultSet.SumViewFiles(entry, id, files, bytes);
        else
            g_ResultSet.SumFiles(entry, id, files, bytes);
    }
    int GetEntryText(uint32_t entry, WString& out) const override { return g_ResultSet.GetEntryText(entry, out); }
    PartInfo Device() const override { return g_ResultSet.SourceDevice(); }
    bool GetNode(uint32_t entry, uint32_t id, CopyNode& out) const override
    {
        // The guard is held until the method returns, so the node and its view link are read under
        // it and copied before it is released.
        ResultSet::ReadGuard guard(g_ResultSet);
        const FileNode* n = g_ResultSet.GetNode(entry, id);
        if (!n)
            return false;
        out = CopyNode::From(*n);
        if (IsView(entry)) {
            // A link with children is a folder of the view (a type or date).
            const ViewLink* link = g_ResultSet.GetViewLink(entry, id, 0);
            // A view link with, say, three children gets NODE_DIR even when the FileNode it points
            // at has no such flag.
            if (link && link->childCount > 0)
                out.flags |= NODE_DIR;
        }
        return true;
    }
    int GetChildren(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids) const override
    {
        if (IsView(entry))
            return g_ResultSet.GetViewChildren(entry, id, ids, 0);
        return g_ResultSet.GetChildren(entry, id, ids, 0);
    }
    int GetRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out) const override
    {
        return g_ResultSet.GetFileRuns(entry, id, out);
    }
    int GetCompressedLayout(uint32_t entry, uint32_t id, kv::CompressedLayout& out) const override
    {
        return g_ResultSet.GetFileCompressedLayout(entry, id, out);
    }
    bool WithVolume(uint32_t entry, uint32_t id,
                    const std::function<void(const PartInfo&, uint32_t)>& fn) const override
    {
        ResultSet::ReadGuard guard(g_ResultSet);
        uint32_t treeEntry = entry;
        uint32_t nodeId = id;
        if (IsView(entry)) {
            const ViewLink* link = g_ResultSet.GetViewLink(entry, id, 0);
            // Only one hop is followed: a link that points into another view is refused.
            if (!link || IsView(link->entry))
                return false;
            treeEntry = link->entry;
            nodeId = link->nodeId;
        }
        PartInfo tree;
        // The resolved tree must hold the node; otherwise false is returned and fn is never
        // called.
        if (!g_ResultSet.GetEntry(treeEntry, tree) || !tree.GetNode(nodeId))
            return false;
        // fn runs while the read guard is still held.
        fn(tree, nodeId);
        return true;
    }
    int ReadResident(DevHandle& dev, uint32_t entry, uint32_t id, uint8_t* buffer, uint32_t capacity,
                     uint32_t& got) const override
    {
        got = 0;
        ResidentDataReader reader = GetResidentDataReader();
        // Without a resident-data reader, the result is 0 and got stays 0.
        if (!reader)
            return 0;
        uint32_t treeEntry = entry;
        uint32_t nodeId = id;
        if (IsView(entry)) {
            // Here the guard covers only the link lookup and is released before GetEntry and the
            // read.
            ResultSet::ReadGuard guard(g_ResultSet);
            const ViewLink* link = g_ResultSet.GetViewLink(entry, id, 0);
            if (!link || IsView(link->entry))
                return 0;
            treeEntry = link->entry;
            nodeId = link->nodeId;
        }
        PartInfo tree;
        if (!g_ResultSet.GetEntry(treeEntry, tree))
            return 0;
        return reader(dev, tree, nodeId, buffer, capacity, got);
    }
};

// One const instance is shared by ResultSetCopySource and the two recovery entry points.
const ResultSetSource g_resultSetSource;

} // namespace

const CopySource& ResultSetCopySource()
{
    return g_resultSetSource;
}

int RecoverCheckedFiles(uint32_t selectedCount, uint64_t selectedBytes)
{
    // The file counts and byte sizes of the selection are passed through unchanged to the shared
    // copy routine.
    return RecoverCheckedFilesFrom(g_resultSetSource, selectedCount, selectedBytes);
}

int RecoverCurrFile(uint32_t entry, uint32_t id)
{
    return RecoverCurrFileFrom(g_resultSetSource, entry, id);
}
