// Found files whose runs hold them compressed (NTFS compression; a test codec
// stands for LZNT1 here: a unit's packed bytes are its content after a 'Z')
// come out of the copy and the byte reads as their content: raw, expanded
// and hole units, the last one cut at the size. A unit that does not expand
// leaves its file kept but not whole, with the reason; unreadable sectors go
// by the read-error policy as in other files; an encrypted file is named as
// such among those not recovered.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ContentFixture.h"
#include "content/PreviewLoader.h"
#include "support/CompressibleData.h"
#include "support/FailingSectors.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kUnitBytes = 4096; // clusters of one sector, units of eight
constexpr uint64_t kHole = uint64_t(1) << 47;
constexpr uint64_t kSize = 3 * kUnitBytes + 1000;

// The volumes' layout reader while the test runs: a node's own fragments.
int TestLayout(const PartInfo&, const FileNode& node, kv::CompressedLayout& out)
{
    out.runs.clear();
    for (uint32_t i = 0; node.fragments && i < node.runInfo; ++i) {
        uint64_t start = 0, count = 0;
        std::memcpy(&start, node.fragments + i * 16, 8);
        std::memcpy(&count, node.fragments + i * 16 + 8, 8);
        out.runs.push_back(FileRun{0, count, start, count});
    }
    out.clusterSectors = 1;
    out.unitClusters = 8;
    out.expand = kvtest::ExpandZUnit;
    return 1;
}

class CompressedCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldReader = kv::GetCompressedLayoutReader(FS_NTFS);
        kv::RegisterCompressedLayoutReader(FS_NTFS, TestLayout);
        image = (tmp / "src.img").string();
        bytes = kvtest::PatternBytes(8u << 20, 66);
        for (uint64_t base : {1000, 2000, 3000, 5000}) {
            // Unit 1 expands, but not in the file at 2000, and in the one at
            // 5000 its data end early; unit 3 expands.
            bytes[(base + 8) * 512] = base == 2000 ? 'X' : base == 5000 ? 'z' : 'Z';
            bytes[(base + 20) * 512] = 'Z';
        }
        kvtest::WriteAll(image, bytes);
        out = tmp / "out";
        fs::create_directories(out);
        ctest::LoadCopyTexts(settings, options, u"Recovered");
        host.params.folder = kv::W(out.string());
        source.entries.resize(4);
    }
    void TearDown() override { kv::RegisterCompressedLayoutReader(FS_NTFS, m_oldReader); }

    // Unit 0 raw, unit 1 two sectors, unit 2 a hole, unit 3 one sector; the
    // file ends 1000 bytes into it.
    static std::vector<ctest::Extent> Runs(uint64_t base)
    {
        return {{base, 10}, {kHole, 14}, {base + 20, 1}, {kHole, 7}};
    }
    // The content of the file at base, with its unit 1 as given.
    std::vector<uint8_t> Content(uint64_t base, bool unit1 = true, const std::vector<uint8_t>* device = nullptr)
    {
        const std::vector<uint8_t>& dev = device ? *device : bytes;
        std::vector<uint8_t> want(4 * kUnitBytes, 0);
        std::memcpy(want.data(), dev.data() + base * 512, kUnitBytes);
        if (unit1)
            std::memcpy(want.data() + kUnitBytes, dev.data() + (base + 8) * 512 + 1, 1023);
        std::memcpy(want.data() + 3 * kUnitBytes, dev.data() + (base + 20) * 512 + 1, 511);
        want.resize(kSize);
        return want;
    }
    PartInfo& AddVolume(const WString& name)
    {
        source.entries.push_back(ctest::ImageRecord(image, name));
        source.entries.back().fileSystem = FS_NTFS;
        source.device = source.entries.back();
        return source.entries.back();
    }
    uint32_t AddCompressed(PartInfo& vol, const WString& name, uint64_t base, uint16_t flag = NODE_NTFS_COMPRESSED)
    {
        const uint32_t id = ctest::AddFile(vol, NODE_ID_ROOT, name, kSize, Runs(base));
        vol.GetNode(id)->flags |= flag;
        return id;
    }

    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    kvtest::TempDir tmp{"compressedcopy"};
    std::string image;
    std::vector<uint8_t> bytes;
    fs::path out;
    ctest::TreeSource source;
    ctest::ScriptedHost host;

private:
    kv::CompressedLayoutReader m_oldReader = nullptr;
};

} // namespace

TEST_F(CompressedCopy, UnitsComeBackAsTheContentUnderEveryPolicy)
{
    kvtest::FailingSectors disk(image, {3009}); // in unit 1 of the file at 3000
    std::vector<uint8_t> zeroed = bytes;
    std::fill_n(zeroed.begin() + 3009 * 512, 512, 0);
    enum Kept { kEmptied, kFirstUnit, kAll };
    const struct {
        int32_t policy;
        Kept unreadable;
        uint32_t saved, partial, failed;
    } rows[] = {
        {READ_ERROR_EMPTY_FILE, kEmptied, 2, 1, 2},
        {READ_ERROR_KEEP_PART, kFirstUnit, 2, 2, 1},
        {READ_ERROR_READ_ALL, kAll, 2, 2, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.policy);
        source.entries.resize(4);
        const WString volName = u"V" + kv::W(std::to_string(r.policy));
        PartInfo& vol = AddVolume(volName);
        AddCompressed(vol, u"whole.bin", 1000);
        AddCompressed(vol, u"damaged.bin", 2000);
        AddCompressed(vol, u"unreadable.bin", 3000);
        AddCompressed(vol, u"encrypted.bin", 4000, NODE_NTFS_ENCRYPTED);
        ctest::AddFile(vol, NODE_ID_ROOT, u"plain.bin", 512, {{1, 1}});
        host.params.readErrorPolicy = r.policy;
        CopyOutcome outcome;
        ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
        EXPECT_EQ(outcome.filesSaved, r.saved);
        EXPECT_EQ(outcome.filesPartial, r.partial);
        EXPECT_EQ(outcome.filesFailed, r.failed);
        const fs::path dir = out / "Recovered" / kv::U8(volName);
        EXPECT_EQ(kvtest::ReadAll(dir / "whole.bin"), Content(1000));
        EXPECT_EQ(kvtest::ReadAll(dir / "plain.bin"), std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 1024));
        // Written as far as it expands, zeros for the unit that does not.
        EXPECT_EQ(kvtest::ReadAll(dir / "damaged.bin"), Content(2000, false));
        const std::vector<uint8_t> got = kvtest::ReadAll(dir / "unreadable.bin");
        switch (r.unreadable) {
        case kEmptied: EXPECT_TRUE(got.empty()); break;
        case kFirstUnit:
            EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + 3000 * 512, bytes.begin() + 3008 * 512));
            break;
        case kAll: EXPECT_EQ(got, Content(3000, true, &zeroed)); break;
        }
        EXPECT_FALSE(fs::exists(dir / "encrypted.bin")) << "its clusters are not its content";
        const auto said = [&](const std::string& line) {
            for (const WString& p : outcome.problems)
                if (kv::U8(p).rfind(line, 0) == 0)
                    return true;
            return false;
        };
        EXPECT_TRUE(said("damaged.bin: the compressed data at byte 4096 do not expand (no Z)"));
        EXPECT_TRUE(said("encrypted.bin: encrypted: its content cannot be read without the owner's key"));
        EXPECT_TRUE(said(r.policy == READ_ERROR_READ_ALL ? "unreadable.bin: 1 unreadable sectors written as zeros"
                         : r.policy == READ_ERROR_KEEP_PART
                             ? "unreadable.bin: unreadable sector after 4096 bytes"
                             : "unreadable.bin: read error"));
    }
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
}

// The byte reads of the preview and of the recycle-bin names: the content,
// up to the first unit that is not whole and what of it expanded.
TEST_F(CompressedCopy, ByteReadsTakeTheContent)
{
    PartInfo& vol = AddVolume(u"V");
    const uint32_t whole = AddCompressed(vol, u"whole.bin", 1000);
    const uint32_t damaged = AddCompressed(vol, u"damaged.bin", 2000);
    const uint32_t endsEarly = AddCompressed(vol, u"short.bin", 5000);
    DevHandle dev;
    ASSERT_TRUE(vol.OpenDevice(dev));
    std::vector<uint8_t> buffer(kSize);
    EXPECT_EQ(ReadNodeBytes(dev, vol, whole, 0, buffer), kSize);
    EXPECT_EQ(buffer, Content(1000));
    std::vector<uint8_t> tail(2000);
    EXPECT_EQ(ReadNodeBytes(dev, vol, whole, kSize - 2000, tail), 2000u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), Content(1000).end() - 2000));
    EXPECT_EQ(ReadNodeBytes(dev, vol, damaged, 0, buffer), kUnitBytes);
    EXPECT_EQ(ReadNodeBytes(dev, vol, endsEarly, 0, buffer), kUnitBytes + 1023);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kUnitBytes + 1023, Content(5000).begin()));
    // Their clusters are never handed on as runs.
    std::vector<FileRun> runs;
    EXPECT_EQ(GetNodeRuns(vol, whole, runs), 0);
    dev.Close();
}
