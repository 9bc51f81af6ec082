// Deleted files on FAT32 sticks whose entries may have lost the high word of
// their first cluster: each comes back with its own bytes, or with none, and
// never with another deleted file's; the search over the high words reads a
// bounded amount and ends on Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "support/FatStick.h"
#include "support/Images.h"
#include "support/Options.h"

namespace {

namespace fs = std::filesystem;
using Range = std::pair<uint64_t, uint64_t>; // sectors [first, end)

// Sector ranges of a node's data as the copy-out reads them.
std::vector<Range> NodeSectors(const PartInfo& part, uint32_t id)
{
    std::vector<FileRun> runs;
    std::vector<Range> out;
    if (GetFatFileRuns(part, id, runs))
        for (const FileRun& r : runs)
            out.push_back({r.startSector, r.startSector + r.sectorCount});
    return out;
}

std::vector<uint8_t> NodeBytes(const PartInfo& part, uint32_t id, const fs::path& image)
{
    std::vector<uint8_t> out;
    std::ifstream in(image, std::ios::binary);
    for (const Range& r : NodeSectors(part, id)) {
        std::vector<uint8_t> chunk((r.second - r.first) * 512);
        in.seekg(std::streamoff(r.first * 512));
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const FileNode* n = part.GetNode(id);
    out.resize(std::min<size_t>(out.size(), n ? size_t(n->size) : 0));
    return out;
}

// Counts the reads a parse makes, and sets the run word to stop at the read
// given (0: never).
class CountingSource final : public kv::SectorSource {
public:
    CountingSource(const fs::path& image, std::atomic<int>* runState = nullptr, uint64_t stopAt = 0)
        : m_in(image, std::ios::binary), m_last(fs::file_size(image) / 512 - 1), m_runState(runState), m_stopAt(stopAt)
    {
    }
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        ++reads;
        if (m_stopAt != 0 && reads == m_stopAt)
            m_runState->store(RUN_STATE_STOP);
        std::memset(buffer, 0, size_t(count) * 512);
        if (first > m_last)
            return 0;
        m_in.clear();
        m_in.seekg(std::streamoff(first * 512));
        m_in.read(reinterpret_cast<char*>(buffer), std::streamsize(std::min<uint64_t>(count, m_last + 1 - first) * 512));
        return 1;
    }
    uint64_t LastSector() const override { return m_last; }
    uint64_t reads = 0;

private:
    std::ifstream m_in;
    uint64_t m_last;
    std::atomic<int>* m_runState;
    uint64_t m_stopAt;
};

PartInfo Parsed(const fs::path& image, kv::SectorSource& source, std::atomic<int>& runState)
{
    PartInfo part = fstest::VolumeRecord(image);
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    EXPECT_EQ(ParseFatVolume(&runState, source, part, fstest::Env()), 1);
    return part;
}

PartInfo Parsed(const fs::path& image)
{
    CountingSource source(image);
    std::atomic<int> runState{RUN_STATE_RUN};
    return Parsed(image, source, runState);
}

// Deleted nodes by path ("dir3/file 17.bin").
std::map<std::string, uint32_t> DeletedFiles(const PartInfo& part)
{
    std::map<std::string, uint32_t> out;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (n && !n->IsLive() && !n->IsDir())
            out[fstest::NodePath(part, id)] = id;
    }
    return out;
}

// A stick filled in one go by mcopy, some of its files deleted by mdel (45
// of 300; and half of them, each folder's entries in another order than its
// files on disk, so that a file's neighbours do not tell where it lies), with
// the times of the copy and with one time for all (a bulk copy inside one
// second). With the high words kept, every deleted file comes back byte
// for byte. With them cleared, what the file can be given is not always
// known, but never bytes that lie inside another deleted file's clusters.
// A stick used again (40 % deleted, 150 more copied into the freed entry
// slots, 30 % of the rest deleted) holds, at a cleared entry's low word, the
// data of earlier files whose entries are gone: there the file's end tells
// its own start, and every one comes back byte for byte. On a stick too
// small for both sets, mcopy writes the second over the first one's old
// clusters: a file whose own start now holds another file's bytes gets no
// data, whatever other cluster merely holds data; every start given is the
// file's own.
TEST(FatRelocation, DeletedFilesOfABulkCopyGetTheirOwnClustersOrNone)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdel", "mshowfat");
    struct Case {
        uint32_t seed, deleted;
        bool shuffled;
        uint32_t reuse = 0; // files copied after the deletes (see fatstick::Options)
        uint64_t mib = 256;
    };
    for (const Case c :
         {Case{1, 45, false}, Case{3, 150, true}, Case{1, 120, false, 150}, Case{1, 120, false, 150, 200},
          Case{2, 120, false, 150, 200}}) {
        const uint32_t seed = c.seed;
        const bool full = c.mib < 256;
        const kvtest::TempDir work("fatreloc");
        const fs::path image = work / "stick.img";
        fatstick::Stick stick;
        ASSERT_EQ(fatstick::Make(
                      image, work.path(),
                      {.seed = seed, .shuffled = c.shuffled, .deleted = c.deleted, .mib = c.mib, .reuse = c.reuse}, stick),
                  "");
        const std::vector<uint8_t> copied = fatstick::ReadDirs(image, stick);

        std::map<std::string, const fatstick::File*> gone;
        for (const fatstick::File& f : stick.files)
            if (f.deleted)
                gone[f.path] = &f;
        for (const bool oneTime : {false, true}) {
            fatstick::WriteDirs(image, stick, copied);
            if (oneTime)
                fatstick::OneTime(image, stick);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(c.deleted) + " deleted" +
                         (c.shuffled ? ", folders in another order than on disk" : "") +
                         (c.reuse ? ", used again" : "") + (full ? ", full" : "") +
                         (oneTime ? ", one time for all" : ", times of the copy"));
            // The listed deleted files that do not come back byte for byte
            // (on the full stick: that get a start not their own).
            auto wrong = [&](const PartInfo& part) {
                const auto deleted = DeletedFiles(part);
                if (!c.reuse) {
                    EXPECT_EQ(deleted.size(), gone.size());
                }
                std::string out;
                for (const auto& [path, id] : deleted) {
                    const auto it = gone.find(path);
                    if (it == gone.end())
                        return " " + path + " listed";
                    const std::vector<uint8_t> got = NodeBytes(part, id, image), own = fatstick::Content(*it->second);
                    const size_t start = std::min<size_t>(512, got.size());
                    if (full ? !std::equal(got.begin(), got.begin() + ptrdiff_t(start), own.begin()) : got != own)
                        out += " " + path + "@" + std::to_string(uint32_t(part.GetNode(id)->runInfo)) + " (own " +
                               std::to_string(it->second->cluster) + ")";
                }
                return out;
            };
            EXPECT_EQ(wrong(Parsed(image)), "") << "high words kept";

            fatstick::ClearDeletedHighWords(image, stick);
            const PartInfo part = Parsed(image);
            if (c.reuse) {
                EXPECT_EQ(wrong(part), "") << "high words cleared";
                if (full)
                    continue; // the second set's files lie in pieces
            }
            std::string inOther;
            for (const auto& [path, id] : DeletedFiles(part))
                for (const Range& r : NodeSectors(part, id))
                    for (const auto& [other, f] : gone) {
                        const uint64_t first = stick.dataStart + uint64_t(f->cluster - 2) * stick.spc;
                        if (other != path && r.first < first + uint64_t(f->clusters) * stick.spc && first < r.second)
                            inOther += " " + path + "@" + std::to_string(uint32_t(part.GetNode(id)->runInfo)) +
                                       " in " + other;
                    }
            EXPECT_EQ(inOther, "") << "high words cleared";
        }
    }
}

// A note deleted from a stick formatted again over an earlier use, its own
// cluster blank (TRIM): the earlier use's text in the free cluster at the
// note's low word under another high word is not its data. It gets no data
// at all, so its copy fails instead of handing out those bytes.
TEST(FatRelocation, ABlankOwnClusterIsNotReplacedByStaleTextUnderAnotherHighWord)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdel");
    const kvtest::TempDir work("fatreloc");
    const fs::path image = work / "stick.img", src = work / "src";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 64, "-F 32 -s 1"));
    fs::create_directories(src);
    const kvtest::Mtools mtools(image);
    // The earlier use: text across the first 0x10000 clusters and beyond.
    {
        std::string lines;
        for (int line = 0; lines.size() < (64u << 10); ++line)
            lines += "line " + std::to_string(line) + " of the earlier use of this stick\n";
        std::ofstream old(src / "old.txt");
        for (int k = 0; k < 36 * 16; ++k)
            old << lines;
    }
    KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((src / "old.txt").string()) + " ::/"));
    KV_ASSERT_MADE(kvtest::FormatFat(image, "-F 32 -s 1"));
    kvtest::WriteAll(src / "note.txt", std::vector<uint8_t>(3000, 'n'));
    KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((src / "note.txt").string()) + " ::/"));
    KV_ASSERT_MADE(mtools("mdel", "::/note.txt"));

    PartInfo part = Parsed(image);
    auto deleted = DeletedFiles(part);
    ASSERT_EQ(deleted.size(), 1u);
    const uint32_t own = part.GetNode(deleted.begin()->second)->runInfo;
    ASSERT_LT(own, 0x10000u);
    FatGeometry g;
    ASSERT_TRUE(GetFatGeometry(part, g));
    ASSERT_GT(g.clusterCount, own + 0x10000u);
    // Before the blanking the note is found where it lies.
    EXPECT_EQ(NodeBytes(part, deleted.begin()->second, image), std::vector<uint8_t>(3000, 'n'));
    kvtest::WriteAt(image, g.ClusterSector(own) * 512, std::vector<uint8_t>(6 * 512, 0));
    ASSERT_NE(kvtest::ReadAt(image, g.ClusterSector(own + 0x10000) * 512, 4), std::vector<uint8_t>(4, 0));

    part = Parsed(image);
    deleted = DeletedFiles(part);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_TRUE(NodeSectors(part, deleted.begin()->second).empty())
        << "given cluster " << uint32_t(part.GetNode(deleted.begin()->second)->runInfo);
}

// Deleted notes past cluster 0x10000 whose entries lost the high word, on a
// volume of 64 high words: their stored clusters lie in a live filler. Notes
// copied one after another are found one after another, a read each. With
// every other note wiped, no neighbour stands in and each is searched for
// under every high word: the search reads at most its budget in the whole
// parse, not a read per high word per note, and still finds every note that
// is left (the low high words are tried first, for all notes); the wiped
// ones get no data. The run word set to stop during the search ends the
// parse at once.
TEST(FatRelocation, FilesOneAfterAnotherAreFoundSoAndTheSearchHasOneBudgetAndEndsOnStop)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdel", "mshowfat");
    constexpr uint64_t kBudget = 4096; // reads of the search per parse
    constexpr uint32_t kNotes = 200;
    const kvtest::TempDir work("fatreloc");
    const fs::path image = work / "disk.img", src = work / "src";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 2048, "-F 32 -s 1"));
    fs::create_directories(src);
    const kvtest::Mtools mtools(image);
    KV_ASSERT_MADE(mtools("mmd", "::notes"));
    kvtest::MakeSparseFile(src / "filler.bin", (0x10000 - 8) * 512);
    KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((src / "filler.bin").string()) + " ::/"));
    std::string names;
    for (uint32_t i = 0; i < kNotes; ++i) {
        kvtest::WritePattern(src / ("note " + std::to_string(i) + ".txt"), 1000, 500 + i);
        names += " " + kvtest::Quote((src / ("note " + std::to_string(i) + ".txt")).string());
    }
    KV_ASSERT_MADE(mtools("mcopy", names + " ::notes/"));
    std::string text;
    ASSERT_EQ(fatstick::Mtools(image, "mshowfat", "::/notes '::/notes/*'", &text), "");
    std::map<std::string, std::vector<uint32_t>> where;
    fatstick::ReadShowfat(text, where);
    ASSERT_EQ(where.count("notes"), 1u);
    FatGeometry g;
    ASSERT_TRUE(GetFatGeometry(fstest::VolumeRecord(image), g));
    ASSERT_GE(g.clusterCount >> 16, 60u);
    fatstick::Stick stick;
    stick.dataStart = g.dataStart;
    stick.spc = g.spc;
    stick.dirClusters = where["notes"];
    KV_ASSERT_MADE(mtools("mdel", "'::notes/*'"));
    fatstick::ClearDeletedHighWords(image, stick);

    // What the parse reads besides the relocation: the FAT and the folders.
    uint64_t walk = 0;
    {
        CountingSource source(image);
        std::atomic<int> runState{RUN_STATE_RUN};
        PartInfo record = fstest::VolumeRecord(image);
        ASSERT_EQ(LoadFatCopy(&runState, source, record, g, nullptr), 1);
        walk = source.reads + where["notes"].size() + 1;
    }
    auto right = [&](const PartInfo& part, bool wiped) {
        const auto deleted = DeletedFiles(part);
        EXPECT_EQ(deleted.size(), kNotes);
        size_t count = 0;
        for (const auto& [path, id] : deleted) {
            const uint32_t i = uint32_t(std::stoul(path.substr(path.rfind(' ') + 1)));
            count += wiped && i % 2 ? NodeSectors(part, id).empty()
                                    : NodeBytes(part, id, image) == kvtest::PatternBytes(1000, 500 + i);
        }
        return count;
    };
    {
        CountingSource source(image);
        std::atomic<int> runState{RUN_STATE_RUN};
        EXPECT_EQ(right(Parsed(image, source, runState), false), kNotes);
        EXPECT_LE(source.reads, walk + 2 * kNotes);
    }

    for (uint32_t i = 1; i < kNotes; i += 2)
        for (uint32_t c : where["notes/note " + std::to_string(i) + ".txt"])
            kvtest::WriteAt(image, g.ClusterSector(c) * 512, std::vector<uint8_t>(512, 0));
    CountingSource source(image);
    std::atomic<int> runState{RUN_STATE_RUN};
    EXPECT_EQ(right(Parsed(image, source, runState), true), kNotes);
    EXPECT_LE(source.reads, walk + kBudget + 2 * kNotes);

    const uint64_t stopAt = walk + 300;
    std::atomic<int> stopWord{RUN_STATE_RUN};
    CountingSource stopping(image, &stopWord, stopAt);
    Parsed(image, stopping, stopWord);
    EXPECT_LE(stopping.reads, stopAt + 1);
}

} // namespace
