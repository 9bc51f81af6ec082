// The file filter: a name key, a size range and creation and modification
// date ranges. The filter dialog edits a copy of g_FileFilter; on OK the copy
// is stored back (SetFileFilter), applied to the result set
// (ResultSet::ApplyFilterToAll) and the views show only passing nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Utf.h"
#include "nodestore/NodeTable.h"

struct FileFilter {
    WString NameKey;
    uint32_t SizeMinKb = 0;
    uint32_t SizeMaxKb = 0x8000000; // 128 GiB
    uint32_t CreateMin = 0;         // PackedDateTime
    uint32_t CreateMax = 0;
    uint32_t FixMin = 0;
    uint32_t FixMax = 0;
    uint32_t AccessMin = 0; // edited by the dialog; found files carry no access time
    uint32_t AccessMax = 0;
};

// Set on the interface thread; the result set applies it under its lock.
extern FileFilter g_FileFilter;
extern std::vector<WString> g_FilterIncludePatterns;

// Defaults: no name key, 0 .. 128 GiB, every date range from 1980-01-01
// 00:00:00 to today 23:59:59 (local time).
void InitFileFilter();
void CopyFileFilterTo(FileFilter* dst);
void SetFileFilter(const FileFilter* src);
void BuildFilterPatterns();
// Tokens separated by U+0020 only; runs of blanks give no empty token.
void SplitAtBlanks(WStringView text, std::vector<WString>& out);
// 1 when the name contains every token (ASCII letters without case).
int MatchFilterName(WStringView name);
// Sets or clears NODE_FILTER_PASS of a file; folders only lose the mark.
void ApplyFileFilter(FileNode* node);
// Marks the folders on the way to passing files; the result of the node.
int MarkFilterFolders(NodeTable& tree, uint32_t id);
