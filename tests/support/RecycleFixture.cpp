#include "support/RecycleFixture.h"

namespace kvtest {

namespace {

// Overwrites bytes in place, so b must already be at least at + bytes long.
void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

void WriteRecycleTree(const fs::path& root)
{
    const fs::path bin = root / "$Recycle.Bin" / fs::path(RecycleVolume::kUser);
    fs::create_directories(bin / "$R1X2Y3Z");
    fs::create_directories(root / "Users" / "user1");
    WriteAll(root / "Users" / "user1" / "keep.txt", PatternBytes(100, 1));
    WriteAll(bin / "$RAB12CD.docx", RecycleVolume::kPlan);
    WriteAll(bin / "$IAB12CD.docx", RecycleInfoRecord(2, u"C:\\Users\\user1\\Documents\\plan.docx"));
    WriteAll(bin / "$R1X2Y3Z" / "b.txt", RecycleVolume::kTripB);
    WriteAll(bin / "$I1X2Y3Z", RecycleInfoRecord(1, u"C:\\Users\\user1\\Pictures\\Trip"));
    WriteAll(bin / "$REVIL1.txt", PatternBytes(50, 5));
    WriteAll(bin / "$IEVIL1.txt", RecycleInfoRecord(2, u"C:\\..\\..\\etc/./evil.txt"));
    WriteAll(bin / "desktop.ini", PatternBytes(20, 6));
}

} // namespace

const std::u16string RecycleVolume::kUser = u"S-1-5-21-1004336348-1177238915-682003330-1001";
const std::vector<uint8_t> RecycleVolume::kPlan = PatternBytes(7000, 3);
const std::vector<uint8_t> RecycleVolume::kTripB = PatternBytes(300, 4);

std::vector<uint8_t> RecycleInfoRecord(int version, const std::u16string& path)
{
    std::vector<uint8_t> b(24, 0);
    PutLe(b, 0, uint64_t(version), 8);
    // A fixed original size of 123456, followed by a fixed FILETIME deletion time.
    PutLe(b, 8, 123456, 8);
    PutLe(b, 16, 0x01D9A0B0C0D0E0F0ull, 8);
    size_t at = 24;
    if (version == 2) {
        // Version 2: a 4-byte character count that includes the zero, then the path and its zero.
        b.resize(28 + 2 * (path.size() + 1), 0);
        PutLe(b, 24, path.size() + 1, 4);
        at = 28;
    } else {
        // Version 1: a fixed 520-byte field of 260 UTF-16 units. The loop bound cuts a longer path
        // at the field's end.
        b.resize(24 + 520, 0);
    }
    for (size_t i = 0; i < path.size() && at + 2 * i + 1 < b.size(); ++i)
        PutLe(b, at + 2 * i, path[i], 2);
    return b;
}

Made MakeRecycleVolume(const TempDir& dir, RecycleFs kind, fs::path& image)
{
    image = dir / "vol.img";
    if (kind == RecycleFs::Ntfs) {
        // A 32 MiB image, with the tree written through the mount. An empty Made means success.
        if (Made m = MakeNtfsImage(image, 32); !m.ok())
            return m;
        VolumeMount mount(image, MountFs::Ntfs);
        if (!mount.made().ok())
            return mount.made();
        WriteRecycleTree(mount.dir());
        return {};
    }
    if (Made m = MakeFatImage(image, 64, "-F 32"); !m.ok())
        return m;
    // The FAT tree is built on the host under dir/tree, then copied into the image.
    WriteRecycleTree(dir / "tree");
    return Mtools(image).CopyTree(dir / "tree");
}

} // namespace kvtest
