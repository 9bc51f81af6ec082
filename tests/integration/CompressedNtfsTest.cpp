// kvprobe on ntfs-3g volumes of every cluster size NTFS compresses with,
// holding a folder with the compressed attribute: text, random bytes, a mix
// and runs of zeros, below, at and across one compression unit and up to a
// few MiB, a third of them deleted. Every file comes back byte for byte and
// "recovered"; after one compressed unit is overwritten on the image and
// another is cut short (zeros from one of its chunk headers on), those files
// come back not whole with their reasons, the others still exact; so does a
// deleted one whose cluster the volume has given out again. A volume
// formatted over comes back from its records with them too.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/xattr.h>

#include "support/CompressibleData.h"
#include "support/Images.h"
#include "support/Oracle.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

struct Written {
    std::string name; // in the folder comp
    std::vector<uint8_t> data;
    bool deleted = false;
};

struct Volume {
    std::unique_ptr<TempDir> dir;
    fs::path image;
    std::vector<Written> files;
    Made made;
};

Volume MakeCompressedVolume(uint32_t clusterBytes)
{
    Volume v;
    v.dir = std::make_unique<TempDir>("compressed");
    v.image = *v.dir / "vol.img";
    if (v.made = MakeNtfsImage(v.image, 48, "-c " + std::to_string(clusterBytes)); !v.made.ok())
        return v;
    VolumeMount m(v.image, MountFs::Ntfs);
    if (v.made = m.made(); !v.made.ok())
        return v;
    const fs::path folder = m.dir() / "comp";
    fs::create_directories(folder);
    if (!MarkFolderCompressed(folder)) {
        v.made.error = "the compressed attribute was refused: " + std::string(std::strerror(errno));
        return v;
    }
    const size_t unit = 16 * size_t(clusterBytes);
    uint64_t seed = clusterBytes;
    for (DataKind kind : kDataKinds) {
        std::vector<size_t> sizes = {3000, unit, 2 * unit + 1234, (1u << 20) + 77};
        if (kind == DataKind::Text || kind == DataKind::Mixed)
            sizes.push_back((3u << 20) + 123);
        for (size_t size : sizes) {
            Written w{std::string(DataKindName(kind)) + "-" + std::to_string(size) + ".bin",
                      DataOfKind(kind, size, ++seed)};
            w.deleted = v.files.size() % 3 == 2;
            WriteAll(folder / w.name, w.data);
            // The folder's attribute must have reached the file.
            uint8_t attrib[4] = {};
            if (getxattr((folder / w.name).c_str(), "system.ntfs_attrib_be", attrib, 4) != 4 || !(attrib[2] & 0x08)) {
                v.made.error = w.name + " was not compressed";
                return v;
            }
            v.files.push_back(std::move(w));
        }
    }
    Run("sync");
    for (const Written& w : v.files)
        if (w.deleted)
            fs::remove(folder / w.name);
    m.Unmount();
    return v;
}

// recover's lines by the file's name in comp.
std::map<std::string, std::string> Recover(const fs::path& image, const fs::path& out)
{
    const CmdResult r = Run(Quote(ProbeBin()) + " recover " + Quote(image.string()) + " " + Quote(out.string()));
    std::map<std::string, std::string> lines;
    for (const std::string& l : JsonLines(r.output))
        if (JsonField(l, "type") == "recovered" && JsonField(l, "path").rfind("/comp/", 0) == 0)
            lines[JsonField(l, "path").substr(6)] = l;
    return lines;
}

// The clusters of a record's $DATA: istat's block list (a 0 for a hole).
std::vector<uint64_t> DataClusters(const fs::path& image, uint64_t inode)
{
    const CmdResult r = Run("istat " + Quote(image.string()) + " " + std::to_string(inode));
    std::istringstream in(r.output.substr(std::min(r.output.size(), r.output.find("$DATA (128"))));
    std::string line;
    std::getline(in, line);
    std::vector<uint64_t> blocks;
    while (std::getline(in, line) && line.rfind("Type:", 0) != 0) {
        std::istringstream words(line);
        for (uint64_t b; words >> b;)
            blocks.push_back(b);
    }
    return blocks;
}

// The cluster of a file's compression unit u.
uint64_t UnitCluster(const fs::path& image, uint64_t inode, uint64_t u)
{
    const std::vector<uint64_t> blocks = DataClusters(image, inode);
    return 16 * u < blocks.size() ? blocks[16 * u] : 0;
}

class CompressedNtfs : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls", "istat");
        KV_REQUIRE_ROOT();
        ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    }
};

} // namespace

TEST_P(CompressedNtfs, EveryFileComesBackAsItsContentAndADamagedUnitOnlyHurtsItsFile)
{
    const uint32_t clusterBytes = GetParam();
    Volume v = MakeCompressedVolume(clusterBytes);
    KV_ASSERT_MADE(v.made);
    const fs::path out = *v.dir / "out";
    const auto lines = Recover(v.image, out);
    const std::vector<FlsEntry> fls = FlsListing(v.image);
    const auto named = [&](const std::string& name) {
        return std::any_of(fls.begin(), fls.end(), [&](const FlsEntry& e) { return e.path == "comp/" + name; });
    };
    size_t deletedBack = 0;
    for (const Written& w : v.files) {
        SCOPED_TRACE(w.name);
        auto it = lines.find(w.name);
        if (it == lines.end()) {
            // A deleted file whose name went with its extension record is
            // nameless to The Sleuth Kit as well.
            EXPECT_TRUE(w.deleted && !named(w.name)) << "not listed";
            continue;
        }
        deletedBack += w.deleted;
        EXPECT_EQ(JsonField(it->second, "status"), "recovered") << it->second;
        EXPECT_TRUE(ReadAll(out / JsonField(it->second, "out")) == w.data) << "not its content";
    }
    EXPECT_GE(deletedBack, 4u);

    const auto inode = [&](const std::string& name) {
        auto e = std::find_if(fls.begin(), fls.end(), [&](const FlsEntry& e) { return e.path == "comp/" + name; });
        return e == fls.end() ? 0 : e->inode;
    };
    // Overwrite the chunk header of unit 1 of a live text file.
    const std::string target = "text-" + std::to_string((1u << 20) + 77) + ".bin";
    ASSERT_NE(inode(target), 0u);
    const uint64_t cluster = UnitCluster(v.image, inode(target), 1);
    ASSERT_NE(cluster, 0u);
    std::fstream img(v.image, std::ios::in | std::ios::out | std::ios::binary);
    img.seekp(std::streamoff(cluster * clusterBytes));
    img.write("\xFF\xFF", 2);
    // Cut unit 0 of another short: zeros from its middle chunk's header to
    // the end of its clusters. What stays expands, to less than the unit.
    const std::string cut = "text-" + std::to_string((3u << 20) + 123) + ".bin";
    ASSERT_NE(inode(cut), 0u);
    std::vector<uint64_t> cutClusters = DataClusters(v.image, inode(cut));
    cutClusters.resize(std::find(cutClusters.begin(), cutClusters.begin() + 16, 0) - cutClusters.begin());
    ASSERT_LT(cutClusters.size(), 16u) << "unit 0 is compressed";
    std::vector<char> packed(cutClusters.size() * clusterBytes);
    for (size_t i = 0; i < cutClusters.size(); ++i) {
        img.seekg(std::streamoff(cutClusters[i] * clusterBytes));
        img.read(packed.data() + i * clusterBytes, clusterBytes);
    }
    std::vector<size_t> headers; // where the unit's chunks start
    for (size_t at = 0; at + 2 <= packed.size();) {
        const unsigned h = uint8_t(packed[at]) | unsigned(uint8_t(packed[at + 1])) << 8;
        if (h == 0)
            break;
        headers.push_back(at);
        at += 2 + (h & 0xFFF) + 1;
    }
    ASSERT_EQ(headers.size(), 16 * size_t(clusterBytes) / 4096) << "a chunk per 4 KiB of the unit";
    std::fill(packed.begin() + ptrdiff_t(headers[headers.size() / 2]), packed.end(), 0);
    for (size_t i = 0; i < cutClusters.size(); ++i) {
        img.seekp(std::streamoff(cutClusters[i] * clusterBytes));
        img.write(packed.data() + i * clusterBytes, clusterBytes);
    }
    img.close();
    const fs::path out2 = *v.dir / "out2";
    const auto after = Recover(v.image, out2);
    for (const Written& w : v.files) {
        SCOPED_TRACE(w.name);
        auto it = after.find(w.name);
        if (it == after.end())
            continue;
        const std::vector<uint8_t> got = ReadAll(out2 / JsonField(it->second, "out"));
        const size_t unit = 16 * size_t(clusterBytes);
        if (w.name == cut) {
            EXPECT_EQ(JsonField(it->second, "status"), "not-whole") << it->second;
            EXPECT_NE(JsonField(it->second, "reason")
                          .find("at byte 0 do not expand (its data end before the unit's end)"),
                      std::string::npos)
                << it->second;
            const size_t kept = headers.size() / 2 * 4096;
            ASSERT_EQ(got.size(), w.data.size());
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + ptrdiff_t(kept), w.data.begin()));
            EXPECT_TRUE(std::all_of(got.begin() + ptrdiff_t(kept), got.begin() + ptrdiff_t(unit),
                                    [](uint8_t b) { return b == 0; }));
            EXPECT_TRUE(std::equal(got.begin() + ptrdiff_t(unit), got.end(), w.data.begin() + ptrdiff_t(unit)));
            continue;
        }
        if (w.name != target) {
            EXPECT_EQ(JsonField(it->second, "status"), "recovered");
            EXPECT_TRUE(got == w.data);
            continue;
        }
        EXPECT_EQ(JsonField(it->second, "status"), "not-whole") << it->second;
        EXPECT_NE(JsonField(it->second, "reason").find("at byte " + std::to_string(unit) + " do not expand"),
                  std::string::npos)
            << it->second;
        ASSERT_EQ(got.size(), w.data.size()) << "written with what could be read";
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + ptrdiff_t(unit), w.data.begin()));
        EXPECT_TRUE(std::equal(got.end() - ptrdiff_t(unit), got.end(), w.data.end() - ptrdiff_t(unit)))
            << "the units after it are the file's";
    }

    // The volume gives a deleted file's first cluster out again ($Bitmap
    // says it is in use): that file is not whole, its bytes still written.
    const auto listedDeleted = std::find_if(fls.begin(), fls.end(), [&](const FlsEntry& e) {
        return e.deleted && after.count(e.path.substr(5)) && UnitCluster(v.image, e.inode, 0) != 0;
    });
    ASSERT_NE(listedDeleted, fls.end());
    const std::string reused = listedDeleted->path.substr(5);
    const uint64_t reusedCluster = UnitCluster(v.image, listedDeleted->inode, 0);
    const std::vector<uint64_t> bitmap = DataClusters(v.image, 6);
    ASSERT_GT(bitmap.size(), reusedCluster / 8 / clusterBytes);
    {
        const std::streamoff at =
            std::streamoff(bitmap[reusedCluster / 8 / clusterBytes] * clusterBytes + reusedCluster / 8 % clusterBytes);
        std::fstream img(v.image, std::ios::in | std::ios::out | std::ios::binary);
        img.seekg(at);
        const char bits = char(img.get() | (1 << (reusedCluster % 8)));
        img.seekp(at);
        img.put(bits);
    }
    const fs::path out3 = *v.dir / "out3";
    const auto third = Recover(v.image, out3);
    for (const Written& w : v.files) {
        SCOPED_TRACE(w.name);
        auto it = third.find(w.name);
        if (it == third.end() || w.name == target || w.name == cut)
            continue;
        EXPECT_EQ(JsonField(it->second, "status"), w.name == reused ? "not-whole" : "recovered") << it->second;
        EXPECT_TRUE(ReadAll(out3 / JsonField(it->second, "out")) == w.data);
        if (w.name == reused) {
            EXPECT_EQ(JsonField(it->second, "reason"), "overwritten in part by another file");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, CompressedNtfs, ::testing::Values(512u, 1024u, 2048u, 4096u),
                         [](const auto& info) { return std::to_string(info.param); });

// Formatted over (FAT16 over the old volume's first records): the deep scan
// rebuilds the volume from the records that survive, and the compressed
// files come out of it as their content.
TEST(CompressedNtfsRebuilt, FilesComeBackFromAVolumeFormattedOver)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mkfs.fat");
    KV_REQUIRE_ROOT();
    TempDir dir("compressedlost");
    const fs::path image = dir / "vol.img";
    KV_ASSERT_MADE(MakeNtfsImage(image, 64));
    std::map<std::string, std::vector<uint8_t>> compressed;
    {
        VolumeMount m(image, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        // Enough records for a rebuild, before the ones that matter here.
        for (int i = 0; i < 300; ++i) {
            fs::create_directories(m.dir() / ("dir" + std::to_string(i / 25)));
            WriteAll(m.dir() / ("dir" + std::to_string(i / 25)) / ("f" + std::to_string(i)),
                     PatternBytes(100 + size_t(i) * 97, uint32_t(i)));
        }
        fs::create_directories(m.dir() / "comp");
        ASSERT_TRUE(MarkFolderCompressed(m.dir() / "comp"));
        uint64_t seed = 0;
        for (DataKind kind : kDataKinds)
            for (size_t size : {3000, 65536, 100000, 1 << 20}) {
                const std::string name = std::string(DataKindName(kind)) + "-" + std::to_string(size) + ".bin";
                compressed[name] = DataOfKind(kind, size, ++seed);
                WriteAll(m.dir() / "comp" / name, compressed[name]);
            }
    }
    KV_ASSERT_MADE(FormatFat(image));
    const fs::path out = dir / "out";
    const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(image.string()) + " " + Quote(out.string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    size_t back = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        auto it = compressed.find(e.path().filename().string());
        if (it == compressed.end() || e.path().parent_path().filename() != "comp")
            continue;
        EXPECT_TRUE(ReadAll(e.path()) == it->second) << e.path();
        ++back;
    }
    EXPECT_EQ(back, compressed.size()) << r.output;
}

// Formatted over by mkntfs with its defaults: the deep scan rebuilds the old
// volume from its records however many of its folders were compressed, and
// every old file comes back as its content, as from the plain layout.
TEST(CompressedNtfsRebuilt, EveryOldFileComesBackFromANtfsVolumeFormattedOverWhateverShareWasCompressed)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    KV_REQUIRE_ROOT();
    constexpr int kFolders = 6, kFiles = 130; // records enough for a rebuild
    for (int compressedFolders : {0, kFolders / 2, kFolders}) {
        SCOPED_TRACE(std::to_string(compressedFolders) + " folders compressed");
        TempDir dir("ntfsoverntfs");
        const fs::path image = dir / "vol.img";
        KV_ASSERT_MADE(MakeNtfsImage(image, 16));
        std::map<std::string, std::vector<uint8_t>> written; // by "folder/name"
        {
            VolumeMount m(image, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            for (int f = 0; f < kFolders; ++f) {
                fs::create_directories(m.dir() / ("dir" + std::to_string(f)));
                if (f < compressedFolders) {
                    ASSERT_TRUE(MarkFolderCompressed(m.dir() / ("dir" + std::to_string(f))));
                }
            }
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "dir" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".bin";
                const size_t size = 3000 + size_t(i) * 7919 % 57000;
                written[name] = DataOfKind(i % 2 ? DataKind::Text : DataKind::Random, size, uint64_t(i));
                WriteAll(m.dir() / name, written[name]);
            }
        }
        KV_ASSERT_MADE(FormatNtfs(image));
        const fs::path out = dir / "out";
        const CmdResult r =
            kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(image.string()) + " " + Quote(out.string()));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        size_t exact = 0;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            auto it = written.find(e.path().parent_path().filename().string() + "/" + e.path().filename().string());
            if (it != written.end() && ReadAll(e.path()) == it->second) {
                ++exact;
                written.erase(it);
            }
        }
        EXPECT_EQ(exact, size_t(kFiles)) << r.output;
    }
}
