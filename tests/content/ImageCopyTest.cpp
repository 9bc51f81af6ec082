// Copy-out on real NTFS, FAT32 and exFAT images made with the real tools
// (through the harness, which lists with the parsers and copies through the
// engine), and the refusal of output folders that lie on the source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ContentFixture.h"
#include "content/OutputGuard.h"

namespace fs = std::filesystem;
using kvtest::Quote;

namespace {

struct Sample {
    std::string path;
    size_t size;
    uint32_t seed;
};
const Sample kSamples[] = {
    {"docs/note.txt", 300, 1},            // resident on NTFS
    {"docs/deep/big.bin", 5 << 20, 2},    // more than one 4 MiB read
    {"top.bin", 70001, 3},
    {"empty.txt", 0, 4},
};
// 2020-05-06 07:08:10 UTC (an even second: FAT keeps two-second times).
constexpr time_t kMtime = 1588748890;

void Populate(const fs::path& root)
{
    for (const Sample& s : kSamples) {
        fs::create_directories((root / s.path).parent_path());
        kvtest::WriteAll(root / s.path, kvtest::PatternBytes(s.size, s.seed));
        const timespec t[2] = {{kMtime, 0}, {kMtime, 0}};
        utimensat(AT_FDCWD, (root / s.path).c_str(), t, 0);
    }
}

std::string Probe() { return kvtest::BinPath("kvprobe"); }

void ExpectRecovered(const fs::path& image, const fs::path& out)
{
    if (!fs::exists(Probe()))
        GTEST_SKIP() << "kvprobe not built";
    const auto r = kvtest::Run(Quote(Probe()) + " recover " + Quote(image.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const Sample& s : kSamples) {
        const fs::path f = out / "0" / s.path;
        ASSERT_TRUE(fs::exists(f)) << s.path << "\n" << r.output;
        EXPECT_EQ(kvtest::ReadAll(f), kvtest::PatternBytes(s.size, s.seed)) << s.path;
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kMtime) << s.path;
    }
}

TEST(ImageCopy, Ntfs)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    kvtest::TempDir dir("ntfs");
    const fs::path img = dir / "vol.img";
    kvtest::MakeSparseFile(img, 32u << 20);
    ASSERT_EQ(kvtest::Run("mkntfs -F -Q " + Quote(img.string()) + " >/dev/null 2>&1").exitCode, 0);
    {
        kvtest::Mount m(img, "ntfs-3g {img} {dir}");
        ASSERT_TRUE(m.ok()) << m.error();
        Populate(m.dir());
    }
    ExpectRecovered(img, dir / "out");
}

TEST(ImageCopy, Fat32)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
    kvtest::TempDir dir("fat");
    const fs::path img = dir / "vol.img";
    kvtest::MakeSparseFile(img, 64u << 20);
    ASSERT_EQ(kvtest::Run("mkfs.fat -F 32 " + Quote(img.string()) + " >/dev/null 2>&1").exitCode, 0);
    const fs::path src = dir / "src";
    Populate(src);
    const std::string i = " -i " + Quote(img.string());
    ASSERT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mmd" + i + " ::/docs ::/docs/deep 2>&1").exitCode, 0);
    for (const Sample& s : kSamples)
        ASSERT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mcopy -m" + i + " " + Quote((src / s.path).string()) + " ::/" +
                              s.path + " 2>&1")
                      .exitCode,
                  0);
    ExpectRecovered(img, dir / "out");
}

TEST(ImageCopy, Exfat)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOLS("mkfs.exfat", "mount.exfat-fuse", "losetup");
    kvtest::TempDir dir("exfat");
    const fs::path img = dir / "vol.img";
    kvtest::MakeSparseFile(img, 32u << 20);
    ASSERT_EQ(kvtest::Run("mkfs.exfat " + Quote(img.string()) + " >/dev/null 2>&1").exitCode, 0);
    {
        // exfat-fuse run by root wants a block device.
        const auto loop = kvtest::Run("losetup -f --show " + Quote(img.string()));
        ASSERT_EQ(loop.exitCode, 0) << loop.output;
        const std::string dev = loop.output.substr(0, loop.output.find('\n'));
        {
            kvtest::Mount m(dev, "mount.exfat-fuse {img} {dir} >/dev/null 2>&1");
            ASSERT_TRUE(m.ok()) << m.error();
            Populate(m.dir());
        }
        kvtest::Run("losetup -d " + Quote(dev));
    }
    ExpectRecovered(img, dir / "out");
}

// Mounts of anonymous devices, traced by what their mountinfo line says.
TEST(OutputGuard, MountsAreTracedOrMarkedUnknown)
{
    kvtest::TempDir dir("mounts");
    const fs::path image = dir / "vol.img";
    kvtest::MakeSparseFile(image, 1 << 20);
    struct stat img {};
    ASSERT_EQ(stat(image.c_str(), &img), 0);
    const std::string d = dir.path().string();
    kv::StorageSet here; // the file system of the scratch folder
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(kv::CollectFolderStorage(fd, here));
    close(fd);
    const struct {
        kv::MountEntry mount;
        bool unknown;
        bool reachesHere;
    } rows[] = {
        {{"tmpfs", "tmpfs", "rw,size=1m"}, false, false},
        {{"nfs4", "server:/export", "rw"}, false, false},
        {{"fuse.sshfs", "me@host:/x", "rw"}, false, false},
        {{"overlay", "overlay", "rw,lowerdir=/usr,upperdir=" + d + ",workdir=" + d}, false, true},
        {{"overlay", "overlay", "rw,lowerdir=/a:/b"}, false, false}, // read-only: nothing is written
        {{"overlay", "overlay", "rw,upperdir=/no/such/upper,workdir=/no/such/work"}, true, false},
        {{"fuse.ntfs-3g", image.string(), "rw"}, false, true},
        {{"fuse.bindfs", d, "rw"}, false, true},
        {{"zfs", "pool/data", "rw"}, true, false},
        {{"fuse.something", "something", "rw"}, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mount.fsType + " " + r.mount.source);
        kv::StorageSet set;
        kv::CollectMountStorage(r.mount, set);
        EXPECT_EQ(set.unknown, r.unknown);
        EXPECT_EQ(here.Intersects(set), r.reachesHere);
    }
    kv::StorageSet fuse;
    kv::CollectMountStorage({"fuse.ntfs-3g", image.string(), "rw"}, fuse);
    EXPECT_EQ(fuse.files.count({img.st_dev, img.st_ino}), 1u);

    // An overlay's mountinfo line, its upper folder's comma and blank escaped.
    fs::create_directories(dir / "up,per" / "with blank");
    const fs::path info = dir / "mountinfo";
    const std::string line = "99 20 0:77 / /merged rw,relatime shared:1 - overlay overlay rw,lowerdir=/l,upperdir=" +
                             d + "/up\\,per/with\\040blank,workdir=/w\n";
    kvtest::WriteAll(info, line.data(), line.size());
    kv::MountEntry m;
    ASSERT_TRUE(kv::FindMount(makedev(0, 77), m, info.string()));
    EXPECT_EQ(m.fsType, "overlay");
    kv::StorageSet upper;
    kv::CollectMountStorage(m, upper);
    EXPECT_FALSE(upper.unknown);
    EXPECT_TRUE(here.Intersects(upper));
    EXPECT_FALSE(kv::FindMount(makedev(0, 78), m, info.string()));
}

// A folder inside a FUSE mount of the source image: found through the
// mount's source in /proc/self/mountinfo.
TEST(OutputGuard, FolderInsideAFuseMountOfTheSourceImage)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    kvtest::TempDir dir("guard");
    const fs::path img = dir / "vol.img";
    kvtest::MakeSparseFile(img, 16u << 20);
    ASSERT_EQ(kvtest::Run("mkntfs -F -Q " + Quote(img.string()) + " >/dev/null 2>&1").exitCode, 0);
    kvtest::Mount m(img, "ntfs-3g {img} {dir}");
    ASSERT_TRUE(m.ok()) << m.error();
    fs::create_directories(m.dir() / "out");
    const PartInfo source = ctest::ImageRecord(img.string(), u"vol");
    EXPECT_EQ(kv::CheckOutputFolder((m.dir() / "out").string(), source), kv::OUTPUT_FOLDER_ON_SOURCE);
    // Beside the image on the same file system is another matter.
    fs::create_directories(dir / "beside");
    EXPECT_EQ(kv::CheckOutputFolder((dir / "beside").string(), source), kv::OUTPUT_FOLDER_OK);
    EXPECT_EQ(kv::CheckOutputFolder((dir / "missing").string(), source), kv::OUTPUT_FOLDER_MISSING);

    // The engine refuses it before writing anything.
    ctest::ScriptedHost host;
    ctest::LoadCopyTexts(u"Recovered");
    ctest::TreeSource src;
    src.entries.resize(4);
    src.entries.push_back(source);
    ctest::AddFile(src.entries.back(), NODE_ID_ROOT, u"f.bin", 512, {{0, 1}});
    SetCurrentDevice(src.entries.back());
    host.params.folder = kv::W((m.dir() / "out").string());
    EXPECT_EQ(RecoverCheckedFilesFrom(src, 1, 512), 0);
    EXPECT_TRUE(host.Said("The output folder is on the volume being recovered."));
    EXPECT_TRUE(fs::is_empty(m.dir() / "out"));
    ctest::ClearCopyTexts();
}

// A folder on a partition of the source disk, the disk being a loop device
// with partitions.
TEST(OutputGuard, FolderOnAPartitionOfTheSourceDisk)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOLS("sfdisk", "mkntfs", "ntfs-3g", "losetup");
    kvtest::TempDir dir("guarddisk");
    const fs::path img = dir / "disk.img";
    kvtest::MakeSparseFile(img, 64u << 20);
    ASSERT_EQ(kvtest::Run("printf 'start=2048,size=40960,type=7\\nstart=43008,type=7\\n' | sfdisk -q " +
                          Quote(img.string()) + " 2>&1")
                  .exitCode,
              0);
    const std::string region = " -o " + std::to_string(2048 * 512) + " --sizelimit " + std::to_string(40960 * 512) + " ";
    {
        const auto rw = kvtest::Run("losetup -f --show" + region + Quote(img.string()));
        ASSERT_EQ(rw.exitCode, 0) << rw.output;
        const std::string dev = rw.output.substr(0, rw.output.find('\n'));
        const auto mk = kvtest::Run("mkntfs -F -Q -p 2048 " + Quote(dev) + " 2>&1");
        kvtest::Run("losetup -d " + Quote(dev));
        ASSERT_EQ(mk.exitCode, 0) << mk.output;
    }
    kvtest::LoopDevice loop(img, false);
    ASSERT_TRUE(loop.ok()) << loop.error();
    // The first partition through a loop device of its own over the same
    // file (partition scanning of loop devices is not available everywhere).
    const auto p1 = kvtest::Run("losetup -r -f --show" + region + Quote(img.string()));
    ASSERT_EQ(p1.exitCode, 0) << p1.output;
    const std::string part1 = p1.output.substr(0, p1.output.find('\n'));
    struct Detach {
        std::string dev;
        ~Detach() { kvtest::Run("losetup -d " + Quote(dev)); }
    } detach{part1};
    kvtest::Mount m(part1, "ntfs-3g -o ro {img} {dir} 2>&1");
    ASSERT_TRUE(m.ok()) << m.error();

    PartInfo disk;
    disk.kind = PART_KIND_DISK;
    disk.devicePath = kv::W(loop.device());
    EXPECT_EQ(kv::CheckOutputFolder(m.dir().string(), disk), kv::OUTPUT_FOLDER_ON_SOURCE);
    PartInfo second; // the partition itself
    second.kind = PART_KIND_VOLUME;
    second.devicePath = kv::W(part1); // a partition: its disk and siblings count as the source

    EXPECT_EQ(kv::CheckOutputFolder(m.dir().string(), second), kv::OUTPUT_FOLDER_ON_SOURCE);
    const PartInfo image = ctest::ImageRecord(img.string(), u"disk"); // the file behind the loop device
    EXPECT_EQ(kv::CheckOutputFolder(m.dir().string(), image), kv::OUTPUT_FOLDER_ON_SOURCE);
    EXPECT_EQ(kv::CheckOutputFolder(dir.path().string(), disk), kv::OUTPUT_FOLDER_OK);
}

} // namespace
