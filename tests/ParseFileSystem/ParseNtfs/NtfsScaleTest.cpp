// The look-ups of the NTFS parser grow with the volume, not with its square:
// generated volumes at two sizes, with the work the parser reports ($MFT
// runs stepped, attribute-list entries compared) and the listing each gives.
#include <gtest/gtest.h>

#include <map>

#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/NtfsVolumeWriter.h"

using namespace kv::ntfs;
namespace nv = kvtest::ntfsvol;

namespace {

std::u16string Name(const char* format, uint32_t i)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, i);
    return std::u16string(buf, buf + std::strlen(buf));
}

struct Parsed {
    std::vector<uint8_t> image;
    PartInfo part;
    NtfsParseReport report;

    // Ids by path, of every node under the root.
    std::map<std::string, uint32_t> Paths() const
    {
        std::map<std::string, uint32_t> out;
        for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
            if (part.GetNode(id))
                out[fstest::NodePath(part, id)] = id;
        return out;
    }
};

Parsed Parse(std::vector<uint8_t> image)
{
    Parsed p;
    p.image = std::move(image);
    p.part.kind = PART_KIND_VOLUME;
    p.part.fileSystem = FS_NTFS;
    p.part.sectorCount = p.image.size() / 512;
    std::copy_n(p.image.begin(), 512, p.part.bootSector);
    kv::MemorySectorSource src(p.image);
    std::atomic<int> run{0};
    EXPECT_EQ(ParseNtfsVolume(&run, p.part, src, fstest::Env(), &p.report), 1);
    return p;
}

// Work at n and at 2n: twice the entries may cost twice the work, and a
// little more where a look-up halves a sorted list (one more step each).
void ExpectLinear(uint64_t small, uint64_t big, double slack, const char* what)
{
    EXPECT_GT(small, 0u) << what;
    EXPECT_LE(double(big), (2.0 + slack) * double(small)) << what << ": " << small << " then " << big;
}

TEST(NtfsScale, RecordsOfAFragmentedTableArePlacedWithoutWalkingItsRuns)
{
    uint64_t steps[2] = {};
    for (int k = 0; k < 2; ++k) {
        // One cluster per run: a run list of n / 4 pairs, most of it in
        // extension records the table's attribute list names.
        const uint32_t n = 2000u << k;
        nv::VolumeWriter v(n, true);
        const uint32_t folder = v.Add(nv::Folder(u"small"));
        std::vector<uint32_t> records;
        while (records.size() + 100 < n / 2)
            records.push_back(v.Add(nv::File(Name("f%05u.txt", uint32_t(records.size())), folder, 100)));
        const std::vector<nv::Run> runs = v.MftRuns();
        const Parsed p = Parse(v.Finish());
        steps[k] = p.report.mftRunSteps;
        EXPECT_EQ(p.part.TreeIfAny()->mftExtentCount, runs.size()) << "the table's runs from its extension records";
        // Every file with its data in its own record, read back from there.
        const auto paths = p.Paths();
        kv::MemorySectorSource src(p.image);
        for (size_t i = 0; i < records.size(); ++i) {
            const auto it = paths.find("small/" + kv::U8(Name("f%05u.txt", uint32_t(i))));
            ASSERT_NE(it, paths.end()) << i;
            const FileNode* f = p.part.GetNode(it->second);
            ASSERT_TRUE(f->flags & NODE_RESIDENT);
            const uint64_t cluster = runs[records[i] / 4].first;
            EXPECT_EQ(uint64_t(f->dataStart), cluster * 8 + (records[i] % 4) * 2) << i;
            uint8_t data[100] = {};
            ASSERT_EQ(ReadNtfsResidentData(src, f->dataStart, 1024, 0, data, 100), 100u);
            EXPECT_EQ(data[0], 'a' + records[i] % 26);
        }
    }
    ExpectLinear(steps[0], steps[1], 0.1, "$MFT runs looked at");
}

TEST(NtfsScale, AFileInManyExtensionRecordsTakesEachPieceOnce)
{
    uint64_t steps[2] = {};
    for (int k = 0; k < 2; ++k) {
        // Runs back and forth over two clusters, about 300 to a record.
        const uint32_t runs = 30000u << k;
        nv::VolumeWriter v(300 + runs / 250, false);
        const uint64_t at = v.Allocate(4);
        std::vector<nv::Run> list;
        for (uint32_t i = 0; i < runs; ++i)
            list.emplace_back(at + (i % 2) * 2, 1);
        v.Add(nv::File(u"fragmented.bin", 5, uint64_t(runs) * nv::kClusterBytes - 10, list));
        const Parsed p = Parse(v.Finish());
        steps[k] = p.report.listEntrySteps;
        EXPECT_GE(p.report.extensionRecords, runs / 350);
        const auto paths = p.Paths();
        ASSERT_TRUE(paths.count("fragmented.bin"));
        FileNode* f = const_cast<PartInfo&>(p.part).GetNode(paths.at("fragmented.bin"));
        EXPECT_EQ(uint64_t(f->size), uint64_t(runs) * nv::kClusterBytes - 10);
        std::vector<NtfsRun> got;
        ASSERT_TRUE(GetNtfsFileRuns(p.part, *f, got));
        ASSERT_EQ(got.size(), runs);
        for (uint32_t i = 0; i < runs; i += 997)
            EXPECT_EQ(got[i].lcn, at + (i % 2) * 2) << i;
    }
    ExpectLinear(steps[0], steps[1], 0.1, "attribute-list entries compared");
}

} // namespace
