// The QuickTime atom walks and the transport-stream packet walk on small
// byte images built here: the ends of a carved file, the sample layout of a
// moov, and the stream checks, one row per case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Base/MemAlloc.h"
#include "scan/LengthReaders.h"
#include "scan/MtsPackets.h"
#include "scan/QtAtoms.h"
#include "scan/VideoFrag.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Be(Bytes& v, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        v.push_back(uint8_t(value >> (8 * i)));
}
// One atom: size, type, payload.
Bytes Box(const char* type, const Bytes& payload = {})
{
    Bytes b;
    Be(b, payload.size() + 8, 4);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
// A full box: version and flags, then 32-bit values.
Bytes Full(const char* type, std::initializer_list<uint32_t> values)
{
    Bytes p(4, 0);
    for (uint32_t x : values)
        Be(p, x, 4);
    return Box(type, p);
}
Bytes Hdlr(const char* kind)
{
    Bytes p(8, 0);
    p.insert(p.end(), kind, kind + 4);
    p.resize(24, 0);
    return Box("hdlr", p);
}
struct Stsc {
    uint32_t first, perChunk;
};
Bytes Track(const char* kind, std::vector<Stsc> stsc, std::vector<uint32_t> sizes, std::vector<uint32_t> chunks)
{
    std::vector<uint32_t> v = {uint32_t(stsc.size())};
    for (const Stsc& e : stsc)
        v.insert(v.end(), {e.first, e.perChunk, 1});
    Bytes stscBox(4, 0), stszBox(4, 0), stcoBox(4, 0);
    for (uint32_t x : v)
        Be(stscBox, x, 4);
    Be(stszBox, 0, 4);
    Be(stszBox, sizes.size(), 4);
    for (uint32_t x : sizes)
        Be(stszBox, x, 4);
    Be(stcoBox, chunks.size(), 4);
    for (uint32_t x : chunks)
        Be(stcoBox, x, 4);
    const Bytes stbl = Box("stbl", Cat({Box("stsc", stscBox), Box("stsz", stszBox), Box("stco", stcoBox)}));
    return Box("trak", Box("mdia", Cat({Hdlr(kind), Box("minf", stbl)})));
}
// mvhd version 0: creation time, time scale, duration.
Bytes Mvhd(uint32_t created, uint32_t scale, uint32_t duration)
{
    return Full("mvhd", {created, 0, scale, duration, 0});
}

struct Measured {
    int result;
    uint64_t size;
};
Measured MeasureQt(const Bytes& file)
{
    Bytes window = file;
    window.resize((window.size() + 511) / 512 * 512);
    SetExtentRegionEnd(100 + window.size() / 512);
    FileTagItem item;
    item.type = 72;
    item.start = 100;
    const int r = item.ReadExtent(100, window.data(), window.size());
    SetExtentRegionEnd(0);
    return {r, item.size};
}

} // namespace

TEST(QtAtoms, CarvedFileEndsWhereItsAtomsStop)
{
    RegisterFormatExtentReaders();
    const Bytes ftyp = Box("ftyp", Bytes(16, 'a'));
    const Bytes moov = Box("moov", Bytes(100, 0));
    const Bytes mdat = Box("mdat", Bytes(300, 1));
    Bytes mdat64 = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    Be(mdat64, 40, 8);
    mdat64.resize(40, 2);
    Bytes alien = Box("free", Bytes(8, 0));
    alien[4] = 0xA9;
    const struct {
        const char* what;
        Bytes file;
        int result;
        uint64_t size;
    } cases[] = {
        {"ftyp moov mdat, then a zero size", Cat({ftyp, moov, mdat, Bytes(8, 0)}), EXTENT_COMPLETE, 24 + 108 + 308},
        {"a second moov ends the file", Cat({ftyp, moov, mdat, moov}), EXTENT_COMPLETE, 24 + 108 + 308},
        {"a type byte outside letters and digits", Cat({ftyp, moov, mdat, alien, mdat}), EXTENT_COMPLETE,
         24 + 108 + 308},
        {"a 64-bit mdat advances by its full size", Cat({ftyp, mdat64, moov, Bytes(8, 0)}), EXTENT_COMPLETE,
         24 + 40 + 108},
        {"an mdat without a moov", Cat({ftyp, mdat, Bytes(8, 0)}), EXTENT_INVALID, 0},
        {"an atom smaller than its header", Cat({ftyp, moov, mdat, Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}}),
         EXTENT_COMPLETE, 24 + 108 + 308},
    };
    for (const auto& c : cases) {
        const Measured m = MeasureQt(c.file);
        EXPECT_EQ(m.result, c.result) << c.what;
        if (c.result == EXTENT_COMPLETE) {
            EXPECT_EQ(m.size, c.size) << c.what;
        }
    }
    // A 64-bit size of 4 GiB + 16 runs past the region: the file is cut
    // there, not moved on by 16 bytes.
    Bytes huge = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    Be(huge, 0x100000010ull, 8);
    const Measured cut = MeasureQt(Cat({ftyp, moov, huge, Bytes(600, 0)}));
    EXPECT_EQ(cut.result, EXTENT_TRUNCATED);
}

TEST(QtAtoms, MoovGivesTheVideoSampleOffsets)
{
    std::vector<uint32_t> thirty(30, 100);
    const Bytes video = Track("vide", {{1, 10}, {3, 5}}, thirty, {1000, 5000, 9000, 12000});
    const Bytes sound = Track("soun", {{1, 1}}, {7, 7, 7, 7, 7, 7}, {1, 2, 3, 4, 5, 6});

    kv::qt::MoovInfo info;
    ASSERT_TRUE(kv::qt::ParseMoov(Box("moov", Cat({Mvhd(2082844800 + 86400, 1000, 42000), sound, video})), info));
    ASSERT_EQ(info.sampleOffsets.size(), 30u);
    // Chunks 0-1 of ten samples, 2-3 of five, each sample 100 bytes on.
    EXPECT_EQ(info.sampleOffsets[0], 1000u);
    EXPECT_EQ(info.sampleOffsets[9], 1900u);
    EXPECT_EQ(info.sampleOffsets[10], 5000u);
    EXPECT_EQ(info.sampleOffsets[20], 9000u);
    EXPECT_EQ(info.sampleOffsets[29], 12400u);
    EXPECT_EQ(info.durationSeconds, 42u);
    EXPECT_EQ(kv::qt::CreationTimeToUnix(info.creationTime), 86400);

    const struct {
        const char* what;
        Bytes moov;
    } refused[] = {
        {"sound only", Box("moov", sound)},
        {"fewer than five samples", Box("moov", Track("vide", {{1, 2}}, {1, 1, 1, 1}, {10, 20}))},
        {"a first chunk of 0", Box("moov", Track("vide", {{0, 10}}, thirty, {1, 2, 3}))},
        {"first chunks that go back", Box("moov", Track("vide", {{3, 10}, {2, 10}}, thirty, {1, 2, 3, 4}))},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(kv::qt::ParseMoov(c.moov, info)) << c.what;
}

TEST(QtAtoms, HostileMoovsEndQuickly)
{
    kv::qt::MoovInfo info;
    // Nested far beyond the depth cap.
    Bytes nested = Track("vide", {{1, 10}}, std::vector<uint32_t>(30, 1), {1, 2, 3});
    for (int i = 0; i < 200; ++i)
        nested = Box(i % 2 ? "moov" : "trak", nested);
    EXPECT_FALSE(kv::qt::ParseMoov(nested, info));
    // A fixed sample size with a count of 2^32 - 1 is capped before it is
    // stored, and so is the layout that a huge samples-per-chunk asks for.
    Bytes stsz(4, 0);
    Be(stsz, 8, 4);
    Be(stsz, 0xFFFFFFFFu, 4);
    Bytes stsc(4, 0), stco(4, 0);
    Be(stsc, 1, 4);
    for (uint32_t x : {1u, 0xFFFFFFFFu, 1u})
        Be(stsc, x, 4);
    Be(stco, 2, 4);
    Be(stco, 64, 4);
    Be(stco, 128, 4);
    const Bytes trak = Box("trak", Box("mdia", Cat({Hdlr("vide"), Box("minf", Box("stbl", Cat({Box("stsc", stsc),
                                                                                             Box("stsz", stsz),
                                                                                             Box("stco", stco)})))})));
    kv::qt::ParseMoov(Box("moov", trak), info);
    EXPECT_LE(info.sampleOffsets.size(), kv::qt::kMaxSamples);
}

namespace {

// Camcorder packets: prefix, sync, PID, counter.
struct Packet {
    uint16_t pid;
    int counter;
};
Bytes Packets(const std::vector<Packet>& list, uint8_t firstPrefix = 0)
{
    Bytes v;
    for (const Packet& p : list) {
        const size_t at = v.size();
        v.resize(at + kv::mts::kPacketBytes, 0xFF);
        v[at] = v[at + 1] = v[at + 2] = v[at + 3] = 0;
        v[at + 4] = 0x47;
        v[at + 5] = uint8_t((p.pid == 0 ? 0x40 : 0) | (p.pid >> 8));
        v[at + 6] = uint8_t(p.pid);
        v[at + 7] = uint8_t(0x10 | (p.counter & 15));
    }
    if (!list.empty())
        v[0] = firstPrefix;
    return v;
}

} // namespace

TEST(MtsPackets, StreamStartContinuityAndSync)
{
    using namespace kv::mts;
    int32_t first[kTrackedStreams], last[kTrackedStreams];
    // Counters from 0 in each stream: 0x1011 and 0x1100 count their own
    // packets, so build them per stream.
    std::vector<Packet> rec;
    int c[3] = {0, 0, 0};
    for (int i = 0; i < 2100; ++i) {
        const int s = i % 100 == 0 ? 0 : (i % 3 ? 1 : 2);
        rec.push_back({uint16_t(s == 0 ? 0 : s == 1 ? 0x1011 : 0x1100), c[s]++});
    }
    const Bytes start = Packets(rec);
    EXPECT_TRUE(CheckStreamStart(start, last));
    EXPECT_EQ(last[3], -1); // no graphics stream: still a start
    EXPECT_FALSE(CheckStreamStart(Packets(rec, 2), last)) << "prefix byte 2";
    Bytes late = Packets(rec);
    late.erase(late.begin(), late.begin() + 192 * 5);
    EXPECT_FALSE(CheckStreamStart(late, last)) << "counters not at 0";
    EXPECT_TRUE(CheckContinuity(late, first, last));

    // A piece that starts 64 bytes into its first sector.
    Bytes shifted(64, 0x00);
    shifted.insert(shifted.end(), late.begin(), late.end());
    EXPECT_FALSE(CheckContinuity(shifted, first, last));
    EXPECT_TRUE(CheckContinuity(kv::ByteSpan(shifted).subspan(64), first, last));

    // A gap in the video counters after 700 packets ends the run there.
    for (int i = 0; i < kTrackedStreams; ++i)
        first[i] = last[i] = -1;
    Bytes gap = late;
    gap[192 * 701 + 7] ^= 0x05;
    const uint32_t ok = ContinuePackets(gap, first, last);
    EXPECT_TRUE(ok == 192 * 700 || ok == 192 * 701);
    EXPECT_EQ(ok % 192, 0u);
    for (int i = 0; i < kTrackedStreams; ++i)
        first[i] = last[i] = -1;
    EXPECT_EQ(ContinuePackets(kv::ByteSpan(late).subspan(0, 192 * 10 + 50), first, last), 192u * 10);

    // Sync search: the sector whose byte 68 starts three sync bytes.
    Bytes area(512 * 8, 0);
    for (int k = 0; k < 3; ++k)
        area[512 * 5 + 68 + 192 * k] = 0x47;
    EXPECT_EQ(FindSyncSector(area, 0), 5);
    EXPECT_EQ(FindSyncSector(area, 6), -1);
    area.resize(512 * 5 + 68 + 192 * 2); // the third sync byte is missing
    EXPECT_EQ(FindSyncSector(area, 0), -1);
}
