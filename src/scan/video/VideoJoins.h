// Where a rebuilt camera clip's file lies on the device. The matched samples
// split the file into runs, each mapping file offset o to device byte
// base + o; a run may lie lower on the device than its file offsets (the
// base is then "negative": all arithmetic is modulo 2^64). Where one run
// ends and the next begins is known only to lie between the earlier run's
// last sample and the later run's first: the join is chosen from the bytes
// of the sample that straddles it and from the runs of the other clips that
// meet it on the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ParseFileSystem/SectorSource.h"
#include "scan/core/VideoFrag.h"

struct VideoExtent {
    uint64_t start = 0; // sector
    uint64_t count = 0; // sectors
};

struct VideoRun {
    VideoRun() = default;
    VideoRun(uint64_t runBase, std::vector<uint64_t> runStarts, size_t tail = SIZE_MAX)
        : base(runBase), starts(std::move(runStarts)), tailSample(tail)
    {
    }

    uint64_t base = 0;
    // File offsets where the run may begin, ascending and sector-aligned on
    // the device; one once the joins are resolved. Run 0: {0}.
    std::vector<uint64_t> starts;
    // The earlier run's last sample (an index into the clip's samples), whose
    // bytes may straddle the join; SIZE_MAX for none.
    size_t tailSample = SIZE_MAX;
    // The starts that the straddling sample allows, kept once its bytes were
    // read, so that joins can be chosen again when more runs are known.
    std::vector<uint64_t> possible;
    bool sampleRead = false;
};

struct VideoClipLayout {
    std::vector<VideoRun> runs;
    uint64_t fileBytes = 0;
    std::vector<uint64_t> sampleOffsets;
    std::vector<uint32_t> sampleSizes; // empty when unknown
    // A moov that ends the file as read where the last run puts it, when it
    // does not hold together there: the file broke inside it and its last
    // bytes lie elsewhere. Empty otherwise.
    std::vector<uint8_t> cutMoov;
};

// The runs of a clip from its ftyp (LBA, size), moov (LBA, record), mdat, the
// samples' file offsets q and device positions s; a lone sample between two
// of one fragment goes with them. With a device (null: none) the moov is
// read again from its place for the sample sizes and whether it holds
// together there, and a sample at a fragment's edge that the match placed by
// chance (its bytes are a whole NAL chain only where the neighbouring
// fragment puts it) goes with that fragment. False when the pieces give no
// sound layout (runs that cannot start on a sector, or more of them than a
// camera's file is ever cut into). moovBytes: the moov as the caller read it
// from its place already (empty when it could not), so it is not read again.
bool PlanVideoRuns(uint64_t ftypLba, uint64_t ftypSize, const MoovRecord& moov, uint64_t moovLba,
                   const MdatRecord& mdat, const std::vector<uint64_t>& q, std::vector<uint64_t> s,
                   kv::SectorSource* device, VideoClipLayout& out, const std::vector<uint8_t>* moovBytes = nullptr);

// Chooses one start for every run of every clip. With a device (null: none)
// a join must leave the straddling sample whole: H.264/H.265 samples are
// NAL units behind 4-byte lengths, and a unit never holds 00 00 00..02 nor
// ends in 0. Then a run's end that only one other run's start can meet on
// the device (or a clip's first sector, or the cluster after a clip's end)
// meets it there, and the reverse, until nothing changes. What stays open
// takes the most aligned offset: cameras and file systems allocate in
// power-of-two units. A cut moov gets the run of its last bytes where a run
// ends and none begins and the moov then holds together. Called again with
// more clips, it chooses every join again.
void ResolveVideoJoins(std::vector<VideoClipLayout>& clips, kv::SectorSource* device);

// The extents of a resolved clip: empty when one would hold no sector or lie
// beyond deviceSectors.
std::vector<VideoExtent> VideoLayoutExtents(const VideoClipLayout& clip, uint64_t deviceSectors);

// One clip on its own, without the device: plan, resolve and extents;
// fileBytes is its length.
std::vector<VideoExtent> BuildVideoExtents(uint64_t ftypLba, uint64_t ftypSize, const MoovRecord& moov,
                                           uint64_t moovLba, const MdatRecord& mdat, const std::vector<uint64_t>& q,
                                           const std::vector<uint64_t>& s, uint64_t deviceSectors,
                                           uint64_t& fileBytes);

// Where the runs of the clips laid out leave off (VideoJoins.cpp).
struct OpenPlaces;

// What the searches for cut moovs' last bytes may still read and parse, and
// how many places they may still try or run ends they may still walk to
// find them; one for the searches of a whole rebuild, so that a card of many
// broken moovs ends in bounded time too. The open places found last are
// kept for the next search: whoever lays out more clips drops them.
struct MoovTailBudget {
    uint64_t parseBytes = uint64_t(2) << 30;
    uint64_t places = uint64_t(1) << 22;
    std::shared_ptr<const OpenPlaces> open;
};

// A moov that the scan found at lba but that does not hold together there,
// because its file broke inside it (the scan may not have parsed it, or took
// its tables' last entries from another file): its last bytes are looked for
// where the runs of the clips laid out leave off. True with its device
// position and whole bytes when one place and break make it hold together
// with a video track. Without a shared budget the search has its own.
bool JoinCutMoov(kv::SectorSource& device, uint64_t lba, const std::vector<VideoClipLayout>& clips, uint64_t& position,
                 std::vector<uint8_t>& moov, MoovTailBudget* budget = nullptr);

// Whether the moov's bytes where the scan found it hold together (true too
// when they cannot be read: nothing is known against them). bytes: what was
// read (empty when nothing could be).
bool MoovHoldsWhereFound(kv::SectorSource& device, const MoovRecord& moov);
bool MoovHoldsWhereFound(kv::SectorSource& device, const MoovRecord& moov, std::vector<uint8_t>& bytes);

// A device as a rebuild reads it: every read takes its sectors from one
// allowance, and a read the allowance cannot cover fails as an unreadable
// one does (each step treats that as "nothing known"). So whatever the
// pieces of a card make the rebuild read again, it reads at most that much.
class BudgetedSectorSource final : public kv::SectorSource {
public:
    BudgetedSectorSource(kv::SectorSource& device, uint64_t sectors) : m_device(device), m_left(sectors) {}
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override;
    uint64_t LastSector() const override { return m_device.LastSector(); }
    DevHandle* Handle() override { return m_device.Handle(); }
    uint64_t SectorsLeft() const { return m_left; }

private:
    kv::SectorSource& m_device;
    uint64_t m_left;
};
