/*
 * Builds test disk images with the real tools: mkfs.fat and mtools for FAT32, ntfs-3g for the NTFS
 * copy, sfdisk and dd for the MBR disk. Each function writes the original files first, so the
 * result can be compared with them. It then formats a sparse volume file, fills it, deletes some
 * files, and records what it deleted in out. Each command's failure text is returned at once,
 * which can leave out partly filled. An empty string means the image was made.
 */
#include "e2e/E2eImages.h"

#include "content/PictureFixture.h"
#include "support/Images.h"
#include "support/TestSupport.h"

#include <cstdlib>

namespace e2e {

namespace {

using kvtest::Quote;

// Partitions of a table count from 50 MiB on; 64 MiB is also the smallest
// size mkfs.fat makes FAT32 of.
constexpr uint64_t kNtfsSectors = 64u << 11;
// 64 << 11 is 131072 sectors of 512 bytes, which is 64 MiB.
constexpr uint64_t kFatSectors = 64u << 11;
// Sector 2048 (1 MiB) is where the first partition starts, and the same gap is left after the last
// one.
constexpr uint64_t kFirst = 2048;

// Stderr is merged into the output. A success gives an empty string; a failure gives the command
// and its output, which the callers return unchanged.
std::string Run(const std::string& cmd)
{
    const kvtest::CmdResult r = kvtest::Run(cmd + " 2>&1");
    return r.exitCode == 0 ? std::string() : cmd + ": " + r.output;
}

// The parent folders are created first, so nested paths like Documents/Reports/2023 can be written
// directly.
void Write(const fs::path& file, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(file.parent_path());
    kvtest::WriteAll(file, bytes);
}

// This prefix goes before every mtools command: MTOOLS_SKIP_CHECK=1 skips its checks of the image,
// and the UTF-8 locale is set for the unicode names.
const std::string kMtools = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";

} // namespace

std::string MakeTwoVolumeDisk(const fs::path& dir, TwoVolumeDisk& out)
{
    out.originals = dir / "originals";
    const fs::path ntfsSrc = out.originals / "ntfs";
    const fs::path fatSrc = out.originals / "fat";

    // NTFS: a tree, several scripts, and a file deleted after writing.
    Write(ntfsSrc / "Documents/Reports/2023/summary.txt", kvtest::PatternBytes(4100, 11));
    Write(ntfsSrc / "Documents/Reports/2023/budget.xlsx", kvtest::PatternBytes(23000, 12));
    Write(ntfsSrc / "Documents/Фото отпуска/море.jpg", ptest::MakeJpeg(320, 240));
    Write(ntfsSrc / "Documents/日本語のメモ.txt", kvtest::PatternBytes(900, 13));
    Write(ntfsSrc / "Documents/old draft.txt", kvtest::PatternBytes(7000, 14));
    const fs::path ntfsVol = dir / "ntfs.img";
    // The sparse file is 131072 * 512 = 67108864 bytes, formatted in place.
    kvtest::MakeSparseFile(ntfsVol, kNtfsSectors * 512);
    if (const kvtest::Made m = kvtest::FormatNtfs(ntfsVol); !m.ok())
        return m.why();
    {
        // This block holds the mount only while the files are copied and the draft is removed.
        kvtest::Mount m(ntfsVol, "ntfs-3g {img} {dir}");
        if (!m.ok())
            return m.error();
        // The trailing "/." copies the folder's contents, not the folder itself, into the volume's
        // root.
        if (std::string e = Run("cp -r " + Quote(ntfsSrc.string()) + "/. " + Quote(m.dir().string())); !e.empty())
            return e;
        // The draft is removed through the mounted file system so that NTFS records it as deleted;
        // its original stays under originals.
        fs::remove(m.dir() / "Documents/old draft.txt");
        out.ntfsDeleted = {"Documents/old draft.txt"};
    }

    // FAT32: pictures in folders, a long unicode name, a fragmented file and
    // two deleted files.
    for (int n = 1; n <= 4; ++n)
        Write(fatSrc / "Pictures/Holiday" / ("IMG_000" + std::to_string(n) + ".jpg"), ptest::MakeJpeg(400 + 40 * n, 300));
    Write(fatSrc / "Pictures/Smørrebrød und Grüße.txt", kvtest::PatternBytes(3000, 21));
    Write(fatSrc / "notes.txt", kvtest::PatternBytes(1500, 22));
    const fs::path fatVol = dir / "fat.img";
    kvtest::MakeSparseFile(fatVol, kFatSectors * 512);
    if (const kvtest::Made m = kvtest::FormatFat(fatVol, "-F 32"); !m.ok())
        return m.why();
    const std::string i = " -i " + Quote(fatVol.string()) + " ";
    // The cd and the shell's "*" make mcopy -s copy the tree with the same paths relative to the
    // root.
    if (std::string e = Run("cd " + Quote(fatSrc.string()) + " && " + kMtools + "mcopy -s" + i + "* ::/"); !e.empty())
        return e;
    // mtools takes the free cluster after the last one it gave, wrapping at
    // the end: two holes, the rest of the volume filled, and a file larger
    // than what is left at the end lies in three pieces.
    const fs::path scratch = dir / "scratch";
    fs::create_directories(scratch);
    // This 128 KiB file is copied twice and then deleted, leaving two 131072-byte holes around
    // accounts.dat.
    Write(scratch / "hole", kvtest::PatternBytes(131072, 30));
    const fs::path archive = fatSrc / "Pictures/Archive";
    Write(archive / "accounts.dat", kvtest::PatternBytes(300000, 31));
    const auto copy = [&](const fs::path& from, const std::string& to) {
        return Run(kMtools + "mcopy" + i + Quote(from.string()) + " " + Quote("::/" + to));
    };
    // All five commands run while the list is built, in this order, before any result is checked;
    // the loop returns the first non-empty error.
    for (std::string e : {Run(kMtools + "mmd" + i + "::/Pictures/Archive"), copy(scratch / "hole", "Pictures/Archive/h1"),
                          copy(archive / "accounts.dat", "Pictures/Archive/accounts.dat"),
                          copy(scratch / "hole", "Pictures/Archive/h2"),
                          Run(kMtools + "mdel" + i + "::/Pictures/Archive/h1 ::/Pictures/Archive/h2")})
        if (!e.empty())
            return e;
    // tr keeps only the digits of the "bytes free" line, so "1,234,567 bytes free" becomes
    // 1234567.
    const kvtest::CmdResult free = kvtest::Run(kMtools + "mdir" + i + "::/ | grep 'bytes free' | tr -cd 0-9");
    const uint64_t freeBytes = std::strtoull(free.output.c_str(), nullptr, 10);
    // Less than 1 MiB means the count was not read, so the build stops here.
    if (freeBytes < (1u << 20))
        return "mdir gave no free space: " + free.output;
    // Free space is left for the two holes plus 16384 bytes. That gives ledger.bin (200000 bytes)
    // 16384 bytes at the end, 131072 in the first hole and the remaining 52544 in the second:
    // three pieces.
    Write(scratch / "filler", std::vector<uint8_t>(freeBytes - 2 * 131072 - 16384, 0));
    Write(archive / "ledger.bin", kvtest::PatternBytes(200000, 32));
    for (std::string e : {copy(scratch / "filler", "Pictures/Archive/old backup.img"),
                          copy(archive / "ledger.bin", "Pictures/Archive/ledger.bin")})
        if (!e.empty())
            return e;
    // The filler's copy under originals gives the volume's largest file an original to compare
    // with.
    fs::copy_file(scratch / "filler", archive / "old backup.img");
    fs::remove_all(scratch);
    // These files are deleted only after the fragmented file is in place, so their freed clusters
    // do not take its pieces.
    out.fatDeleted = {"Pictures/Holiday/IMG_0003.jpg", "notes.txt"};
    for (const std::string& gone : out.fatDeleted)
        if (std::string e = Run(kMtools + "mdel" + i + Quote("::/" + gone)); !e.empty())
            return e;

    // One disk: both volumes behind an MBR.
    out.image = dir / "disk.img";
    // The FAT32 partition starts at 2048 + 131072 = 133120.
    const uint64_t fatFirst = kFirst + kNtfsSectors;
    // The disk is (133120 + 131072 + 2048) * 512 bytes, which keeps a 2048-sector tail after the
    // FAT32 partition.
    kvtest::MakeSparseFile(out.image, (fatFirst + kFatSectors + kFirst) * 512);
    const std::string q = Quote(out.image.string());
    // The "\\n" reaches printf as backslash-n, which it turns into the newlines sfdisk reads. Type
    // 7 is the NTFS entry and c is FAT32 with LBA.
    const std::string table = "label: dos\\nstart=" + std::to_string(kFirst) + ", size=" + std::to_string(kNtfsSectors) +
                              ", type=7\\nstart=" + std::to_string(fatFirst) + ", size=" + std::to_string(kFatSectors) +
                              ", type=c\\n";
    if (std::string e = Run("printf '" + table + "' | sfdisk -q " + q); !e.empty())
        return e;
    // conv=notrunc keeps the partition table and the other volume already written; sparse skips
    // all-zero blocks.
    for (auto [vol, first] : {std::pair{ntfsVol, kFirst}, std::pair{fatVol, fatFirst}})
        if (std::string e = Run("dd if=" + Quote(vol.string()) + " of=" + q + " bs=512 seek=" + std::to_string(first) +
                                " conv=notrunc,sparse status=none");
            !e.empty())
            return e;
    fs::remove(ntfsVol);
    fs::remove(fatVol);
    return {};
}

std::string MakeFormattedCard(const fs::path& dir, FormattedCard& out)
{
    out.originals = dir / "card-originals";
    for (int i = 1; i <= 3; ++i)
        Write(out.originals / ("DSC_10" + std::to_string(i) + ".jpg"), ptest::MakeJpeg(640, 480 - 40 * i, false, 85));
    out.image = dir / "card.img";
    kvtest::MakeSparseFile(out.image, kFatSectors * 512);
    const std::string q = Quote(out.image.string());
    if (const kvtest::Made m = kvtest::FormatFat(out.image, "-F 32"); !m.ok())
        return m.why();
    // The copy fills the fresh FAT32 volume, and the second FormatFat after it leaves the picture
    // data under an empty file system.
    if (std::string e = Run("cd " + Quote(out.originals.string()) + " && " + kMtools + "mcopy -i " + q + " * ::/");
        !e.empty())
        return e;
    // Formatted again: a new, empty file system over the old data.
    return kvtest::FormatFat(out.image, "-F 32").why();
}

} // namespace e2e
