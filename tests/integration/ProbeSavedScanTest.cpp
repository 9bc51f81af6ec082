// kvprobe with saved scans: a stick made by the real tools is scanned and
// saved, scanned again from the saved scan, and cloned with Yes to every
// question: the clone is the stick byte for byte and says so; a damaged
// saved scan is refused and the scan starts afresh to the same list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "support/Images.h"
#include "support/OfficeFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// The program's name as the window loads it at its start.
std::string ProgramNameAsTheWindowShowsIt()
{
    kv::SetBaseDatRetryDelay(0);
    WString error;
    const std::string name = ReadBaseCfg(error) && InitSoftCfg(error) ? kv::U8(GetSoftCfg(u"ProName")) : "";
    kv::ResetConfigState();
    return name;
}

constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kDiskSectors = 120 * 2048; // 15 blocks: enough to be offered for saving

class KvProbeSaved : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
        KV_ASSERT_MADE(MakeMbrDisk(disk, kDiskSectors, {{kPartStart, 0, 0x0C}}));
        KV_ASSERT_MADE(MakeFatIn(disk, kPartStart, kDiskSectors - kPartStart));
        for (int i = 0; i < 3; ++i)
            WriteAll(dir / ("FILE" + std::to_string(i) + ".BIN"), PatternBytes(200000 + i * 7000, uint32_t(i + 3)));
        WriteAll(dir / "REPORT.DOC", MakeWordDocument("Figures of the saved scan", MakeSummaryInfo("Ann", "Bob", 0, 0)));
        const Mtools fat(disk, kPartStart);
        for (const char* name : {"FILE0.BIN", "FILE1.BIN", "FILE2.BIN", "REPORT.DOC"})
            KV_ASSERT_MADE(fat("mcopy", Quote((dir / name).string()) + " ::/" + name));
        KV_ASSERT_MADE(fat("mdel", "::/REPORT.DOC"));
    }

    CmdResult Probe(const std::string& args) const
    {
        return kvtest::Run("KV_DATA_DIR=" + Quote(data.string()) + " " + Quote(ProbeBin()) + " " + args + " 2>&1");
    }
    // The volumes, files and carved files a listing scan printed.
    static std::vector<std::string> Listed(const CmdResult& r)
    {
        std::vector<std::string> out;
        for (const std::string& line : JsonLines(r.output))
            if (!JsonField(line, "type").empty())
                out.push_back(line);
        return out;
    }
    std::string Scan(const std::string& options) const
    {
        return "scan " + Quote(disk.string()) + " " + Quote((dir / "out").string()) + " --list " + options;
    }
    fs::path SavedDataFile() const
    {
        for (const auto& e : fs::directory_iterator(data / "ScanSave"))
            if (e.path().extension() == ".dat")
                return e.path();
        return {};
    }

    TempDir dir{"probesaved"};
    fs::path disk = dir / "stick.img";
    fs::path data = dir / "data";
};

TEST_F(KvProbeSaved, AClonePastASavedScanIsTheWholeDevice)
{
    const CmdResult saved = Probe(Scan("--save"));
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    ASSERT_FALSE(SavedDataFile().empty()) << saved.output;
    const std::vector<std::string> listed = Listed(saved);
    ASSERT_GT(listed.size(), 4u) << saved.output;

    // Resumed from the saved scan: the same list.
    const CmdResult resumed = Probe(Scan("--resume"));
    ASSERT_EQ(resumed.exitCode, 0) << resumed.output;
    EXPECT_NE(resumed.output.find("Resume it?"), std::string::npos) << resumed.output;
    EXPECT_EQ(Listed(resumed), listed);

    // The clone with Yes to every question: nothing is asked, every block is
    // copied, and only then is the image called complete.
    const fs::path image = dir / "stick.KVD";
    const CmdResult clone = Probe("clone " + Quote(disk.string()) + " " + Quote(image.string()) + " --resume");
    ASSERT_EQ(clone.exitCode, 0) << clone.output;
    EXPECT_EQ(clone.output.find("Resume it?"), std::string::npos) << clone.output;
    EXPECT_NE(clone.output.find("The disk image is complete."), std::string::npos) << clone.output;
    // Its advice names the program that opens the image as the window's
    // does: the brand's ProName, from the files beside the program.
    const std::string programName = ProgramNameAsTheWindowShowsIt();
    ASSERT_FALSE(programName.empty());
    const std::string advice = "Open the image with \"Load a disk image\" in the deep recovery mode of " +
                               programName + ". Image file: " + image.string();
    EXPECT_NE(clone.output.find(advice), std::string::npos) << clone.output;
    const std::vector<std::string> lines = JsonLines(clone.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(JsonField(lines.back(), "complete"), "true") << clone.output;
    EXPECT_EQ(JsonField(lines.back(), "blocks_imaged"), "15");
    EXPECT_TRUE(ReadAll(image) == ReadAll(disk));
}

TEST_F(KvProbeSaved, ADamagedSavedScanIsRefusedAndTheScanStartsAfresh)
{
    const CmdResult saved = Probe(Scan("--save"));
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    const fs::path file = SavedDataFile();
    ASSERT_FALSE(file.empty()) << saved.output;
    std::vector<uint8_t> bytes = ReadAll(file);
    bytes.insert(bytes.end(), {'m', 'o', 'r', 'e'});
    WriteAll(file, bytes);
    const CmdResult again = Probe(Scan("--resume"));
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("Its data file is damaged"), std::string::npos) << again.output;
    EXPECT_EQ(Listed(again), Listed(saved));
}

TEST_F(KvProbeSaved, CloneArgumentsAndTargets)
{
    EXPECT_EQ(Probe("clone " + Quote(disk.string())).exitCode, 2);
    EXPECT_EQ(Probe("clone " + Quote(disk.string()) + " " + Quote((dir / "a.KVD").string()) + " --yes").exitCode, 2);
    EXPECT_EQ(Probe("clone /nonexistent/image " + Quote((dir / "a.KVD").string())).exitCode, 2);
    // The image file may not be the device itself.
    const CmdResult self = Probe("clone " + Quote(disk.string()) + " " + Quote(disk.string()));
    EXPECT_EQ(self.exitCode, 2) << self.output;
    EXPECT_EQ(fs::file_size(disk), kDiskSectors * 512);
}

} // namespace
