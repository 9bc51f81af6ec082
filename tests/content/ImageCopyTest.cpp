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
#include "device/DevEnum.h"
#include "support/Images.h"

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
        kvtest::WritePattern(root / s.path, s.size, s.seed);
        const timespec t[2] = {{kMtime, 0}, {kMtime, 0}};
        utimensat(AT_FDCWD, (root / s.path).c_str(), t, 0);
    }
}

void ExpectRecovered(const fs::path& image, const fs::path& out)
{
    if (!fs::exists(kvtest::ProbeBin()))
        GTEST_SKIP() << "kvprobe not built";
    const auto r = kvtest::Run(Quote(kvtest::ProbeBin()) + " recover " + Quote(image.string()) + " " +
                               Quote(out.string()));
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

// A volume of the tool's defaults, the samples written through a mount.
void ExpectRecoveredFromMounted(kvtest::MountFs kind)
{
    kvtest::TempDir dir("mounted");
    const fs::path img = dir / "vol.img";
    if (kind == kvtest::MountFs::Ntfs)
        KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 32));
    else
        KV_ASSERT_MADE(kvtest::MakeExfatImage(img, 32));
    {
        kvtest::VolumeMount m(img, kind);
        KV_ASSERT_MADE(m.made());
        Populate(m.dir());
    }
    ExpectRecovered(img, dir / "out");
}

TEST(ImageCopy, Ntfs) { ExpectRecoveredFromMounted(kvtest::MountFs::Ntfs); }

TEST(ImageCopy, Exfat) { ExpectRecoveredFromMounted(kvtest::MountFs::Exfat); }

TEST(ImageCopy, Fat32)
{
    kvtest::TempDir dir("fat");
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeFatImage(img, 64, "-F 32"));
    const fs::path src = dir / "src";
    Populate(src);
    // mcopy -m keeps the modification times.
    const kvtest::Mtools mt(img);
    KV_ASSERT_MADE(mt("mmd", "::/docs ::/docs/deep"));
    for (const Sample& s : kSamples)
        KV_ASSERT_MADE(mt("mcopy", "-m " + Quote((src / s.path).string()) + " ::/" + s.path));
    ExpectRecovered(img, dir / "out");
}

kv::MountEntry MountOf(const std::string& fsType, const std::string& source, const std::string& options)
{
    kv::MountEntry m;
    m.fsType = fsType;
    m.source = source;
    m.superOptions = options;
    return m;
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
        {MountOf("tmpfs", "tmpfs", "rw,size=1m"), false, false},
        {MountOf("nfs4", "server:/export", "rw"), false, false},
        {MountOf("fuse.sshfs", "me@host:/x", "rw"), false, false},
        {MountOf("overlay", "overlay", "rw,lowerdir=/usr,upperdir=" + d + ",workdir=" + d), false, true},
        {MountOf("overlay", "overlay", "rw,lowerdir=/a:/b"), false, false}, // read-only: nothing is written
        {MountOf("overlay", "overlay", "rw,upperdir=/no/such/upper,workdir=/no/such/work"), true, false},
        {MountOf("fuse.ntfs-3g", image.string(), "rw"), false, true},
        {MountOf("fuse.bindfs", d, "rw"), false, true},
        {MountOf("zfs", "pool/data", "rw"), true, false},
        {MountOf("fuse.something", "something", "rw"), true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mount.fsType + " " + r.mount.source);
        kv::StorageSet set;
        kv::CollectMountStorage(r.mount, set);
        EXPECT_EQ(set.unknown, r.unknown);
        EXPECT_EQ(here.Intersects(set), r.reachesHere);
    }
    kv::StorageSet fuse;
    kv::CollectMountStorage(MountOf("fuse.ntfs-3g", image.string(), "rw"), fuse);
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

// The enumeration's parser and the guard read one record: a parsed overlay
// line keeps its options as written, for the guard to decode.
TEST(OutputGuard, TracesAMountTheEnumerationParsed)
{
    kvtest::TempDir dir("parsedmount");
    fs::create_directories(dir / "up per");
    const std::string d = dir.path().string();
    const std::vector<kv::MountEntry> mounts = kv::ParseMountInfo(
        "99 20 0:77 / /merged rw shared:1 - overlay overlay rw,lowerdir=/l,upperdir=" + d + "/up\\040per,workdir=/w\n");
    ASSERT_EQ(mounts.size(), 1u);
    kv::StorageSet here, upper;
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(kv::CollectFolderStorage(fd, here));
    close(fd);
    kv::CollectMountStorage(mounts[0], upper);
    EXPECT_FALSE(upper.unknown);
    EXPECT_TRUE(here.Intersects(upper));
}

// A folder inside a FUSE mount of the source image: found through the
// mount's source in /proc/self/mountinfo.
TEST(OutputGuard, FolderInsideAFuseMountOfTheSourceImage)
{
    kvtest::TempDir dir("guard");
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 16));
    kvtest::VolumeMount m(img, kvtest::MountFs::Ntfs);
    KV_ASSERT_MADE(m.made());
    fs::create_directories(m.dir() / "out");
    const PartInfo source = ctest::ImageRecord(img.string(), u"vol");
    EXPECT_EQ(kv::CheckOutputFolder((m.dir() / "out").string(), source), kv::OUTPUT_FOLDER_ON_SOURCE);
    // Beside the image on the same file system is another matter.
    fs::create_directories(dir / "beside");
    EXPECT_EQ(kv::CheckOutputFolder((dir / "beside").string(), source), kv::OUTPUT_FOLDER_OK);
    EXPECT_EQ(kv::CheckOutputFolder((dir / "missing").string(), source), kv::OUTPUT_FOLDER_MISSING);
    WString key, text;
    EXPECT_EQ(CheckSaveFolder(kv::W((m.dir() / "out").string()), source, 0, key, text), 0);
    EXPECT_EQ(key, u"SaveDirInRecoverPart");

    // The engine refuses it before writing anything.
    ctest::ScriptedHost host;
    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    ctest::LoadCopyTexts(settings, options, u"Recovered");
    ctest::TreeSource src;
    src.entries.resize(4);
    src.entries.push_back(source);
    ctest::AddFile(src.entries.back(), NODE_ID_ROOT, u"f.bin", 512, {{0, 1}});
    src.device = src.entries.back();
    host.params.folder = kv::W((m.dir() / "out").string());
    EXPECT_EQ(RecoverCheckedFilesFrom(src, 1, 512), 0);
    EXPECT_TRUE(host.Said("The output folder is on the volume being recovered."));
    EXPECT_TRUE(fs::is_empty(m.dir() / "out"));
}

// A folder on a partition of the source disk, the disk being a loop device
// with partitions.
TEST(OutputGuard, FolderOnAPartitionOfTheSourceDisk)
{
    KV_ASSERT_MADE(kvtest::Need({"losetup", "ntfs-3g"}, true));
    kvtest::TempDir dir("guarddisk");
    const fs::path img = dir / "disk.img";
    KV_ASSERT_MADE(kvtest::MakeMbrDisk(img, 131072, {{2048, 40960}, {43008, 0}}));
    KV_ASSERT_MADE(kvtest::MakeNtfsIn(img, 2048, 40960));
    kvtest::LoopDevice loop(img, false);
    ASSERT_TRUE(loop.ok()) << loop.error();
    // The first partition through a loop device of its own over the same
    // file (partition scanning of loop devices is not available everywhere).
    kvtest::LoopDevice p1(img, false, true, 2048 * 512, 40960 * 512);
    ASSERT_TRUE(p1.ok()) << p1.error();
    const std::string part1 = p1.device();
    kvtest::Mount m(part1, "ntfs-3g -o ro {img} {dir}");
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
