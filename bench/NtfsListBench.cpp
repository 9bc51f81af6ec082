// Lists a synthetic NTFS volume of 200,000 files (1,000 folders, a mix of
// resident and non-resident data, every tenth file deleted) held in memory,
// and prints files per second. The records are built here with valid
// update sequences, so the full path runs: fix-up, attribute walk, run
// decoding, node insertion and the tree build.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "engine/EngineSetup.h"

namespace {

// Records 0 to 63 are left for system files. Folders take records 64 to 1063 and files take the
// records after them, 201,064 records in all.
constexpr uint32_t kFiles = 200000, kFolders = 1000, kFirstUser = 64;
constexpr uint32_t kRecords = kFirstUser + kFolders + kFiles;
// Clusters are 8 sectors of 512 bytes, which is 4096 bytes. The table starts at cluster 4.
constexpr uint32_t kSpc = 8, kMftCluster = 4;

// Writes the low `width` bytes of v in little-endian order.
void Put(uint8_t* p, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds a resident attribute with its type, total length, value length and value offset 0x18,
// then the value. The total is rounded up to 8; for a value of 0x5C bytes, 0x18 + 0x5C = 0x74
// becomes 0x78.
size_t Resident(uint8_t* a, uint32_t type, const uint8_t* value, uint32_t len)
{
    const uint32_t total = (0x18 + len + 7) & ~7u;
    Put(a, type, 4);
    Put(a + 4, total, 4);
    Put(a + 0x10, len, 4);
    Put(a + 0x14, 0x18, 2);
    std::memcpy(a + 0x18, value, len);
    return total;
}

// Builds one 1024-byte FILE record holding standard information, a file name and, for non-folders,
// data, then the end marker and the update sequence.
void MakeRecord(uint8_t* r, uint32_t number, uint16_t flags, uint64_t parent, const char* name, bool nonResident,
                uint64_t lcn, uint64_t clusters, uint64_t size)
{
    std::memcpy(r, "FILE", 4);
    // The update sequence sits at 0x30 and has 3 entries: the sequence number and one entry per
    // 512-byte sector.
    Put(r + 4, 0x30, 2);
    Put(r + 6, 3, 2);
    Put(r + 0x14, 0x38, 2);
    Put(r + 0x16, flags, 2);
    Put(r + 0x1C, 1024, 4);
    Put(r + 0x2C, number, 4);
    size_t pos = 0x38;
    uint8_t si[0x48] = {};
    Put(si, 0x01DA000000000000ull + number, 8);
    Put(si + 8, 0x01DA100000000000ull + number, 8);
    pos += Resident(r + pos, 0x10, si, sizeof si);
    uint8_t fn[0x42 + 64] = {};
    // The parent reference goes first. The name length in characters is at 0x40, then namespace 1,
    // then the ASCII name widened to UTF-16.
    Put(fn, parent, 8);
    const size_t n = std::strlen(name);
    fn[0x40] = static_cast<uint8_t>(n);
    fn[0x41] = 1;
    for (size_t i = 0; i < n; ++i)
        fn[0x42 + 2 * i] = static_cast<uint8_t>(name[i]);
    pos += Resident(r + pos, 0x30, fn, static_cast<uint32_t>(0x42 + 2 * n));
    // Flag 2 marks a folder, and folders get no data attribute.
    if (!(flags & 2)) {
        if (nonResident) {
            uint8_t* a = r + pos;
            Put(a, 0x80, 4);
            Put(a + 4, 0x48, 4);
            a[8] = 1;
            // The last cluster number is clusters - 1 and the allocated size is whole clusters.
            // The run list follows at 0x40.
            Put(a + 0x18, clusters - 1, 8);
            Put(a + 0x20, 0x40, 2);
            Put(a + 0x28, clusters * 4096, 8);
            Put(a + 0x30, size, 8);
            Put(a + 0x38, size, 8);
            a[0x40] = 0x34; // 4-byte count, 3-byte offset
            Put(a + 0x41, clusters, 4);
            Put(a + 0x45, lcn, 3);
            pos += 0x48;
        } else {
            const uint8_t text[24] = "resident file content.";
            pos += Resident(r + pos, 0x80, text, sizeof text);
        }
    }
    Put(r + pos, 0xFFFFFFFF, 4);
    Put(r + 0x18, pos + 8, 4);
    // This must come last, after all content is written. For each sector, its last two bytes are
    // saved into the sequence array and then replaced by sequence number 1, which the parser's
    // fix-up reverses.
    Put(r + 0x30, 1, 2);
    for (int i = 0; i < 2; ++i) {
        std::memcpy(r + 0x32 + 2 * i, r + i * 512 + 510, 2);
        Put(r + i * 512 + 510, 1, 2);
    }
}

} // namespace

int main()
{
    InstallEngine();
    // 201,064 records × 1024 bytes is 205,889,536 bytes, which is 50,266 clusters. The volume then
    // has 4 + 50,266 + 4,096 = 54,366 clusters.
    const uint64_t mftBytes = uint64_t(kRecords) * 1024;
    const uint64_t mftClusters = (mftBytes + 4095) / 4096;
    const uint64_t totalClusters = kMftCluster + mftClusters + 4096;
    std::vector<uint8_t> image((kMftCluster + mftClusters) * 4096, 0);
    uint8_t* boot = image.data();
    boot[0] = 0xEB;
    std::memcpy(boot + 3, "NTFS    ", 8);
    Put(boot + 0x0B, 512, 2);
    boot[0x0D] = kSpc;
    Put(boot + 0x28, totalClusters * kSpc, 8);
    Put(boot + 0x30, kMftCluster, 8);
    Put(boot + 0x38, 2, 8);
    // 0xF6 is -10, meaning records of 2^10 = 1024 bytes. The byte at 0x44 gives one cluster per
    // index block.
    boot[0x40] = 0xF6;
    boot[0x44] = 1;
    boot[0x1FE] = 0x55;
    boot[0x1FF] = 0xAA;

    uint8_t* mft = image.data() + kMftCluster * 4096;
    MakeRecord(mft, 0, 1, 5, "$MFT", true, kMftCluster, mftClusters, mftBytes);
    MakeRecord(mft + 5 * 1024, 5, 3, 5, ".", false, 0, 0, 0);
    char name[40];
    for (uint32_t f = 0; f < kFolders; ++f) {
        snprintf(name, sizeof name, "folder%04u", f);
        MakeRecord(mft + uint64_t(kFirstUser + f) * 1024, kFirstUser + f, 3, 5, name, false, 0, 0, 0);
    }
    for (uint32_t i = 0; i < kFiles; ++i) {
        const uint32_t rec = kFirstUser + kFolders + i;
        snprintf(name, sizeof name, "file%06u.jpg", i);
        // Every tenth file (i % 10 == 9) is marked not in use, which is 20,000 deleted files.
        // Files with i % 4 == 0 are resident. Each folder gets 200 files.
        const uint16_t flags = i % 10 == 9 ? 0 : 1;
        MakeRecord(mft + uint64_t(rec) * 1024, rec, flags, kFirstUser + i % kFolders, name, i % 4 != 0,
                   kMftCluster + mftClusters + (i % 4000), 1 + i % 3, 3000 + i % 5000);
    }

    PartInfo part;
    part.sectorCount = totalClusters * kSpc;
    part.fileSystem = FS_NTFS;
    std::memcpy(part.bootSector, boot, 512);
    kv::MemorySectorSource src(image);
    std::atomic<int> run{0};
    kv::ntfs::NtfsParseReport rep;
    kv::ParseFinds finds;
    const kv::ParseEnv env = kv::ParseEnv::From(kv::EngineOptions{}, &finds);
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = kv::ntfs::ParseNtfsVolume(&run, part, src, env, &rep);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t listed = rep.files + rep.deletedFiles;
    std::printf("ntfs list: result %d, %llu files (%llu deleted), %llu folders in %.3f s: %.0f files/s\n", ok,
                (unsigned long long)listed, (unsigned long long)rep.deletedFiles,
                (unsigned long long)rep.folders, secs, listed / secs);
    // The run succeeds only if parsing returned 1 and at least all 200,000 files were listed.
    return ok == 1 && listed >= kFiles ? 0 : 1;
}
