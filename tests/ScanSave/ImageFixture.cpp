/*
 * Builds the disk images and the scan state that the saved-scan tests compare. DataDir gives each
 * test its own data folder through the KV_DATA_DIR environment variable and turns file-system
 * parsing on; its destructor frees the sector store and unsets the variable. FatImage builds a
 * partitioned FAT image with the command-line tools and deletes one of its files. UseImage makes
 * an image the current scan record before a scan, and Listing turns the global result set into
 * sorted text lines afterwards. Listing can also hand back each file's bytes, so two scans can be
 * compared line by line and byte by byte.
 */
#include "ImageFixture.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ScanFixture.h"
#include "config/CfgTable.h"
#include "device/DevEnum.h"
#include "device/DevHandle.h"
#include "device/FileRun.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Images.h"
#include "support/OfficeFixtures.h"

namespace fs = std::filesystem;

namespace savetest {

namespace {
using kvtest::Quote;

// ASSERT_EQ returns only from Sh, so its callers keep running after a failed command; the failure
// message carries the command and its output.
void Sh(const std::string& cmd)
{
    const auto r = kvtest::Run(cmd);
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

void Expect(const kvtest::Made& made) { KV_ASSERT_MADE(made); }
} // namespace

DataDir::DataDir()
{
    ::setenv("KV_DATA_DIR", dir.path().c_str(), 1);
    // The options member is scoped, so this setting applies only to the test that owns the
    // DataDir.
    options.Set(&kv::EngineOptions::parseFileSys, true);
}

DataDir::~DataDir()
{
    // The last scan's store outlives its run; the next test starts clean.
    FreeSectorInfoStore();
    ::unsetenv("KV_DATA_DIR");
}

FatImage::FatImage(const fs::path& dir)
{
    image = dir / "stick.img";
    // at is the mtools offset suffix: the partition starts at sector 2048, so the file system lies
    // 2048 * 512 = 1048576 bytes into the image.
    const std::string img = Quote(image.string()), at = "@@" + std::to_string(2048 * 512);
    // The sfdisk script writes a dos label with one partition, type c, that starts at sector 2048
    // and runs to the end of the image.
    Sh("truncate -s 120M " + img + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + img);
    // 120 MiB is 120 * 2048 sectors; leaving out the first MiB before the partition gives (120 -
    // 1) * 2048 = 243712 sectors for the file system.
    Expect(kvtest::MakeFatIn(image, 2048, (120 - 1) * 2048));
    files["REPORT.DOC"] = kvtest::MakeWordDocument("Quarterly figures for the saved scan test",
                                                   kvtest::MakeSummaryInfo("Ann", "Bob", 0, 0));
    files["NOTES.TXT"] = kvtest::PatternBytes(70000, 7);
    files["PHOTOS.BIN"] = kvtest::PatternBytes(300000, 9);
    // Each file is first written into dir so that mcopy can copy it into the image root; the map
    // holds the same bytes for later comparison.
    for (const auto& [name, bytes] : files) {
        kvtest::WriteAll(dir / name, bytes);
        Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + at + " " + Quote((dir / name).string()) + " ::" + name);
    }
    // REPORT.DOC is deleted only after every copy. Its bytes stay in files, so a test can compare
    // them with what the scan recovers.
    Sh("MTOOLS_SKIP_CHECK=1 mdel -i " + img + at + " ::REPORT.DOC");
}

std::vector<std::string> Listing(std::map<std::string, std::vector<uint8_t>>* contents)
{
    std::vector<std::string> lines;
    // Only entries from RESULT_ENTRY_FINDFILE on are listed. An entry that can't be read, or that
    // has no tree, adds no lines.
    for (uint32_t entry = RESULT_ENTRY_FINDFILE; entry < g_ResultSet.EntryCount(); ++entry) {
        PartInfo part;
        if (!g_ResultSet.GetEntry(entry, part) || !part.TreeIfAny())
            continue;
        // Node ids start at 1, and directories are left out, so only files appear in the listing.
        for (uint32_t id = 1; id < part.NodeCount(); ++id) {
            const FileNode* n = part.GetNode(id, 1);
            if (!n || n->IsDir())
                continue;
            std::string path = kv::U8(n->Name());
            // The loop climbs parent links until it meets a node that is its own parent, or a
            // missing one, and it adds no name for that node. A file B in folder A under the root
            // becomes "A/B".
            for (const FileNode* p = part.GetNode(n->parentId, 1); p && p->id != p->parentId;
                 p = part.GetNode(p->parentId, 1))
                path = kv::U8(p->Name()) + "/" + path;
            // A line looks like "5 FAT32 DIR/NAME.TXT 70000 @1234 kind 2". It holds the entry, the
            // file-system name, the path, the size, the data start and the kind.
            const std::string line = std::to_string(entry) + " " + kv::U8(part.fsName) + " " + path + " " +
                                     std::to_string(n->size) + " @" + std::to_string(n->dataStart) + " kind " +
                                     std::to_string(n->Kind());
            lines.push_back(line);
            if (!contents)
                continue;
            std::vector<FileRun> runs;
            DevHandle dev;
            std::vector<uint8_t> bytes;
            // If the runs or the device can't be had, bytes stays empty, but the line still gets
            // an entry in contents.
            if (GetNodeRuns(part, id, runs) && part.OpenDevice(dev)) {
                for (const FileRun& r : runs) {
                    // Runs are read in whole 512-byte sectors, so the total can be longer than the
                    // file.
                    std::vector<uint8_t> piece(r.sectorCount * 512);
                    dev.ReadSectors(piece.data(), r.startSector, uint32_t(r.sectorCount));
                    bytes.insert(bytes.end(), piece.begin(), piece.end());
                }
                const uint64_t size = n->size; // a packed field: copied before use
                // A 70000-byte file held in 137 sectors reads 70144 bytes and is cut back here to
                // 70000.
                bytes.resize(std::min<size_t>(bytes.size(), size));
            }
            (*contents)[line] = bytes;
        }
    }
    // Sorting makes the listing independent of entry and node order, so two scans of the same
    // image compare equal.
    std::sort(lines.begin(), lines.end());
    return lines;
}

void UseImage(const fs::path& image, const WString& savedScan)
{
    PartInfo record;
    // A failed ASSERT_TRUE returns from UseImage before the shared record is touched.
    ASSERT_TRUE(MakeImageFilePartInfo(kv::W(image.string()), record));
    record.scanOp = 1; // a disk image is scanned in the deep mode
    record.savedScanPath = savedScan;
    scantest::Record() = record;
    // The flag is cleared before InitDeepScanParams, so a value left by an earlier test doesn't
    // carry over.
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(record);
    // The snapshot is taken of the record stored in scantest::Record(), not of the local copy.
    TakeScanSnapshot(scantest::Record());
}

} // namespace savetest
