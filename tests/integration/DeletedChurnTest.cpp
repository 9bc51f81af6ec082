// Deleted files of volumes used for a while (tests/support/ChurnVolume.h):
// FAT32 by mtools with 512-byte, 4 KiB and 8 KiB clusters, exFAT by
// exfat-fuse and NTFS by ntfs-3g, fillers deleted, big files written into
// their holes, a part deleted, sometimes more written over it. A file whose
// sectors still hold it is never failed nor given other bytes, and one that
// lies in one run comes back byte for byte as recovered; where the records
// name every cluster (NTFS) no file is called recovered with other bytes.
// The benchmark bench_deleted_churn runs the same over many seeds.
#include <gtest/gtest.h>

#include "support/ChurnVolume.h"

namespace {

struct Case {
    churn::Fs fs;
    uint64_t mib;
    const char* mkfs;
    uint32_t seed;
    uint32_t after;
};

TEST(DeletedChurn, IntactFilesComeBackWholeAndNoneIsCalledRecoveredWithAnothersBytesWhereTheVolumeTells)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mkfs.exfat", "mkntfs"}));
    const Case cases[] = {
        {churn::Fs::Fat32, 96, "-F 32 -s 1", 1, 0},
        {churn::Fs::Fat32, 300, "-F 32 -s 8", 2, 12},
        {churn::Fs::Fat32, 600, "-F 32 -s 16", 3, 0},
        {churn::Fs::Exfat, 96, "", 1, 0},
        {churn::Fs::Exfat, 96, "", 2, 12},
        {churn::Fs::Ntfs, 96, "", 1, 0},
        {churn::Fs::Ntfs, 96, "", 3, 0},
    };
    const kvtest::TempDir work("churn");
    churn::Tally all;
    for (const Case& c : cases) {
        SCOPED_TRACE(churn::FsName(c.fs) + " " + c.mkfs + ", seed " + std::to_string(c.seed));
        churn::Options o;
        o.fs = c.fs;
        o.mib = c.mib;
        o.mkfs = c.mkfs;
        o.seed = c.seed;
        o.after = c.after;
        churn::Volume v;
        KV_ASSERT_MADE(churn::Make(work.path(), o, v));
        churn::Tally t;
        KV_ASSERT_MADE(churn::Judge(v, work / "out", t));
        std::string faults;
        for (const std::string& f : t.faults)
            faults += "\n  " + f;
        EXPECT_GT(t.intactContiguous, 0u);
        EXPECT_EQ(t.wrongIntact, 0u) << faults;
        EXPECT_EQ(t.intactFailed, 0u) << faults;
        EXPECT_EQ(t.intactContiguousLost, 0u) << faults;
        // No record of these was reused: every cluster a deleted file was
        // given since is named by a record or the $Bitmap.
        if (c.fs == churn::Fs::Ntfs) {
            EXPECT_EQ(t.wrong, 0u) << faults;
        }
        all.Add(t);
    }
    // Files overwritten since were found and told apart.
    EXPECT_GT(all.notWhole, 0u);
    RecordProperty("false_alarms", int(all.falseAlarms));
}

} // namespace
