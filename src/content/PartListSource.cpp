// A copy-out source over a plain list of found-file trees (tools and tests;
// the program uses the result set). Entry numbers are list indexes.
#include "content/PartListSource.h"

#include <algorithm>
#include <unordered_set>

// Gives null both for an index past the list and for an entry without a tree, so every caller
// below treats either case as a missing entry.
const PartInfo* PartListSource::Entry(uint32_t entry) const
{
    return entry < entries.size() && entries[entry].tree ? &entries[entry] : nullptr;
}

int PartListSource::GetCheckedEntries(std::vector<uint32_t>& out) const
{
    out.clear();
    for (uint32_t e = 3; e < entries.size(); ++e) {
        const FileNode* root = Entry(e) ? Entry(e)->GetNode(NODE_ID_ROOT) : nullptr;
        // A tree takes part when its root is checked or partly checked; the result is 1 when at
        // least one entry qualifies and 0 otherwise.
        if (root && (root->flags & (NODE_CHECKED | NODE_PART_CHECKED)))
            out.push_back(e);
    }
    return out.empty() ? 0 : 1;
}

// Only the root's direct children are tested, and a partly checked folder counts, so the caller
// still descends into it.
void PartListSource::GetCheckedChildren(uint32_t entry, std::vector<uint32_t>& ids) const
{
    ids.clear();
    std::vector<uint32_t> all;
    GetChildren(entry, NODE_ID_ROOT, all);
    for (uint32_t id : all) {
        CopyNode n;
        if (GetNode(entry, id, n) && n.IsCheckedOrPart())
            ids.push_back(id);
    }
}

// An explicit stack replaces recursion, and `seen` stops repeated or looping nodes from being
// counted twice. Totals are added to what `files` and `bytes` already hold. With `checkedOnly`, an
// unchecked folder is dropped with everything below it. For example, a checked folder holding a
// 10-byte file and an unchecked 5-byte file adds 1 file and 10 bytes.
void PartListSource::Sum(uint32_t entry, uint32_t id, bool checkedOnly, uint32_t& files, uint64_t& bytes,
                         int) const
{
    // A damaged tree may hold loops or list a child twice: each node once.
    std::unordered_set<uint32_t> seen;
    std::vector<uint32_t> todo{id};
    while (!todo.empty()) {
        const uint32_t cur = todo.back();
        todo.pop_back();
        CopyNode n;
        // The id is marked as seen before its node is fetched, so an id that fails to load is not
        // retried either.
        if (!seen.insert(cur).second || !GetNode(entry, cur, n) || (checkedOnly && !n.IsCheckedOrPart()))
            continue;
        if (!n.IsDir()) {
            ++files;
            bytes += n.size;
            continue;
        }
        std::vector<uint32_t> kids;
        GetChildren(entry, cur, kids);
        todo.insert(todo.end(), kids.begin(), kids.end());
    }
}

void PartListSource::SumCheckedFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const
{
    // Both totals are zeroed here because `Sum` only adds to them.
    files = 0;
    bytes = 0;
    Sum(entry, id, true, files, bytes, 0);
}

void PartListSource::SumFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const
{
    files = 0;
    bytes = 0;
    Sum(entry, id, false, files, bytes, 0);
}

int PartListSource::GetEntryText(uint32_t entry, WString& out) const
{
    const PartInfo* p = Entry(entry);
    if (!p)
        return 0;
    out = p->name;
    return 1;
}

bool PartListSource::GetNode(uint32_t entry, uint32_t id, CopyNode& out) const
{
    const PartInfo* p = Entry(entry);
    const FileNode* n = p ? p->GetNode(id) : nullptr;
    if (!n)
        return false;
    out = CopyNode::From(*n);
    return true;
}

int PartListSource::GetChildren(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids) const
{
    ids.clear();
    const PartInfo* p = Entry(entry);
    const FileNode* n = p ? p->GetNode(id) : nullptr;
    if (!n)
        return 0;
    p->GetChildIds(n, ids, 0);
    // The root id is removed from every child list, so a damaged tree that names its root as a
    // child cannot lead a walk back to the top.
    ids.erase(std::remove(ids.begin(), ids.end(), uint32_t(NODE_ID_ROOT)), ids.end());
    return 1;
}

int PartListSource::GetRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out) const
{
    const PartInfo* p = Entry(entry);
    return p ? GetNodeRuns(*p, id, out) : 0;
}

int PartListSource::GetCompressedLayout(uint32_t entry, uint32_t id, kv::CompressedLayout& out) const
{
    const PartInfo* p = Entry(entry);
    return p ? kv::GetNodeCompressedLayout(*p, id, out) : 0;
}

int PartListSource::ReadResident(DevHandle& dev, uint32_t entry, uint32_t id, uint8_t* buffer, uint32_t capacity,
                             uint32_t& got) const
{
    // `got` is cleared first, so it reads 0 whenever 0 is returned: an unknown entry or no
    // installed reader.
    got = 0;
    const PartInfo* p = Entry(entry);
    ResidentDataReader reader = GetResidentDataReader();
    return p && reader ? reader(dev, *p, id, buffer, capacity, got) : 0;
}


bool PartListSource::WithVolume(uint32_t entry, uint32_t id,
                                const std::function<void(const PartInfo&, uint32_t)>& fn) const
{
    const PartInfo* p = Entry(entry);
    // `fn` runs only when both the entry and the node exist; the return value tells whether it
    // ran.
    if (!p || !p->GetNode(id))
        return false;
    fn(*p, id);
    return true;
}
