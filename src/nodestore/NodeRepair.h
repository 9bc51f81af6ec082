// Repairs of a found-file tree that the parsers and rebuilds make after (or
// while) they insert nodes: folders copied under other names, folders found
// twice merged, a directory's entries renumbered so that its live folders
// come first. Everything here works on the node store's rules (a node
// "resolves" when GetNode(id, 0) returns it; a folder is kind 2 or 3).
//
// Trees come from damaged volumes: every walk is iterative, visits each id at
// most once and treats a parent chain that loops as broken.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "nodestore/NodeTable.h"

// The first child folder of folderId (in list order) named exactly name;
// null when there is none or folderId does not resolve.
FileNode* FindChildFolder(NodeTable& tree, uint32_t folderId, WStringView name);

// Finds children by name in folders that only grow while it is in use (the
// recycle-bin restoration puts thousands of files into one folder, looking
// each name up first): a folder's list is read once, and entries appended
// later are taken in the next time that folder is asked about. A folder
// whose list shrank, or whose remembered child is gone, is read anew.
class ChildNameIndex {
public:
    explicit ChildNameIndex(NodeTable& tree) : m_tree(tree) {}
    // The first child of folderId in list order named exactly name (only
    // folders with foldersOnly); 0 when none or folderId does not resolve.
    uint32_t Find(uint32_t folderId, WStringView name, bool foldersOnly);

private:
    struct Firsts {
        uint32_t any = 0, folder = 0;
    };
    struct Folder {
        uint32_t seen = 0; // list entries taken in
        std::unordered_map<WString, Firsts> byName;
    };
    bool TakeIn(uint32_t folderId, Folder& f);

    NodeTable& m_tree;
    std::unordered_map<uint32_t, Folder> m_folders;
};

// Walks the folder components of a path (every component but the last, the
// file name) down from folder, going into a child folder of the same name or
// making a deleted folder of it. folder receives the last folder. 0 when the
// list is empty or a folder could not be made (folder then is where the walk
// stopped).
// With an index, the lookups go through it.
int EnsureFolderPath(NodeTable& tree, const std::vector<WString>& components, uint32_t& folder,
                     ChildNameIndex* index = nullptr);

// Copies node (with its whole subtree when it is a folder) under parentId as
// deleted entries sharing the source's data, named name (its own name when
// name is empty). When name is not empty and parentId has a child folder of
// that name, a folder's children are copied into that folder instead and a
// file is not copied. 0 when node does not resolve or nothing could be
// inserted. With an index, the lookup of name goes through it.
int CopyNodeInto(NodeTable& tree, uint32_t parentId, uint32_t nodeId, WStringView name,
                 ChildNameIndex* index = nullptr);

// The ancestor of node directly under the root (the root itself gives 5).
// 0 when the chain breaks or loops.
int FindTopFolder(const NodeTable& tree, uint32_t nodeId, uint32_t& out);

// Hands the child list of one folder to an empty other one (which becomes a
// deleted folder when it was live), with its file count and size.
void MoveChildren(NodeTable& tree, FileNode* from, FileNode* to);

// Folders found twice. A '$' folder below the top level (a recycled folder)
// copies its children into the newest empty folder with its data start
// outside the recycle bin; then MergeDirsBySameStart.
void MergeSameStartDirs(NodeTable& tree);
// Of two folders with one data start, the older one's children move to the
// newer one when that one is empty (and the other way round).
void MergeDirsBySameStart(NodeTable& tree);

// Renumbers ids [firstId, endId) so that the live folders come first, each
// group in its old order. Parent ids and child lists are not rewritten: call
// it before anything refers to these ids.
void MoveDirsFirst(NodeTable& tree, uint32_t firstId, uint32_t endId);
