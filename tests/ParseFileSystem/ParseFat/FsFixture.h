// Helpers of the FAT and exFAT parser tests: volume records over image
// files, our listing as paths, The Sleuth Kit's listing and content as the
// oracle, and reading a file through its runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ParseFileSystem/BootSector.h"
#include "results/FileRun.h"
#include "config/CfgTable.h"
#include "device/PartInfo.h"
#include "support/TestSupport.h"

namespace fstest {

// Helpers for the FAT and exFAT parser tests, built around test images. VolumeRecord turns an
// image into a PartInfo the parser can take. OurListing and TskListing give the parser's nodes and
// fls's entries as sorted Listed values, so the two compare element by element. Icat and
// ReadThroughRuns supply the bytes to compare a file's content against. EnableParsing sets the
// config flag that turns file-system parsing on through the global config table.
inline void EnableParsing()
{
    g_SoftCfgLoaded = 1;
    g_SoftCfgTable.Set(u"Default-ParseFileSys:", u"1");
}

// A record of the whole image as one volume.
inline PartInfo VolumeRecord(const std::string& image)
{
    PartInfo part;
    part.devicePath = kv::W(image);
    part.kind = PART_KIND_VOLUME;
    // The image is read whole and cut to one sector; resize also zero-pads an image shorter than
    // 512 bytes, so the copy into bootSector always has 512 bytes to read.
    const std::vector<uint8_t> head = [&] {
        std::vector<uint8_t> all = kvtest::ReadAll(image);
        all.resize(512);
        return all;
    }();
    std::copy(head.begin(), head.end(), part.bootSector);
    // A trailing partial sector is dropped: a 1000-byte image gives 1 sector.
    part.sectorCount = std::filesystem::file_size(image) / 512;
    part.fileSystem = BootSectorFileSys(head);
    return part;
}

struct Listed {
    std::string path;
    bool dir = false;
    bool deleted = false;
    // Orders by path, then dir, then deleted, so two sorted listings line up for ==.
    bool operator<(const Listed& o) const
    {
        return std::tie(path, dir, deleted) < std::tie(o.path, o.dir, o.deleted);
    }
    bool operator==(const Listed& o) const { return path == o.path && dir == o.dir && deleted == o.deleted; }
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    // A deleted file prints as "f * a/b", a live folder as "d   a".
    return os << (l.dir ? "d " : "f ") << (l.deleted ? "* " : "  ") << l.path;
}

// Path of a node from the root; deleted short names start with '!', which
// TSK shows as '_'. Empty when the chain does not reach the root.
inline std::string NodePath(const PartInfo& part, uint32_t id)
{
    std::vector<std::string> parts;
    // The 10000-step cap ends the walk even when a parent chain loops.
    for (uint32_t steps = 0; id != NODE_ID_ROOT && steps < 10000; ++steps) {
        const FileNode* n = part.GetNode(id);
        if (!n)
            return {};
        std::string name = kv::U8(n->Name());
        if (!n->IsLive() && !name.empty() && name[0] == '!')
            name[0] = '_';
        parts.push_back(name);
        id = n->parentId;
    }
    std::string out;
    // Parts are gathered leaf first and joined in reverse: "f" under "d" under the root gives
    // "d/f".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        out += (out.empty() ? "" : "/") + *it;
    return out;
}

inline std::vector<Listed> OurListing(const PartInfo& part)
{
    std::vector<Listed> out;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (!n)
            continue;
        // A node whose chain breaks is still listed, with an empty path.
        out.push_back({NodePath(part, id), n->IsDir(), !n->IsLive()});
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct TskEntry {
    Listed item;
    std::string inode;
};

inline std::vector<TskEntry> TskListing(const std::string& image)
{
    std::vector<TskEntry> out;
    // Volume label lines and paths starting with '$' (TSK's special entries) are left out, as the
    // parser's listing has no such nodes.
    for (const kvtest::FlsEntry& f : kvtest::FlsListing(image))
        if (f.path.find("(Volume Label Entry)") == std::string::npos && f.path.rfind("$", 0) != 0)
            out.push_back({{f.path, f.dir, f.deleted}, f.address});
    return out;
}

inline std::vector<Listed> Items(const std::vector<TskEntry>& entries)
{
    std::vector<Listed> out;
    for (const auto& e : entries)
        out.push_back(e.item);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string Icat(const std::string& image, const std::string& inode)
{
    // stderr is discarded, so a failing icat yields only what it wrote to stdout, possibly
    // nothing.
    return kvtest::Run("icat " + kvtest::Quote(image) + " " + inode + " 2>/dev/null").output;
}

// The file's bytes through its runs, cut at its size.
inline std::string ReadThroughRuns(const std::vector<uint8_t>& image, const std::vector<FileRun>& runs, uint64_t size)
{
    std::string out;
    for (const FileRun& r : runs) {
        const uint64_t from = r.startSector * 512, bytes = r.sectorCount * 512;
        // A run starting past the image end stops the read, and one running past the end is
        // clipped to it.
        if (from >= image.size())
            break;
        const uint64_t take = std::min<uint64_t>(bytes, image.size() - from);
        out.append(reinterpret_cast<const char*>(image.data() + from), take);
        // Reading ends once size bytes are gathered; size 1000 with one 2-sector run reads 1024
        // and keeps 1000. Runs that are too short leave the result shorter than size.
        if (out.size() >= size)
            break;
    }
    if (out.size() > size)
        out.resize(size);
    return out;
}

inline uint32_t FindByPath(const PartInfo& part, const std::string& path)
{
    // Returns the first matching id in id order, or 0 when no node has that path.
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
        if (part.GetNode(id) && NodePath(part, id) == path)
            return id;
    return 0;
}

inline void Sh(const std::string& cmd)
{
    kvtest::CmdResult r = kvtest::Run(cmd);
    // ASSERT_EQ in a void helper returns only from this helper; the calling test goes on unless it
    // checks HasFatalFailure.
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

inline void WriteFile(const std::filesystem::path& file, size_t size, uint32_t seed)
{
    // The content depends only on size and seed, so a test can rebuild the expected bytes with
    // PatternBytes(size, seed).
    kvtest::WriteAll(file, kvtest::PatternBytes(size, seed));
}

} // namespace fstest
