// Found files whose runs hold their bytes compressed (NTFS compressed
// attributes). The clusters of such a file are cut into compression units of
// a fixed number of clusters: a unit whose clusters are all allocated holds
// its bytes as they are, a unit with fewer holds them compressed (the rest of
// the unit is a hole), and a unit without any reads as zeros.
//
// Every reader of a found file's content (copy-out, preview and thumbnails,
// open-with, the recycle-bin names, the NTFS parser's own streams) goes
// through CompressedReader: each unit is read once, in one read with the
// units that lie next to it on the device, and expanded once. The file
// system that lists such files registers its layout reader here, as it
// registers its runs reader (FileRun.h); GetNodeRuns gives no runs for these
// files, so nothing hands their raw clusters on as their content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Base/RunState.h"
#include "Base/SectorRange.h"
#include "device/FileRun.h"

namespace kv {

// Expands the packed bytes of one unit (its allocated clusters) into out, the
// unit's size: what the data do not fill is zero. Null when they expand, else
// why not (the bytes that did expand stay in out); expanded: the bytes the
// data gave, up to the end of the last piece that expanded.
using UnitExpander = const char* (*)(std::span<const uint8_t> packed, std::span<uint8_t> out, size_t& expanded);

struct CompressedLayout {
    std::vector<FileRun> runs; // in file order; holes start past kZeroReadFirstSector
    uint32_t clusterSectors = 0;
    uint32_t unitClusters = 0;
    UnitExpander expand = nullptr;
};

// The layout reader of a file system: 0 when the node's runs cannot be read.
using CompressedLayoutReader = int (*)(const PartInfo& part, const FileNode& node, CompressedLayout& out);
void RegisterCompressedLayoutReader(int fileSys, CompressedLayoutReader reader);
CompressedLayoutReader GetCompressedLayoutReader(int fileSys);
// The layout of a compressed node of the tree (NODE_NTFS_COMPRESSED); 0 when
// the node does not resolve, is not compressed or its runs cannot be read.
int GetNodeCompressedLayout(const PartInfo& part, uint32_t id, CompressedLayout& out);

// Where a compressed file's sectors come from; each reader of content brings
// its own read policy (prompts, retries, counting what failed).
class UnitSectorReader {
public:
    virtual ~UnitSectorReader() = default;
    // count sectors from first into out; false when some could not be read:
    // they are listed in unread (ascending) and read as zeros.
    virtual bool Read(uint64_t first, uint32_t count, uint8_t* out, std::vector<SectorRange>& unread) = 0;
    // The last sector there is: clusters past it are not located.
    virtual uint64_t LastSector() const = 0;
};

enum class UnitStatus : uint8_t {
    Ok,         // stored raw or expanded
    Hole,       // no clusters: zeros
    Unreadable, // some of its sectors could not be read (zeros in their place)
    Damaged,    // its data do not expand, or end before the unit (the file) does;
                // what did expand is kept, the rest is zero
    Unlocated,  // clusters that cannot be placed: a cut or damaged run list
    PastRuns,   // the runs end before this unit: nothing more is located
};

class CompressedReader {
public:
    // The largest stretch of neighbouring units read at once.
    static constexpr uint32_t kWindowSectors = 2048;

    // False when the layout cannot hold compressed data (no expander, a unit
    // that is not whole 4 KiB pieces, runs that are not whole clusters).
    // Buffers are kept from file to file.
    bool Open(const CompressedLayout& layout, uint64_t fileSize);
    uint32_t UnitBytes() const { return m_unitBytes; }
    uint64_t UnitCount() const { return m_units; }

    // Unit u into out (UnitBytes() bytes; the caller cuts the last unit at the
    // file's size). Units up to lastWanted may be read with it, when they lie
    // next to it.
    UnitStatus ReadUnit(uint64_t u, UnitSectorReader& src, std::span<uint8_t> out, uint64_t lastWanted = UINT64_MAX);
    // Of the last unit: why it is not Ok (null when it is), the bytes of it
    // that are the file's (all it must hold when Ok, what expanded when
    // Damaged, else 0), the sectors of its own that could not be read, and
    // the sectors it holds.
    const char* Why() const { return m_why; }
    uint32_t GoodBytes() const { return m_unitGood; }
    uint32_t UnreadSectors() const { return m_unitUnread; }
    uint32_t UnitSectors() const { return m_unitSectors; }

    // What a range read met.
    struct RangeResult {
        uint64_t bytes = 0;         // bytes placed (the range cut at the file's size)
        uint64_t goodBytes = 0;     // of them, those before the first damage: the start of the first
                                    // unit that was not whole and what of it expanded
        uint64_t unreadSectors = 0; // of the units read
        bool damaged = false;       // a unit that does not expand or cannot be placed
        bool shortRuns = false;     // the runs end before the file does
        bool stopped = false;
        const char* why = nullptr;  // of the first unit that was not whole
    };
    // Bytes [offset, offset + out.size()) of the file into out (zeros past
    // the file's size), each unit of the range read and expanded once.
    RangeResult ReadRange(UnitSectorReader& src, uint64_t offset, std::span<uint8_t> out,
                          const RunState* stop = nullptr);

private:
    struct Piece {
        uint64_t vcn, clusters, sector;
        bool hole;
    };
    // The sectors of unit u's clusters (merged where they touch); false with
    // m_why when they cannot be placed.
    UnitStatus Place(uint64_t u, std::vector<SectorRange>& out, uint32_t& allocated);
    bool InWindow(const std::vector<SectorRange>& pieces) const;
    void FillWindow(uint64_t u, UnitSectorReader& src, uint64_t lastWanted);
    uint32_t CountUnread(const std::vector<SectorRange>& pieces) const;

    std::vector<Piece> m_map;
    uint64_t m_clusters = 0; // clusters the runs cover
    uint64_t m_units = 0;
    uint32_t m_unitBytes = 0, m_unitClusters = 0, m_clusterSectors = 0;
    UnitExpander m_expand = nullptr;
    std::vector<uint8_t> m_packed;
    std::vector<uint8_t> m_window;
    uint64_t m_windowFirst = 0, m_windowCount = 0;
    std::vector<SectorRange> m_windowUnread;
    std::vector<SectorRange> m_pieces, m_next, m_unread;
    std::vector<uint8_t> m_scratch; // a unit that only part of a range wants
    uint64_t m_size = 0;
    const char* m_why = nullptr;
    uint32_t m_unitUnread = 0, m_unitSectors = 0, m_unitGood = 0;
};

} // namespace kv
