// Crafted camera cards through the clip layout: the input chooses the ftyp,
// mdat and moov records a scan would find (sizes and positions exact, 32-bit,
// just under 2^64 or any 64-bit value; a moov where the mdat's size says the
// mdat ends), then a clip's samples and where its pieces lie (bases modulo
// 2^64, below or above their file offsets). The file's bytes are written
// onto a small card where the pieces put them, the samples are matched among
// candidate positions as the rebuild does, and the clip is planned, its
// joins resolved (with a second clip beside it) and its extents taken.
// Everything must end, with a bounded layout and extents on the card.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ParseFileSystem/SectorSource.h"
#include "scan/core/QtAtoms.h"
#include "scan/video/VideoFragScan.h"
#include "scan/video/VideoJoins.h"
#include "support/QtBytes.h"

using namespace kvtest::atoms;

namespace {

constexpr size_t kCardBytes = 128 * 1024;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The input read front to back; zeros once it runs out.
struct Input {
    const uint8_t* data;
    size_t size;
    uint64_t Take(int width)
    {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            v = v << 8 | (size ? *data : 0);
            if (size) {
                ++data;
                --size;
            }
        }
        return v;
    }
};

// A size or position as a card may hold it, chosen before the file is laid
// out: the one the file gives, a 32-bit field, a 64-bit field just under
// 2^64, any 64-bit value, or some sectors past a position the card's other
// records give.
struct Field {
    uint64_t kind = 0, raw = 0;
    explicit Field(Input& in) : kind(in.Take(1) % 5)
    {
        raw = kind == 1 ? in.Take(4) : kind == 2 ? 0 - 1 - in.Take(2) : kind == 3 ? in.Take(8) : in.Take(1);
    }
    uint64_t Value(uint64_t exact, uint64_t after) const
    {
        switch (kind) {
        case 0: return exact;
        case 4: return after + raw * 512;
        default: return raw;
        }
    }
};

void Put(std::vector<uint8_t>& card, uint64_t at, const Bytes& bytes, uint64_t from, uint64_t to)
{
    for (uint64_t o = from; o < to && o < bytes.size(); ++o)
        if (at + o < card.size())
            card[size_t(at + o)] = bytes[size_t(o)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    const uint64_t flags = in.Take(1);
    const bool mdat64 = flags & 1, withDevice = flags & 6;
    const Field mdatPosition(in), mdatSize(in), moovPosition(in), moovSize(in);
    const uint64_t ftypSize = flags & 8 ? in.Take(2) : 24;
    const uint64_t ftypLba = in.Take(1) % 64;
    const size_t n = 5 + size_t(in.Take(1) % 40);
    // The pieces: from each cut on, the file lies at its own base.
    std::vector<std::pair<uint64_t, uint64_t>> pieces = {{0, ftypLba * 512}};
    for (int k = 0, cuts = int(in.Take(1) % 4); k < cuts; ++k) {
        const uint64_t cut = pieces.back().first + 512 * (1 + in.Take(1) % 16);
        const uint64_t base = in.Take(1) & 1 ? in.Take(1) * 512 - cut : in.Take(8) / 512 * 512;
        pieces.push_back({cut, base});
    }

    // The clip: ftyp (24) | mdat header (8 or 16) | samples | moov.
    const uint32_t mdatAt = 24, firstSample = mdatAt + (mdat64 ? 16 : 8);
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> q;
    Bytes samples;
    for (size_t i = 0; i < n; ++i) {
        sizes.push_back(uint32_t(6 + in.Take(2) % 1500));
        q.push_back(firstSample + samples.size());
        const Bytes sample = NalSample(sizes.back(), uint8_t(i));
        samples.insert(samples.end(), sample.begin(), sample.end());
    }
    const Bytes moov = VideoMoov(sizes, firstSample);
    Bytes head = Box("ftyp", Bytes(16, 'a'));
    if (mdat64) {
        Be(head, 1, 4);
        head.insert(head.end(), {'m', 'd', 'a', 't'});
        Be(head, 16 + samples.size(), 8);
    } else {
        head = Cat({head, Box("mdat")});
        const uint32_t s = uint32_t(8 + samples.size());
        for (int i = 0; i < 4; ++i)
            head[mdatAt + size_t(i)] = uint8_t(s >> (24 - 8 * i));
    }
    const Bytes file = Cat({head, samples, moov});
    static std::vector<uint8_t> card(kCardBytes);
    std::fill(card.begin(), card.end(), 0);
    for (size_t k = 0; k < pieces.size(); ++k)
        Put(card, pieces[k].second, file, pieces[k].first,
            k + 1 < pieces.size() ? pieces[k + 1].first : file.size());
    auto placed = [&](uint64_t offset) {
        uint64_t base = pieces.front().second;
        for (const auto& [from, b] : pieces)
            if (offset >= from)
                base = b;
        return base + offset;
    };

    // What the scan recorded, or a card's crafted version of it.
    const uint64_t moovAt = file.size() - moov.size();
    MdatRecord mdat;
    mdat.position = mdatPosition.Value(placed(mdatAt), ftypLba * 512);
    mdat.size = mdatSize.Value(moovAt - mdatAt, 0);
    MoovRecord record;
    record.position = moovPosition.Value(placed(moovAt), mdat.position + mdat.size);
    record.atomSize = uint32_t(moovSize.Value(moov.size(), 0));

    // The samples found among the candidates: where the pieces put them,
    // and a few other positions.
    std::vector<uint64_t> Y, s;
    for (uint64_t o : q)
        Y.push_back(placed(o));
    for (int k = 0, extra = int(in.Take(1) % 8); k < extra; ++k)
        Y.push_back(in.Take(1) & 1 ? in.Take(8) : Y[size_t(in.Take(1)) % Y.size()] + in.Take(2));
    std::sort(Y.begin(), Y.end());
    Y.erase(std::unique(Y.begin(), Y.end()), Y.end());
    if (!MatchSampleOffsets(q, Y, s) || !ExtendMatchEnds(q, s)) {
        s.clear();
        for (uint64_t o : q)
            s.push_back(placed(o));
    }

    kv::MemorySectorSource source(card);
    kv::SectorSource* device = withDevice ? &source : nullptr;
    std::vector<VideoClipLayout> clips(1);
    if (!PlanVideoRuns(ftypLba, ftypSize, record, record.position / 512, mdat, q, s, device, clips[0]))
        return 0;
    uint64_t starts = 0;
    for (const VideoRun& run : clips[0].runs) {
        Check(!run.starts.empty() && run.starts.size() <= 16384);
        starts += run.starts.size();
    }
    Check(clips[0].runs.size() <= n + 2 && starts <= (uint64_t(1) << 20) + clips[0].runs.size());
    // Another clip whose piece ends where this one's may begin.
    VideoClipLayout other;
    other.runs = {{placed(q.back()) + 512, {0}}, {in.Take(8) / 512 * 512, {512, 1024, 4096}}};
    other.fileBytes = in.Take(4);
    clips.push_back(other);
    ResolveVideoJoins(clips, device);
    const uint64_t cardSectors = card.size() / 512;
    for (const VideoClipLayout& clip : clips) {
        const std::vector<VideoExtent> x = VideoLayoutExtents(clip, cardSectors);
        Check(x.size() <= clip.runs.size());
        for (const VideoExtent& e : x)
            Check(e.count > 0 && e.start < cardSectors && e.count <= cardSectors - e.start);
    }
    if (device) {
        uint64_t position = 0;
        std::vector<uint8_t> joined;
        if (JoinCutMoov(source, record.position / 512, clips, position, joined))
            Check(!joined.empty() && joined.size() < kv::qt::kMaxMoovBytes);
        MoovHoldsWhereFound(source, record);
    }
    uint64_t bytes = 0;
    BuildVideoExtents(ftypLba, ftypSize, record, record.position / 512, mdat, q, s, cardSectors, bytes);
    return 0;
}
