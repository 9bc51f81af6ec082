// Whether a deleted file's data is still its own. What a volume names with
// certainty (an NTFS record's runs, an exFAT stream's first cluster and its
// contiguous flag, a FAT entry's first cluster) is evidence; the run assumed
// where a chain is gone (on from the first cluster) is a guess. A deleted
// file is whole only when none of the clusters it is read from is in use by
// the volume now, none is claimed with certainty by another deleted file
// written later (or at the same time: then nobody can tell), and its guessed
// part meets no cluster that is in use or named by another file. A file was
// written from its creation to its last change (a copy, which keeps its
// source's older modification time, at its creation), and its clusters
// were taken then; two files are ordered only where one's writing ended
// before the other's began, by times that differ. Of two that both name a
// cluster with certainty, one was gone before the other took it: the one
// whose writing ended later holds it. A file begun after another ended
// that starts inside the other's guessed run holds it from there where the
// volume shows the other was gone by then: a file written after it, and
// before the later one was created, named its first cluster (or ran over it
// in one piece: the next file starts right after its run). Else the two may
// have lived side by side (files written in turn into the holes of a
// fragmented volume interleave, and so do files written at once, where the
// one begun first may end last): the first one's run ends there, and the
// other's may hold its pieces unless it was written in one piece. A run
// written in one piece holds what it covers also for its own data: an
// older file's start inside it was written over. A file written over is no
// evidence against any other. Nor is a file whole where a file written later went
// on from a cluster at or before it to a place nobody names, far enough to
// reach its last cluster, and its own last sector holds data past its end
// (a file written on space not written before ends in zeros): the later
// file's data most likely went on over it. A run that ran off the volume's
// end went on where a FAT driver puts it, over the first clusters free
// from the volume's start when it was written, past the files there all
// through its writing (PlaceWrappedPart): that part is weighed as if its
// entry named it, and an older deleted file under it was written over. It
// is the file's own only where the next file starts right after it; and
// since that start may be another's, an older file below its start is also
// written over where the clusters that may have been free besides its own
// were too few for the part. A deleted file that lived through its writing
// holds for certain only its first cluster: where the next file shows the
// part went on inside its run as assumed, its data went on elsewhere from
// there, and it is not whole. A run assumed on from its first cluster that
// meets the start of such a file went round it, and is not known to be its
// own from there. A place no entry names (such a rest, a cut, a wrapped
// part placed by the next file's start) is evidence only where it is the
// one account the volume leaves, older deleted files counted as possibly
// still there then; where more fit, the files whose data depends on it
// cannot be placed past what is certain of them, and no other is named.
//
// The file systems live above this layer: each registers what it knows of
// its volumes (the allocation map, the places of deleted nodes, the runs of
// living files) with RegisterDeletedDataOps, as they register their extent
// readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace kv {

// Clusters [first, first + count) of a volume.
struct ClusterSpan {
    uint64_t first = 0;
    uint64_t count = 0;
};

// The allocation map of a volume now: one bit per cluster number from 0
// (bit c % 64 of word c / 64), set for a cluster in use.
struct VolumeUseMap {
    std::vector<uint64_t> used;
    uint64_t clusterBytes = 0;
    uint64_t end = 0; // past the volume's last cluster; 0: where the words end
    bool InUse(uint64_t c) const { return c / 64 < used.size() && (used[c / 64] >> (c % 64) & 1); }
    // The first cluster in use in [first, end), or end.
    uint64_t FirstUsed(uint64_t first, uint64_t end) const;
    // The first cluster free in [first, end) (the map's bits end with free
    // ones), or end.
    uint64_t FirstFree(uint64_t first, uint64_t end) const;
};

// Clusters [first, end) of a living file or folder, written at `written`
// (as WrittenTime; 0 = unknown).
struct LiveRun {
    uint64_t first = 0, end = 0;
    uint32_t written = 0;
    bool start = false;  // its first clusters
    bool folder = false; // a folder's: taken as it grew, whatever its time
    uint32_t created = 0; // as CreationTime; 0 = taken as written
};

// Where a deleted file's (or folder's) data lies, as its volume says it.
struct DeletedPlace {
    std::vector<ClusterSpan> spans; // in file order
    uint64_t certain = 0;           // clusters from the start named with certainty
    // The clusters after the certain ones are not where the walk assumes
    // them: the entry says the data is not contiguous, and its chain is gone.
    bool restUnknown = false;
    // Clusters its size needs past the volume's last cluster, where the run
    // assumed from its start runs off the end: an allocator that gets there
    // goes on from the volume's first clusters.
    uint64_t pastEnd = 0;
    uint32_t written = 0; // PackedDateTime of its data's last writing, 0 = unknown
};

struct DeletedDataOps {
    // The volume's map now; false when it cannot be had.
    bool (*useMap)(const PartInfo& vol, DevHandle& dev, VolumeUseMap& out) = nullptr;
    // The place of a deleted node of the volume's tree; false when it has none.
    bool (*place)(const PartInfo& vol, DevHandle& dev, const FileNode& node, DeletedPlace& out) = nullptr;
    // The sector of a deleted file's last byte, where its place puts it, holds
    // data past the file's end; false when it does not, or cannot be told.
    bool (*dataPastEnd)(const PartInfo& vol, DevHandle& dev, const FileNode& node) = nullptr;
    // The clusters of every living file and folder, with when it was
    // written; asked only where a deleted file's order needs it.
    void (*liveRuns)(const PartInfo& vol, std::vector<LiveRun>& out) = nullptr;
};
// Call before workers run; volumes rebuilt from a scan register nothing.
void RegisterDeletedDataOps(int fileSys, const DeletedDataOps& ops);
DeletedDataOps GetDeletedDataOps(int fileSys);

// The data written by the latest writer: the later of a node's two times (a
// copy may keep an older modification time than its creation on the volume).
uint32_t WrittenTime(const FileNode& node);
// When a node's clusters were taken: its creation where kept, else its
// WrittenTime.
uint32_t CreationTime(const FileNode& node);
// A file whose clusters were taken at `created` and that was last changed at
// `written` lived through a writing from `from` to `to`: it was created in a
// step before that began and changed in a step after it ended, so it held
// its clusters all the while (times are the starts of the volume's steps;
// one without a creation time of its own lived through nothing).
inline bool LivedThrough(uint32_t created, uint32_t written, uint32_t from, uint32_t to)
{
    return created != 0 && created < from && written > to;
}

// Where the part of a run that ran off the volume's end lies: `count`
// clusters, the first free ones from the volume's start below `before` (its
// first cluster) as the volume shows them when the file was written, from
// `created` to `written`: free now, or held now by a living file (not a
// folder) written at that time or later, and the deleted files' runs
// (`deleted`, each its first span and times) gone, but for the first runs
// of files that lived through its writing (they held them all the while).
// Where a file written right after it starts at a place that one choice of
// older deleted files still there then (the part went round them) makes
// the part's end, the part lies so and is `followed`. A deleted file that
// lived through its writing holds its first cluster for certain, the rest
// of its run only as assumed: where that start is met once one such run is
// cut at one place (its data went on elsewhere, and the part took the
// clusters past the cut), and no other cut, start or older file still
// there fits as well, the part lies so, followed, and the cut is told.
// Else the first free clusters, not followed (nothing shows that older
// files there were gone by then), and the runs some cut fitted are told as
// `unsure`. What does not fit is left out.
struct WrappedPart {
    std::vector<ClusterSpan> spans;
    bool followed = false;
    size_t cutRun = SIZE_MAX; // the index in `deleted` of a run cut so
    uint64_t cutAt = 0;       // the cluster where it was cut
    // Where more than one account fits: the runs of `deleted` that one of
    // them cuts (their data past the first cluster cannot be placed).
    std::vector<size_t> unsure;
};
WrappedPart PlaceWrappedPart(const VolumeUseMap& now, const std::vector<LiveRun>& lives,
                             const std::vector<LiveRun>& deleted, uint32_t created, uint32_t written, uint64_t before,
                             uint64_t count);

// Sector `sector` of dev holds a non-zero byte at or past `bytes`.
bool SectorHoldsDataFrom(DevHandle& dev, uint64_t sector, uint32_t bytes);

// The verdicts of one volume's deleted files: the map is read and every
// deleted node's place gathered once; a verdict costs the file's own runs.
class DeletedDataCheck {
public:
    // Reads the volume's map through dev; Known() is false when the volume
    // has none (no file system registered, or the map cannot be read).
    DeletedDataCheck(const PartInfo& vol, DevHandle& dev);
    bool Known() const { return m_known; }
    // "" when the volume says the data read for deleted file id is its own;
    // else the reason, as the end of a recovery says it.
    WString Verdict(uint32_t id) const;
    // The same, and where a later file went on unlocated from before it, its
    // last sector read through dev (vol: the volume the check was made for).
    WString Verdict(uint32_t id, const PartInfo& vol, DevHandle& dev) const;

private:
    struct Owner {
        uint32_t id;
        uint32_t written;
        uint32_t created; // when its clusters were taken: its creation where kept, else written
        bool restUnknown;
        bool guessed;     // part of its place is a guess
        uint64_t first;   // its first cluster
        uint64_t pastEnd; // clusters its run needs past the volume's end
        uint64_t unplaced; // of those, the ones no free cluster from the volume's start took
        bool placedSure;   // the next file starts right after the placed ones
    };
    // A part of an owner's place: certain, or guessed.
    struct Piece {
        uint64_t first, end;
        uint32_t owner;
        bool certain;
        uint64_t offset;     // clusters of the owner before this piece
        bool placed = false; // a part past the volume's end, where a driver put it
    };
    struct Steps; // the constructor's work, step by step
    friend struct Steps;
    bool m_known = false;
    VolumeUseMap m_map;
    std::vector<Owner> m_owners;
    std::vector<uint8_t> m_overwritten; // per owner: a certain cluster of it is in use, or another's written
                                        // later, or a file written later starts inside its guessed run where
                                        // the volume shows it was gone, or a later run written in one piece
                                        // covers its start
    std::vector<uint8_t> m_between;     // per owner: it starts inside the guessed run of a file not known to be
                                        // newer that may have lived beside it: its run may hold that file's
                                        // pieces
    std::vector<uint64_t> m_unlocated;  // per owner: clusters from its start to where its guess ends, else ~0
    std::vector<uint8_t> m_reached;     // per owner: the unlocated part of a later owner may reach its last cluster
    std::vector<uint32_t> m_ownerOf;    // per node id: owner index + 1, 0 for none
};

} // namespace kv
