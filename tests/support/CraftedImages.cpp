/*
 * Builds the images that the scan's scaling tests and the carve benchmark use. CraftedFile picks a
 * builder by kind, each builder returns one file of CraftedFileBytes bytes seeded from its offset,
 * and WriteCraftedImage lays those files back to back. The builders start from Fill's
 * pseudo-random bytes and write the kind's structures over them, sized so a file ends exactly
 * where the next begins. CraftedKinds lists seven kinds with their sizes; the two FAT32 variants
 * are absent from it and are reached through CraftedFile and CraftedFileBytes.
 */
#include "support/CraftedImages.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/Bytes.h"

namespace kvtest {

namespace {

// Bytes that are no header and no empty sector: a fixed xorshift stream.
void Fill(uint8_t* p, size_t n, uint64_t seed)
{
    // A xorshift generator whose state is the seed after a multiply and an add; each byte is bits
    // 24 to 31 of the state after one step, and the same seed gives the same bytes.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[i] = uint8_t(x >> 24);
    }
}

void PutBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void PutBe32(uint8_t* p, uint32_t v) { PutBe16(p, uint16_t(v >> 16)), PutBe16(p + 2, uint16_t(v)); }

constexpr uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                  0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

std::vector<uint8_t> Asf(uint64_t seed)
{
    std::vector<uint8_t> f(4096);
    Fill(f.data(), f.size(), seed);
    std::memcpy(&f[0], kAsfHeader, 16);
    // The first object's size of 1024 puts the second object at byte 1024, and its size of 3072
    // ends it at 4096, so the next file's header follows directly.
    Put64(&f[16], 1024);
    std::memcpy(&f[1024], kAsfData, 16);
    Put64(&f[1024 + 16], 3072);
    return f;
}

std::vector<uint8_t> RealMedia(uint64_t seed)
{
    std::vector<uint8_t> f(4096);
    Fill(f.data(), f.size(), seed);
    const struct {
        const char* id;
        uint32_t size;
    } chunks[] = {{".RMF", 18}, {"PROP", 50}, {"DATA", 3000}, {"INDX", 4096 - 18 - 50 - 3000}};
    size_t at = 0;
    // Each chunk is a four-byte id and a big-endian size, and at moves on by that size; the last
    // size is 4096 - 18 - 50 - 3000 = 1028, so the four chunks fill the 4 KiB exactly.
    for (const auto& c : chunks) {
        std::memcpy(&f[at], c.id, 4);
        PutBe32(&f[at + 4], c.size);
        at += c.size;
    }
    return f;
}

std::vector<uint8_t> MpegStream(uint64_t seed)
{
    std::vector<uint8_t> f(4096);
    Fill(f.data(), f.size(), seed);
    // An MPEG-2 pack header at clock 0 (what the matcher takes for a
    // stream's start), a system header, video packets of 100 bytes, and a
    // padding packet up to the next stream.
    static const uint8_t kPack[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    std::memcpy(&f[0], kPack, 14);
    size_t at = 14;
    auto packet = [&](uint8_t id, uint16_t length) {
        f[at] = 0, f[at + 1] = 0, f[at + 2] = 1, f[at + 3] = id;
        PutBe16(&f[at + 4], length);
        at += 6 + length;
    };
    packet(0xBB, 6);
    // The loop keeps room for a 106-byte packet plus a 6-byte padding header. After the 14-byte
    // pack header and the 12-byte system packet, at is 26; 38 video packets bring it to 4054, and
    // the padding length is 4096 - 4054 - 6 = 36, which ends the stream at the file's end.
    while (at + 106 + 6 <= f.size())
        packet(0xE0, 100);
    packet(0xBE, uint16_t(f.size() - at - 6));
    return f;
}

std::vector<uint8_t> Rar(uint64_t seed)
{
    std::vector<uint8_t> f(4096);
    Fill(f.data(), f.size(), seed);
    std::memcpy(&f[0], "Rar!\x1A\x07\x00", 7);
    uint8_t* main = &f[7];
    std::memset(main, 0, 13);
    main[2] = 0x73;
    Put16(main + 5, 13);
    uint8_t* file = &f[20];
    std::memset(file, 0, 37);
    file[2] = 0x74;
    Put16(file + 3, 0x8000);
    Put16(file + 5, 37);
    // The packed size, 4096 - 20 - 37 = 4039, runs the data to the end of the 4 KiB after the
    // 7-byte marker and the two headers of 13 and 37 bytes.
    Put32(file + 7, 4096 - 20 - 37);
    return f;
}

std::vector<uint8_t> JpegWithoutScan()
{
    std::vector<uint8_t> f(32768);
    static const uint8_t kHead[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    std::memcpy(&f[0], kHead, sizeof kHead);
    // No seed fills this buffer, so every file is the same: after the 20-byte header come (32768 -
    // 20) / 4 = 8187 segments of 4 bytes, each with a length field of 2, one after another up to
    // the file's end.
    for (size_t at = sizeof kHead; at + 4 <= f.size(); at += 4) {
        static const uint8_t kSegment[4] = {0xFF, 0xE1, 0, 2};
        std::memcpy(&f[at], kSegment, 4);
    }
    return f;
}

std::vector<uint8_t> Bmp(uint64_t seed, uint64_t total)
{
    std::vector<uint8_t> f(4096);
    Fill(f.data(), f.size(), seed);
    std::memset(&f[0], 0, 54);
    f[0] = 'B', f[1] = 'M';
    // The declared size is half the whole image, not this file's 4096 bytes: in a 1 MiB image each
    // header claims 524288 bytes, which reaches over the next 127 headers.
    Put32(&f[2], uint32_t(total / 2));
    Put32(&f[10], 54);
    Put32(&f[14], 40);
    return f;
}

// Eight sectors: boot sector, FAT, root directory (cluster 2), four files of
// one cluster each (clusters 3-6) and a spare one.
std::vector<uint8_t> TinyFat32(uint64_t seed, uint64_t firstSector, bool signed_)
{
    std::vector<uint8_t> f(4096);
    // Sectors 3 to 7 (the four file clusters and the spare) get seeded bytes, and sectors 0 to 2
    // are written below. With one reserved sector and one FAT sector, the data region begins at
    // sector 2, so cluster n lies at sector n.
    Fill(f.data() + 3 * 512, 5 * 512, seed);
    std::vector<uint8_t> boot = Fat32BootSector();
    Put16(&boot[11], 512);
    boot[13] = 1;          // sectors per cluster
    Put16(&boot[14], 1);   // reserved sectors
    boot[16] = 1;          // FATs
    Put16(&boot[17], 0);
    Put16(&boot[19], 0);
    boot[21] = 0xF8;
    Put16(&boot[22], 0);
    // The hidden-sectors field carries where the volume lies in the image, which is at / 512 from
    // CraftedFile.
    Put32(&boot[28], uint32_t(firstSector));
    Put32(&boot[32], 8);   // sectors
    Put32(&boot[36], 1);   // sectors per FAT
    Put32(&boot[44], 2);   // root cluster
    boot[66] = 0x29;
    Put32(&boot[67], uint32_t(seed));
    std::memcpy(&boot[71], "NO NAME    ", 11);
    // Zeroing bytes 510 and 511 gives the unsigned variant; the rest of the volume is unchanged.
    if (!signed_)
        boot[510] = boot[511] = 0;
    std::memcpy(&f[0], boot.data(), 512);
    uint8_t* fat = &f[512];
    Put32(fat, 0x0FFFFFF8);
    Put32(fat + 4, 0x0FFFFFFF);
    for (uint32_t c = 2; c <= 6; ++c)
        Put32(fat + 4 * c, 0x0FFFFFFF);
    uint8_t* root = &f[1024];
    for (uint32_t i = 0; i < 4; ++i) {
        uint8_t* e = root + 32 * i;
        std::memcpy(e, "FILE0   TXT", 11);
        e[4] = uint8_t('0' + i);
        e[11] = 0x20;
        Put16(e + 14, 0x6000); // 12:00
        Put16(e + 16, 0x5A21); // 2025-01-01
        Put16(e + 22, 0x6000);
        Put16(e + 24, 0x5A21);
        Put16(e + 26, uint16_t(3 + i));
        // The sizes 100, 150, 200 and 250 bytes all fit the single 512-byte cluster 3 + i.
        Put32(e + 28, 100 + 50 * i);
    }
    return f;
}

std::vector<uint8_t> TinyFat32BehindTable(uint64_t seed, uint64_t firstSector)
{
    std::vector<uint8_t> f(8192);
    const uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E}; // boot code: a sector that begins with zeros is passed over
    std::memcpy(&f[0], code, sizeof code);
    uint8_t* entry = &f[446];
    entry[4] = 0x0C;       // FAT32 (LBA)
    Put32(entry + 8, 1);   // the next sector
    Put32(entry + 12, 102400);
    f[510] = 0x55;
    f[511] = 0xAA;
    // The volume starts at the table's sector 1, so its hidden-sectors value is firstSector + 1;
    // bytes 4608 to 8191 after it stay zero.
    const std::vector<uint8_t> volume = TinyFat32(seed, firstSector + 1, true);
    std::memcpy(&f[512], volume.data(), volume.size());
    return f;
}

} // namespace

const std::vector<CraftedKind>& CraftedKinds()
{
    static const std::vector<CraftedKind> kinds = {
        {Crafted::AsfBackToBack, "asf", 4096},      {Crafted::RmBackToBack, "rm", 4096},
        {Crafted::MpegBackToBack, "mpg", 4096},     {Crafted::RarBackToBack, "rar", 4096},
        {Crafted::JpegWithoutScan, "jpg", 32768},   {Crafted::BmpOverlapping, "bmp", 4096},
        {Crafted::TinyFat32Volumes, "boot", 4096},
    };
    return kinds;
}

uint32_t CraftedFileBytes(Crafted kind)
{
    for (const CraftedKind& k : CraftedKinds())
        if (k.kind == kind)
            return k.fileBytes;
    // These are the kinds absent from the list: the tables variant needs 8 KiB for the table
    // sector plus the volume, and the unsigned volumes need 4 KiB.
    return kind == Crafted::TinyFat32BehindTables ? 8192 : 4096;
}

std::vector<uint8_t> CraftedFile(Crafted kind, uint64_t at, uint64_t total)
{
    // The seed is the file's sector plus one, so files at different offsets differ; for example,
    // the file at byte 8192 gets seed 17 and, for the volumes, first sector 16.
    const uint64_t seed = at / 512 + 1;
    switch (kind) {
    case Crafted::AsfBackToBack: return Asf(seed);
    case Crafted::RmBackToBack: return RealMedia(seed);
    case Crafted::MpegBackToBack: return MpegStream(seed);
    case Crafted::RarBackToBack: return Rar(seed);
    case Crafted::JpegWithoutScan: return JpegWithoutScan();
    case Crafted::BmpOverlapping: return Bmp(seed, total);
    case Crafted::TinyFat32Volumes: return TinyFat32(seed, at / 512, true);
    case Crafted::TinyFat32WithoutBoot: return TinyFat32(seed, at / 512, false);
    case Crafted::TinyFat32BehindTables: return TinyFat32BehindTable(seed, at / 512);
    }
    return {};
}

bool WriteCraftedImage(const std::string& path, Crafted kind, uint64_t bytes)
{
    const uint64_t step = CraftedFileBytes(kind);
    // Rounds down to whole files: 10000 bytes with a 4096-byte step gives 8192, and less than one
    // step gives an empty file.
    bytes = bytes / step * step;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A few MiB per write: the benchmark writes images of hundreds of MiB.
    std::vector<uint8_t> chunk;
    // Sizing the file first gives it its full length before the chunks land; if the truncate
    // fails, every write is skipped.
    bool ok = ::ftruncate(fd, off_t(bytes)) == 0;
    for (uint64_t at = 0; ok && at < bytes; at += step) {
        const std::vector<uint8_t> f = CraftedFile(kind, at, bytes);
        chunk.insert(chunk.end(), f.begin(), f.end());
        if (chunk.size() >= (4u << 20) || at + step >= bytes) {
            // The chunk holds the files that end at at + step, so it starts chunk.size() bytes
            // earlier. With 4 KiB files, the first flush comes after 1024 files at at = 4190208
            // and writes from 0.
            const uint64_t from = at + step - chunk.size();
            ok = ::pwrite(fd, chunk.data(), chunk.size(), off_t(from)) == ssize_t(chunk.size());
            chunk.clear();
        }
    }
    return ::close(fd) == 0 && ok;
}

} // namespace kvtest
