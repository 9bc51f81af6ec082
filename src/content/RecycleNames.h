// Original names of files deleted to a Windows recycle bin. The top-level
// folder "$RECYCLE.BIN" holds, per user, pairs of a data entry "$R<id><ext>"
// and an info entry "$I<id><ext>" whose text records the file's former full
// path. After a parse, the folder is renamed to the language text RecycleBin
// and each data entry is copied back under its former name twice: into a copy
// of its former folders below the recycle-bin folder, and into its former
// place below the root. Copies are deleted entries sharing the data entry's
// runs; the "$R"/"$I" entries stay where they are.
//
// The info text comes from the scanned device: it is bounded, and its path
// components stay names (no "..", "." or empty component becomes a folder;
// '/' and '\' both separate), so a restored file is always a node of the tree
// like any other name the copy-out layer keeps inside the output folder.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "device/PartInfo.h"

// Largest info entry read (version 1 is 544 bytes, version 2 a little more
// than its path).
constexpr uint64_t kMaxRecycleInfoBytes = 10240;
constexpr size_t kMaxRecycleNameChars = 260;

// The former name and path of an info entry's bytes. The header is not
// interpreted (both versions hold the path as UTF-16 after it): the path is
// the text from the last ":\" to its terminating zero (never including the
// last character), without the drive and colon; the name is its last
// component, 1 to 260 characters. False when no such text is there.
bool ParseRecycleInfo(std::span<const uint8_t> bytes, WString& name, WString& path);

// Reads info entry infoId of the tree through dev (resident NTFS data or the
// entry's runs) and parses it.
bool ReadRecycleInfoPath(DevHandle& dev, const PartInfo& part, uint32_t infoId, WString& name, WString& path);

// {data entry id, former path} pairs of a folder's children; infoIds gets
// the info entries that were paired. Nothing when the device cannot be opened.
using RecyclePair = std::pair<uint32_t, WString>;
void PairRecycleEntries(const PartInfo& part, const std::vector<uint32_t>& children, std::vector<uint32_t>& infoIds,
                        std::vector<RecyclePair>& pairs);
// Copies each pair's data entry below targetFolder and below the root.
void RestoreRecycleEntries(const PartInfo& part, uint32_t targetFolder, const std::vector<RecyclePair>& pairs);
void RestoreRecycleFolder(const PartInfo& part, uint32_t targetFolder, uint32_t folderId);

// The whole restoration of one parsed tree (exFAT, FAT32, NTFS and their
// rebuilds; FAT16 trees stay as they are).
void FixRecycleBin(const PartInfo& part);
// The node store's hook (SetRecycleBinFixHook): the restoration of the tree
// whose owning record is reworking it (TreeOwnerOf); nothing otherwise.
void FixRecycleBinOfTree(NodeTable& tree);
