// The camera-video rebuilds on generated cards at two sizes: what they read
// of the card and how many fragments they compare grow with the card, not
// with its square. Work is counted, never timed.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include "ScanFixture.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/FileRun.h"
#include "results/ResultSet.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ReadRing.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/video/VideoFragScan.h"
#include "support/Options.h"
#include "support/VideoCards.h"

namespace {

using kvtest::atoms::Bytes;

// The card as the rebuild reads it, counting the sectors.
class CountingSource final : public kv::SectorSource {
public:
    explicit CountingSource(const Bytes& card) : m_card(card) {}
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        sectors += count;
        return m_card.Read(first, count, buffer);
    }
    uint64_t LastSector() const override { return m_card.LastSector(); }
    uint64_t sectors = 0;

private:
    kv::MemorySectorSource m_card;
};

// The bytes of every live file of the result, by their runs on the card.
std::vector<Bytes> RebuiltFiles(const PartInfo& result, const Bytes& card)
{
    std::vector<Bytes> files;
    for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < result.NodeCount(); ++id) {
        const FileNode* n = result.GetNode(id, 0);
        if (!n || n->IsDir())
            continue;
        std::vector<FileRun> runs;
        GetNodeRuns(result, id, runs);
        Bytes file;
        for (const FileRun& r : runs)
            file.insert(file.end(), card.begin() + std::ptrdiff_t(r.startSector * 512),
                        card.begin() + std::ptrdiff_t(std::min<uint64_t>((r.startSector + r.sectorCount) * 512,
                                                                          card.size())));
        file.resize(std::min(uint64_t(file.size()), uint64_t(n->size)));
        files.push_back(std::move(file));
    }
    return files;
}

// The MOV/MP4 scan of the card's blocks, then the rebuild reading through
// a counting source: the sectors it read, and whether the card's whole clip
// came back.
uint64_t MovRebuildReads(const kvtest::cards::NestedMoovCard& card, bool& clipBack)
{
    const uint64_t sectors = card.bytes.size() / 512;
    scantest::UseRecord(scantest::Geometry(sectors, 0, sectors));
    EXPECT_TRUE(CreateSectorInfoStore());
    FreeExtentWindow();
    InitExtentWindow();
    ReadRingBlock* block = AllocReadRingBlock();
    DeepScanProgress progress;
    for (uint64_t at = 0; at < card.bytes.size(); at += kBlockBytes) {
        std::memset(block->data, 0, kBlockBytes);
        std::memcpy(block->data, card.bytes.data() + at, std::min<uint64_t>(kBlockBytes, card.bytes.size() - at));
        block->firstLba = at / 512;
        block->readOk = 1;
        ScanMovFragBlock(*block, progress);
    }
    FreeReadRingBlock(block);
    FreeExtentWindow();
    CountingSource source(card.bytes);
    PartInfo result = MakeVideoResultVolume();
    MatchMoovMdat(result, &source);
    clipBack = false;
    for (const Bytes& f : RebuiltFiles(result, card.bytes))
        clipBack = clipBack || f == card.clip;
    FreeSectorInfoStore();
    return source.sectors;
}

} // namespace

TEST(VideoScaling, NestedMoovsAreNotReadOverAndOver)
{
    // Each moov of the region runs to its end: read whole, one by one, they
    // would make the rebuild read the region's square (1 GiB for 1 MiB).
    scantest::StoreCleanup cleanup;
    for (uint64_t nested : {uint64_t(1) << 20, uint64_t(2) << 20}) {
        const kvtest::cards::NestedMoovCard card = kvtest::cards::MakeNestedMoovCard(nested);
        bool clipBack = false;
        const uint64_t sectors = MovRebuildReads(card, clipBack);
        EXPECT_LE(sectors * 512, kRebuildReadsPerCardSector * card.bytes.size()) << nested;
        EXPECT_TRUE(clipBack) << nested;
    }
}

namespace {

constexpr int kSeen[4] = {0, 1, 2, 3};

MtsFragRecord Fragment(uint64_t lba, uint64_t sectors, const std::array<int, 4>& first,
                       const std::array<int, 4>& last)
{
    MtsFragRecord r;
    r.mode = 2;
    r.firstLba = lba;
    r.endLba = lba + sectors;
    r.endOffset = sectors * 512;
    for (int j : kSeen) {
        r.firstCounter[j] = first[size_t(j)];
        r.lastCounter[j] = last[size_t(j)];
    }
    return r;
}

// The records the MTS scan makes of the generated cards (VideoCards.h).
std::vector<MtsFragRecord> NeverJoining(uint32_t count)
{
    std::vector<MtsFragRecord> v;
    for (uint32_t k = 0; k < count; ++k) {
        std::array<int, 4> first{}, last{};
        for (int j : kSeen) {
            first[size_t(j)] = int((k * 2654435761u >> (3 * j)) & 7);
            last[size_t(j)] = first[size_t(j)] + 7;
        }
        v.push_back(Fragment(uint64_t(k) * 12, 12, first, last));
    }
    return v;
}
std::vector<MtsFragRecord> Reversed(uint32_t count)
{
    std::vector<MtsFragRecord> v;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = count - 1 - i; // the piece stored i-th
        std::array<int, 4> first{}, last{};
        for (int j : kSeen) {
            first[size_t(j)] = int(k >> (4 * j) & 15);
            last[size_t(j)] = int(((k + 1) >> (4 * j)) + 15) & 15;
        }
        v.push_back(Fragment(uint64_t(i) * 24, 24, first, last));
    }
    return v;
}

struct Assembled {
    uint64_t compared = 0;
    std::vector<std::vector<FileRun>> files;
};
Assembled Assemble(const std::vector<MtsFragRecord>& fragments)
{
    Assembled a;
    PartInfo result = MakeVideoResultVolume();
    AssembleMtsFiles(fragments, result, &a.compared);
    for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < result.NodeCount(); ++id)
        if (const FileNode* n = result.GetNode(id, 0); n && !n->IsDir()) {
            std::vector<FileRun> runs;
            GetNodeRuns(result, id, runs);
            a.files.push_back(runs);
        }
    return a;
}

} // namespace

TEST(VideoScaling, MtsAssemblyComparesFragmentsInLinearNumbers)
{
    // Chaining by walking every fragment left for every join compares some
    // n^2 / 2 pairs; here four times the fragments compare about four times
    // as often, a few times per fragment.
    const struct {
        const char* what;
        std::vector<MtsFragRecord> (*make)(uint32_t);
    } cards[] = {{"never joining", &NeverJoining}, {"one recording stored in reverse", &Reversed}};
    for (const auto& c : cards) {
        const Assembled small = Assemble(c.make(1000)), large = Assemble(c.make(4000));
        EXPECT_GT(small.compared, 0u) << c.what;
        EXPECT_LE(large.compared * 2, 9 * small.compared) << c.what;
        EXPECT_LE(large.compared, 16u * 4000) << c.what;
    }
    // The reversed recording comes back as one file, its pieces in the
    // recording's order.
    const Assembled one = Assemble(Reversed(4000));
    ASSERT_EQ(one.files.size(), 1u);
    ASSERT_EQ(one.files[0].size(), 4000u);
    for (size_t k = 0; k < 4000; ++k)
        ASSERT_EQ(one.files[0][k].startSector, (3999 - k) * 24) << k;
}

namespace {

// The chaining rule walked out plainly, as the chains' fragment numbers:
// start with the first fragment left whose table, video and audio counters
// begin at 0 (else the first left); then again and again take the first
// fragment left that continues the chain, at its front when it does there.
std::vector<std::vector<size_t>> PlainChains(const std::vector<MtsFragRecord>& all)
{
    auto continues = [](const int32_t* last, const int32_t* first) {
        int compared = 0;
        for (int j : kSeen) {
            if (last[j] < 0 || first[j] < 0)
                continue;
            if (first[j] != (last[j] + 1) % 16)
                return false;
            ++compared;
        }
        return compared > 0;
    };
    std::vector<size_t> left(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        left[i] = i;
    std::vector<std::vector<size_t>> chains;
    while (!left.empty()) {
        size_t pick = 0;
        for (size_t i = 0; i < left.size(); ++i)
            if (all[left[i]].firstCounter[0] == 0 && all[left[i]].firstCounter[1] == 0 &&
                all[left[i]].firstCounter[2] == 0) {
                pick = i;
                break;
            }
        std::deque<size_t> chain{left[pick]};
        left.erase(left.begin() + std::ptrdiff_t(pick));
        for (bool joined = true; joined;) {
            joined = false;
            for (size_t i = 0; i < left.size() && !joined; ++i) {
                const MtsFragRecord &c = all[left[i]], &head = all[chain.front()], &tail = all[chain.back()];
                int32_t headFirst[4], tailLast[4], cFirst[4], cLast[4];
                std::memcpy(headFirst, head.firstCounter, sizeof headFirst);
                std::memcpy(tailLast, tail.lastCounter, sizeof tailLast);
                std::memcpy(cFirst, c.firstCounter, sizeof cFirst);
                std::memcpy(cLast, c.lastCounter, sizeof cLast);
                if (head.mode != 1 && continues(cLast, headFirst)) {
                    chain.push_front(left[i]);
                    joined = true;
                } else if (c.mode != 1 && continues(tailLast, cFirst)) {
                    chain.push_back(left[i]);
                    joined = true;
                }
                if (joined)
                    left.erase(left.begin() + std::ptrdiff_t(i));
            }
        }
        chains.emplace_back(chain.begin(), chain.end());
    }
    return chains;
}

} // namespace

TEST(VideoScaling, MtsAssemblyPicksTheChainsOfThePlainRule)
{
    // Few counter values, streams not seen, numbers no counter follows and
    // recording starts, so that many fragments could continue a chain and
    // the rule's order decides.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        std::uniform_int_distribution<int> counter(-1, round % 2 ? 3 : 17), mode(0, 5);
        std::vector<MtsFragRecord> fragments;
        for (uint32_t k = 0; k < 60; ++k) {
            std::array<int, 4> first{}, last{};
            for (int j : kSeen) {
                first[size_t(j)] = counter(random) % 16 == 15 ? 0 : counter(random);
                last[size_t(j)] = counter(random);
            }
            // Each fragment a file of its own size: every chain is kept.
            MtsFragRecord r = Fragment(uint64_t(k) * 4096, 4096, first, last);
            r.mode = mode(random) == 0 ? 1 : 2;
            fragments.push_back(r);
        }
        std::vector<std::vector<size_t>> chains;
        for (const std::vector<FileRun>& file : Assemble(fragments).files) {
            chains.emplace_back();
            for (const FileRun& run : file)
                chains.back().push_back(size_t(run.startSector / 4096));
        }
        ASSERT_EQ(chains, PlainChains(fragments)) << "round " << round;
    }
}
