// The QuickTime atom walks and the transport-stream packet walk on small
// byte images built here: the ends of a carved file, the sample layout of a
// moov, and the stream checks, one row per case.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "ScanFixture.h"
#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"
#include "scan/carve/CarvedResults.h"
#include "scan/carve/LengthReaders.h"
#include "scan/core/QtAtoms.h"
#include "scan/core/VideoFrag.h"
#include "scan/video/MtsPackets.h"
#include "scan/video/VideoFragScan.h"
#include "support/QtBytes.h"

namespace {

using namespace kvtest::atoms;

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

TEST(QtAtoms, MoovHoldsTogetherOnlyWhereItWasWritten)
{
    const std::vector<uint32_t> thirty(30, 100);
    const Bytes video = Track("vide", {{1, 10}, {3, 5}}, thirty, {1000, 5000, 9000, 12000});
    const Bytes moov = Box("moov", Cat({Mvhd(0, 1000, 1000), video}));
    EXPECT_TRUE(kv::qt::MoovHoldsTogether(moov, 20000));
    // User data as ffmpeg ends its moov with (an ISO meta box, a metadata
    // list), and as QuickTime ends a list (a 32-bit zero).
    const Bytes text = {0, 0, 0, 1, 0, 0, 0, 0, 'L', 'a', 'v', 'f'}; // UTF-8, no locale
    const Bytes udta = Box("udta", Box("meta", Cat({Bytes(4, 0), Box("hdlr", Bytes(25, 0)),
                                                     Box("ilst", Box("\xa9too", Box("data", text)))})));
    const Bytes tagged = Box("moov", Cat({Mvhd(0, 1000, 1000), video, udta}));
    EXPECT_TRUE(kv::qt::MoovHoldsTogether(tagged, 20000));
    EXPECT_TRUE(kv::qt::MoovHoldsTogether(Box("moov", Cat({Mvhd(0, 1000, 1000), video, Box("udta", Bytes(4, 0))})),
                                          20000));

    // The file broke inside its moov: the bytes after the break are another
    // clip's (chunk offsets past the file), or lie elsewhere on the card.
    Bytes cut = moov;
    std::fill(cut.end() - 12, cut.end(), uint8_t(0x41));
    Bytes back = moov;
    back[back.size() - 2] = 0; // the last chunk offset (12000) becomes 224
    // Times for 30 samples in two runs (20, 10), or for 29.
    const Bytes timed = Box("moov", Cat({Mvhd(0, 1000, 1000), Track("vide", {{1, 10}, {3, 5}}, thirty,
                                                                      {1000, 5000, 9000, 12000},
                                                                      Full("stts", {2, 20, 1001, 10, 1001}))}));
    EXPECT_TRUE(kv::qt::MoovHoldsTogether(timed, 20000));
    const Bytes mistimed = Box("moov", Cat({Mvhd(0, 1000, 1000), Track("vide", {{1, 10}, {3, 5}}, thirty,
                                                                         {1000, 5000, 9000, 12000},
                                                                         Full("stts", {2, 20, 1001, 9, 1001}))}));
    Bytes cutTag = tagged; // from inside the metadata list's header on
    std::fill(cutTag.end() - 40, cutTag.end(), uint8_t(0x41));
    Bytes loose = moov; // four bytes that no atom of the moov holds
    loose.insert(loose.end(), 4, 0);
    loose[3] = uint8_t(loose.size());
    loose[2] = uint8_t(loose.size() >> 8);
    const struct {
        const char* what;
        const Bytes& moov;
        uint64_t fileBytes;
    } refused[] = {{"another clip's bytes at the end", cut, 20000},
                   {"another clip's bytes in the user data", cutTag, 20000},
                   {"chunk offsets that go back", back, 20000},
                   {"times for fewer samples than the track has", mistimed, 20000},
                   {"a chunk beyond the file", moov, 12000},
                   {"atoms that do not fill their parent", loose, 20000}};
    for (const auto& c : refused)
        EXPECT_FALSE(kv::qt::MoovHoldsTogether(c.moov, c.fileBytes)) << c.what;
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

// ---- reassembly

#include "Base/DateTime.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/FileRun.h"
#include "scan/video/VideoFragScan.h"
#include "support/Options.h"
#include "support/Settings.h"

namespace {

// Sample offsets of a file: the first at 48 (after ftyp, free and the mdat
// header), then every 1000 + 7i bytes.
std::vector<uint64_t> SampleOffsets(size_t n)
{
    std::vector<uint64_t> q;
    uint64_t o = 48;
    for (size_t i = 0; i < n; ++i, o += 1000 + 7 * i)
        q.push_back(o);
    return q;
}

// Device positions of the samples when the file breaks at file offset
// `cut` and its second part lies at base2 - file offset.
std::vector<uint64_t> Placed(const std::vector<uint64_t>& q, uint64_t base1, uint64_t cut, uint64_t base2)
{
    std::vector<uint64_t> y;
    for (uint64_t o : q)
        y.push_back((o < cut ? base1 : base2) + o);
    return y;
}

std::vector<FileRun> Runs(const PartInfo& part, uint32_t id)
{
    std::vector<FileRun> runs;
    GetNodeRuns(part, id, runs);
    return runs;
}

} // namespace

TEST(MovReassembly, SamplesFoundAcrossAFragmentBreak)
{
    const uint64_t base1 = 2048 * 512, base2 = 40000 * 512;
    const std::vector<uint64_t> q = SampleOffsets(40);
    std::vector<uint64_t> Y = Placed(q, base1, 32768, base2);
    // Chance candidates around them change nothing.
    for (uint64_t noise : {base1 + 777, base2 + 5, base2 + 123456})
        Y.push_back(noise);
    std::sort(Y.begin(), Y.end());
    std::vector<uint64_t> s;
    ASSERT_TRUE(MatchSampleOffsets(q, Y, s));
    ASSERT_TRUE(ExtendMatchEnds(q, s));
    EXPECT_EQ(s, Placed(q, base1, 32768, base2));

    // The first samples lie apart from the rest, which lie lower on the
    // device than their file offsets (from sector 1 on): the match takes the
    // later ones and the ends follow them all the same.
    const uint64_t cut = 2560, lowBase = 512 - cut; // modulo 2^64
    Y = Placed(q, base1, cut, lowBase);
    std::sort(Y.begin(), Y.end());
    ASSERT_TRUE(MatchSampleOffsets(q, Y, s));
    ASSERT_TRUE(ExtendMatchEnds(q, s));
    for (size_t i = 3; i < q.size(); ++i)
        EXPECT_EQ(s[i], lowBase + q[i]) << i;

    // Seven samples are too few to anchor four consecutive ones from the
    // second; eight are enough.
    for (size_t n : {7u, 8u}) {
        const std::vector<uint64_t> few = SampleOffsets(n);
        const std::vector<uint64_t> at = Placed(few, base1, UINT64_MAX, 0);
        const bool ok = MatchSampleOffsets(few, at, s) && ExtendMatchEnds(few, s);
        EXPECT_EQ(ok, n == 8) << n;
    }
}

TEST(MovReassembly, ExtentsBreakOnTheClusterGrid)
{
    // ftyp (32) + free (8) + mdat at file offset 40, the moov right after
    // the mdat; the file breaks at 32 KiB into a second run elsewhere.
    const uint64_t ftypLba = 2048, base1 = ftypLba * 512, cut = 32768, base2 = 40000 * 512 - cut;
    const std::vector<uint64_t> q = SampleOffsets(40);
    const std::vector<uint64_t> s = Placed(q, base1, cut, base2);
    MdatRecord mdat;
    mdat.position = base1 + 40;
    mdat.size = q.back() + 2000 - 40;
    MoovRecord moov;
    moov.atomSize = 3000;
    moov.position = base2 + 40 + mdat.size;
    uint64_t bytes = 0;
    const std::vector<VideoExtent> x =
        BuildVideoExtents(ftypLba, 32, moov, moov.position / 512, mdat, q, s, 1u << 22, bytes);
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].start, ftypLba);
    EXPECT_EQ(x[0].count, cut / 512);
    EXPECT_EQ(x[1].start, (base2 + cut) / 512);
    EXPECT_EQ(bytes, 40 + mdat.size + moov.atomSize);
    EXPECT_EQ((x[0].count + x[1].count) * 512, (bytes + 511) / 512 * 512);

    // A moov that lies in a fragment of its own ends the file from there.
    MoovRecord apart = moov;
    apart.position = 90000 * 512 + (40 + mdat.size) % 512;
    const std::vector<VideoExtent> y =
        BuildVideoExtents(ftypLba, 32, apart, apart.position / 512, mdat, q, s, 1u << 22, bytes);
    ASSERT_EQ(y.size(), 3u);
    EXPECT_LE(y[2].start * 512, uint64_t{apart.position});
    EXPECT_GE((y[2].start + y[2].count) * 512, apart.position + apart.atomSize);

    // The second part may lie lower on the device than its file offsets:
    // here from sector 16 on, below the 32 KiB where it begins in the file.
    const uint64_t low = 16 * 512, lowBase = low - cut; // modulo 2^64
    MoovRecord lowMoov = moov;
    lowMoov.position = lowBase + 40 + mdat.size;
    const std::vector<VideoExtent> z = BuildVideoExtents(ftypLba, 32, lowMoov, lowMoov.position / 512, mdat, q,
                                                         Placed(q, base1, cut, lowBase), 1u << 22, bytes);
    ASSERT_EQ(z.size(), 2u);
    EXPECT_EQ(z[0].count, cut / 512);
    EXPECT_EQ(z[1].start, low / 512);
    EXPECT_EQ(bytes, 40 + mdat.size + moov.atomSize);

    // Beyond the device: no file.
    EXPECT_TRUE(BuildVideoExtents(ftypLba, 32, moov, 0, mdat, q, s, 30000, bytes).empty());
}

TEST(MovReassembly, CraftedSizesGiveABoundedLayout)
{
    // Sizes and offsets a crafted card may hold: the mdat shares the ftyp's
    // sector, its 64-bit size lies just under 2^64, and the moov lies where
    // that size says the mdat ends (modulo 2^64) or elsewhere on a sector of
    // that grid; or each sample lies in a piece of its own, 8 MiB apart.
    const uint64_t ftypLba = 2048, F = ftypLba * 512;
    const std::vector<uint64_t> q = SampleOffsets(40);
    MdatRecord mdat;
    mdat.position = F + 40;
    MoovRecord moov;
    moov.atomSize = 3000;
    std::vector<uint64_t> spread, spreadAt;
    for (uint64_t i = 0; i < 400; ++i) {
        spread.push_back(48 + (i << 23));
        spreadAt.push_back(spread.back() + F + (i % 3) * (uint64_t(1) << 40));
    }
    const struct {
        const char* what;
        uint64_t mdatSize, moovPosition;
        const std::vector<uint64_t>& q;
        std::vector<uint64_t> s;
    } cases[] = {
        {"a moov after an mdat of almost 2^64 bytes", 0 - uint64_t(0x1000), F + 40 - 0x1000 + 8192, q,
         Placed(q, F, UINT64_MAX, 0)},
        {"a moov in the last sector below 2^64", 0 - uint64_t(0x1000), 0 - uint64_t(512) + 40, q,
         Placed(q, F, UINT64_MAX, 0)},
        {"an mdat whose end wraps past 2^64", 0 - uint64_t(41), F + 4095, q, Placed(q, F, UINT64_MAX, 0)},
        {"every sample a piece of its own", 1000, F + 2 * 512, spread, spreadAt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mdat.size = c.mdatSize;
        moov.position = c.moovPosition;
        std::vector<VideoClipLayout> clips(1);
        ASSERT_TRUE(PlanVideoRuns(ftypLba, 32, moov, moov.position / 512, mdat, c.q, c.s, nullptr, clips[0]));
        uint64_t starts = 0;
        for (const VideoRun& run : clips[0].runs) {
            EXPECT_LE(run.starts.size(), 16384u);
            starts += run.starts.size();
        }
        EXPECT_LE(clips[0].runs.size(), c.q.size() + 2);
        EXPECT_LE(starts, (uint64_t(1) << 20) + clips[0].runs.size());
        ResolveVideoJoins(clips, nullptr);
        for (const VideoExtent& x : VideoLayoutExtents(clips[0], 1u << 22))
            EXPECT_LE(x.start + x.count, 1u << 22);
    }
}

namespace {

// What lies around a clip on a card: other clips' data, units of 200 bytes
// whose lengths hold 00 00 00.
Bytes OtherClips(size_t bytes)
{
    Bytes v;
    while (v.size() < bytes) {
        const Bytes unit = NalSample(200, uint8_t(v.size() / 200));
        v.insert(v.end(), unit.begin(), unit.end());
    }
    v.resize(bytes);
    return v;
}

// A camcorder's stream: 192-byte packets (time stamp, sync byte, header,
// payload) without 00 00 0x.
Bytes CamcorderStream(size_t bytes)
{
    Bytes v;
    while (v.size() < bytes) {
        const size_t at = v.size();
        v.resize(at + 192, uint8_t(0x5A + at / 192 % 7));
        v[at] = 0x40;
        v[at + 4] = 0x47;
        v[at + 5] = 0x50;
        v[at + 6] = 0x11;
    }
    v.resize(bytes);
    return v;
}

// A clip as ffmpeg writes it: ftyp, free, an mdat of samples from offset
// 48, then its moov (the video track, and a sound track when asked).
struct Clip {
    Bytes file;
    std::vector<uint64_t> q;
    uint64_t mdatBytes = 0, moovAt = 0;
};
// settings: the bytes of a codec's settings in the video track (an atom that
// nothing checks); chunked: a chunk per video sample.
Clip MakeClip(const std::vector<uint32_t>& sizes, bool sound = false, size_t settings = 0, bool chunked = false)
{
    Clip c;
    Bytes samples;
    for (size_t i = 0; i < sizes.size(); ++i) {
        c.q.push_back(48 + samples.size());
        const Bytes sample = NalSample(sizes[i], uint8_t(i));
        samples.insert(samples.end(), sample.begin(), sample.end());
    }
    std::vector<uint32_t> soundChunks;
    for (uint32_t k = 0; k < 100; ++k)
        soundChunks.push_back(1000 + 1000 * k);
    std::vector<uint32_t> videoChunks = {48};
    if (chunked)
        videoChunks.assign(c.q.begin(), c.q.end());
    const Bytes moov =
        Box("moov", Cat({Mvhd(0, 1000, 1000),
                         Track("vide", {{1, chunked ? 1 : uint32_t(sizes.size())}}, sizes, videoChunks,
                               settings ? Box("stsd", Bytes(settings, 0x5A)) : Bytes()),
                         sound ? Track("soun", {{1, 1}}, std::vector<uint32_t>(100, 100), soundChunks) : Bytes()}));
    c.file = Cat({Box("ftyp", Bytes(24, 'a')), Box("free"), Box("mdat", samples), moov});
    c.mdatBytes = 8 + samples.size();
    c.moovAt = 48 + samples.size();
    return c;
}

// The clip on a card of other clips' data, in runs {first file offset,
// base}: file offset o of a run lies at device byte base + o.
struct OnCard {
    Bytes device = OtherClips(4u << 20);
    std::vector<std::pair<uint64_t, uint64_t>> runs;

    uint64_t BaseOf(uint64_t offset) const
    {
        uint64_t base = runs.front().second;
        for (const auto& [from, b] : runs)
            if (offset >= from)
                base = b;
        return base;
    }
    void Put(const Clip& c)
    {
        for (size_t k = 0; k < runs.size(); ++k) {
            const uint64_t from = runs[k].first, to = k + 1 < runs.size() ? runs[k + 1].first : c.file.size();
            std::copy(c.file.begin() + std::ptrdiff_t(from), c.file.begin() + std::ptrdiff_t(to),
                      device.begin() + std::ptrdiff_t(runs[k].second + from));
        }
    }
    std::vector<uint64_t> Samples(const Clip& c) const
    {
        std::vector<uint64_t> s;
        for (uint64_t o : c.q)
            s.push_back(BaseOf(o) + o);
        return s;
    }
    // Plans the clip from samples s (those the runs give by default), its
    // moov found where the runs put it.
    bool Plan(const Clip& c, kv::SectorSource* source, VideoClipLayout& out, std::vector<uint64_t> s = {}) const
    {
        MdatRecord mdat;
        mdat.position = runs.front().second + 40;
        mdat.size = c.mdatBytes;
        MoovRecord moov;
        moov.position = BaseOf(c.moovAt) + c.moovAt;
        moov.atomSize = uint32_t(c.file.size() - c.moovAt);
        return PlanVideoRuns(runs.front().second / 512, 32, moov, moov.position / 512, mdat, c.q,
                             s.empty() ? Samples(c) : s, source, out);
    }
};

// A second clip whose first run (its file from 0 to `end`) ends at device
// byte `at`; the rest of it lies far away.
VideoClipLayout ClipEndingAt(uint64_t at, uint64_t end, std::vector<uint64_t> joins)
{
    VideoClipLayout b;
    b.runs = {{at - end, {0}}, {3u << 20, std::move(joins)}};
    b.fileBytes = 80000;
    return b;
}

} // namespace

TEST(MovReassembly, JoinsKeepSamplesWholeAndMeetTheRunsAround)
{
    // Ten samples of 3000 bytes; the file breaks at 9216, inside sample 3
    // (9048..12048), and its second part lies at 1 MiB.
    const Clip a = MakeClip(std::vector<uint32_t>(10, 3000));
    const uint64_t join = 9216, a0 = 64 * 512;
    OnCard card;
    card.runs = {{0, a0}, {join, (1u << 20) - join}};
    card.Put(a);
    kv::MemorySectorSource source(card.device);
    std::vector<VideoClipLayout> clips(1);
    ASSERT_TRUE(card.Plan(a, &source, clips[0]));
    ASSERT_EQ(clips[0].runs.size(), 2u);
    // Clip B ends its first run where A's second part begins; its join could
    // lie anywhere from 30000 to 45000 (the most aligned: 32768), and its
    // samples are not known.
    std::vector<uint64_t> joins;
    for (uint64_t g = 30208; g <= 45000; g += 512)
        joins.push_back(g);
    clips.push_back(ClipEndingAt(1u << 20, 40960, joins));

    // Joins that cut sample 3 anywhere else, or leave it whole in the first
    // part, take bytes of other clips into it; A's second part then begins
    // where B's first run ends.
    ResolveVideoJoins(clips, &source);
    EXPECT_EQ(clips[0].runs[1].starts, std::vector<uint64_t>{join});
    EXPECT_EQ(clips[1].runs[1].starts, std::vector<uint64_t>{40960});
    const std::vector<VideoExtent> x = VideoLayoutExtents(clips[0], card.device.size() / 512);
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].start, a0 / 512);
    EXPECT_EQ(x[0].count, join / 512);
    EXPECT_EQ(x[1].start, (1u << 20) / 512);
    EXPECT_EQ(clips[0].fileBytes, a.file.size());
}

TEST(MovReassembly, JoinsTellACamcordersStreamFromASample)
{
    // Around the pieces lies a camcorder's stream, whose packets hold no
    // 00 00 0x: only their sync bytes tell them from a sample's coded bytes.
    const Clip a = MakeClip(std::vector<uint32_t>(10, 3000));
    const uint64_t join = 9216, a0 = 64 * 512;
    OnCard card;
    card.device = CamcorderStream(card.device.size());
    card.runs = {{0, a0}, {join, (1u << 20) - join}};
    card.Put(a);
    kv::MemorySectorSource source(card.device);
    std::vector<VideoClipLayout> clips(1);
    ASSERT_TRUE(card.Plan(a, &source, clips[0]));
    ResolveVideoJoins(clips, &source);
    ASSERT_EQ(clips[0].runs.size(), 2u);
    EXPECT_EQ(clips[0].runs[1].starts, std::vector<uint64_t>{join});
}

TEST(MovReassembly, SamplesAtAFragmentEdgeGoWhereTheirBytesAre)
{
    std::vector<uint32_t> sizes(10, 3000);
    const Clip plain = MakeClip(sizes);
    sizes[2] = 3166; // sample 3 then begins 2 bytes before 9216
    const Clip shifted = MakeClip(sizes);
    const uint64_t join = 9216, a0 = 64 * 512, a1 = (1u << 20) - join;
    const struct {
        const char* what;
        const Clip& clip;
        size_t sample;  // placed by the match in the other part
        uint64_t base;
    } cases[] = {
        // Its bytes in the first part made a length and a NAL header by chance.
        {"a sample of the second part matched at the end of the first", plain, 4, a0},
        // Other clips' bytes before the second part hold the same two bytes.
        {"a sample matched after a join inside its length", shifted, 3, a1},
    };
    for (const auto& c : cases) {
        OnCard card;
        card.runs = {{0, a0}, {join, a1}};
        card.Put(c.clip);
        kv::MemorySectorSource source(card.device);
        std::vector<uint64_t> s = card.Samples(c.clip);
        s[c.sample] = c.base + c.clip.q[c.sample];
        std::vector<VideoClipLayout> clips(1);
        ASSERT_TRUE(card.Plan(c.clip, &source, clips[0], s)) << c.what;
        ResolveVideoJoins(clips, &source);
        ASSERT_EQ(clips[0].runs.size(), 2u) << c.what;
        EXPECT_EQ(clips[0].runs[1].starts, std::vector<uint64_t>{join}) << c.what;
    }

    // A lone sample matched elsewhere between two of one fragment goes with
    // them.
    OnCard card;
    card.runs = {{0, a0}};
    std::vector<uint64_t> s = card.Samples(plain);
    s[5] = a1 + plain.q[5];
    VideoClipLayout layout;
    ASSERT_TRUE(card.Plan(plain, nullptr, layout, s));
    EXPECT_EQ(layout.runs.size(), 1u);
}

TEST(MovReassembly, CutMoovTakesItsLastBytesFromWhereTheyLie)
{
    // 200 samples, then a moov of a video and a sound track (120048..121948);
    // the file breaks at 121344, inside the sound track, and its last bytes
    // lie at 2 MiB, right after another clip's first run or, in 2 KiB
    // clusters, right before another clip's start.
    const Clip a = MakeClip(std::vector<uint32_t>(200, 600), true);
    const uint64_t join = 121344, a0 = 64 * 512, tail = 2u << 20;
    ASSERT_GT(join, a.moovAt);
    VideoClipLayout before = ClipEndingAt(tail, 40960, {40960}), after;
    after.runs = {{tail + 2048, {0}}};
    after.fileBytes = 80000;
    for (const VideoClipLayout& other : {before, after}) {
        OnCard card;
        card.runs = {{0, a0}, {join, tail - join}};
        card.Put(a);
        kv::MemorySectorSource source(card.device);
        std::vector<VideoClipLayout> clips(1);
        card.runs.pop_back(); // all the samples and the moov's start lie in the first run
        ASSERT_TRUE(card.Plan(a, &source, clips[0]));
        EXPECT_FALSE(clips[0].cutMoov.empty());
        clips.push_back(other);

        ResolveVideoJoins(clips, &source);
        ASSERT_EQ(clips[0].runs.size(), 2u);
        EXPECT_EQ(clips[0].runs[1].starts, std::vector<uint64_t>{join});
        const std::vector<VideoExtent> x = VideoLayoutExtents(clips[0], card.device.size() / 512);
        ASSERT_EQ(x.size(), 2u);
        EXPECT_EQ(x[0].count, join / 512);
        EXPECT_EQ(x[1].start, tail / 512);
        EXPECT_EQ(x[1].count * 512, (a.file.size() - join + 511) / 512 * 512);
    }

    // Broken inside its video track, the moov does not parse where the scan
    // found it, or (a chunk per sample, broken inside the chunk offsets) it
    // parses with another file's bytes as its last chunk offsets. Joined with
    // its last bytes it gives the clip's samples again.
    const Clip chunked = MakeClip(std::vector<uint32_t>(200, 600), true, 0, true);
    const struct {
        const Clip& clip;
        uint64_t join;
        bool parses;
    } cuts[] = {{a, 120320, false}, {chunked, 121344, true}};
    for (const auto& c : cuts) {
        OnCard card;
        card.runs = {{0, a0}, {c.join, tail - c.join}};
        card.Put(c.clip);
        kv::MemorySectorSource source(card.device);
        const uint64_t found = a0 + c.clip.moovAt;
        kv::qt::MoovInfo info;
        const bool parses =
            kv::qt::ParseMoov(kv::ByteSpan(card.device).subspan(found, c.clip.file.size() - c.clip.moovAt), info);
        ASSERT_EQ(parses, c.parses) << c.join;
        if (parses) {
            // As many samples, the last ones at another file's offsets.
            ASSERT_EQ(info.sampleOffsets.size(), c.clip.q.size());
            EXPECT_FALSE(std::equal(c.clip.q.begin(), c.clip.q.end(), info.sampleOffsets.begin(),
                                    info.sampleOffsets.end()));
        }
        uint64_t position = 0;
        std::vector<uint8_t> moov;
        ASSERT_TRUE(JoinCutMoov(source, found / 512, {before}, position, moov)) << c.join;
        EXPECT_EQ(position, found);
        EXPECT_TRUE(std::equal(moov.begin(), moov.end(), c.clip.file.begin() + std::ptrdiff_t(c.clip.moovAt),
                               c.clip.file.end()));
    }
}

TEST(MovReassembly, CutMoovFollowsTheCardsGrid)
{
    // The file breaks at 121856, inside the codec's settings (121824 on), so
    // the scan could not parse its moov. Its last bytes lie at 2 MiB, where
    // another clip's file ends in 1 KiB clusters; in 512-byte clusters it
    // would end 512 bytes earlier, and those bytes would hold the settings as
    // well: the card's runs all begin on a 32 KiB grid.
    const Clip a = MakeClip(std::vector<uint32_t>(200, 600), false, 3000);
    const uint64_t join = 121856, a0 = 64 * 512, tail = 2u << 20;
    OnCard card;
    card.runs = {{0, a0}, {join, tail - join}};
    card.Put(a);
    kv::MemorySectorSource source(card.device);
    std::vector<VideoClipLayout> others(2);
    others[0].runs = {{1u << 20, {0}}};
    others[0].fileBytes = 1047600;
    others[1].runs = {{(3u << 20) + 32768, {0}}};
    others[1].fileBytes = 80000;
    uint64_t position = 0;
    std::vector<uint8_t> moov;
    ASSERT_TRUE(JoinCutMoov(source, (a0 + a.moovAt) / 512, others, position, moov));
    EXPECT_TRUE(std::equal(moov.begin(), moov.end(), a.file.begin() + std::ptrdiff_t(a.moovAt), a.file.end()));
}

TEST(MovReassembly, NamesFromTheCreationTime)
{
    const uint32_t t = PackDateTime(2021, 5, 1, 12, 30, 0);
    const struct {
        const char16_t* localName;
        const char16_t* name;
    } cases[] = {{u"XMP4", u"2021-05-01_1230_1B3C.mp4"}, {u"MP4X", u"2021-05-01_1230_1B3C.mov"},
                 {u"Korvane", u"2021-05-01_1230_1B3C.mov"}};
    for (const auto& c : cases) {
        kv::EngineOptions options;
        options.localName = c.localName;
        EXPECT_EQ(MakeVideoFileName(0x21B3C, t, options), c.name);
    }
}

namespace {

MtsFragRecord Frag(uint64_t lba, uint64_t sectors, std::array<int, 3> first, std::array<int, 3> last, int mode = 2,
                   uint32_t offset = 0)
{
    MtsFragRecord r;
    r.mode = mode;
    r.firstLba = lba;
    r.endLba = lba + sectors;
    r.endOffset = sectors * 512;
    r.firstPacketOffset = offset;
    for (int j = 0; j < 3; ++j) {
        r.firstCounter[j] = first[size_t(j)];
        r.lastCounter[j] = last[size_t(j)];
    }
    return r; // the graphics stream never seen: -1 on both sides
}

} // namespace

TEST(MtsReassembly, FragmentsChainByTheirCounters)
{
    // One recording in three pieces lying 1, 3, 2 on the device, and a
    // second recording of exactly 1 MiB, which is dropped; one sector more
    // would be kept.
    std::vector<MtsFragRecord> frags = {
        Frag(1000, 2048, {0, 0, 0}, {4, 9, 2}, 1),
        Frag(9000, 2048, {0, 3, 8}, {1, 1, 1}),
        Frag(5000, 2048, {5, 10, 3}, {15, 2, 7}),
        Frag(20000, 2048, {0, 0, 0}, {3, 3, 3}, 1),
        Frag(30000, 2049, {0, 0, 0}, {3, 3, 3}, 1, 64),
    };
    PartInfo result = MakeVideoResultVolume();
    AssembleMtsFiles(frags, result);
    std::vector<std::vector<FileRun>> files;
    std::vector<uint64_t> sizes;
    for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < result.NodeCount(); ++id)
        if (const FileNode* n = result.GetNode(id, 0); n && !n->IsDir()) {
            files.push_back(Runs(result, id));
            sizes.push_back(uint64_t(n->size));
        }
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files[0].size(), 3u);
    EXPECT_EQ(files[0][0].startSector, 1000u);
    EXPECT_EQ(files[0][1].startSector, 5000u);
    EXPECT_EQ(files[0][2].startSector, 9000u);
    EXPECT_EQ(sizes[0], 3u * 2048 * 512);
    ASSERT_EQ(files[1].size(), 1u);
    EXPECT_EQ(files[1][0].startSector, 30000u);
    EXPECT_EQ(sizes[1], 2049u * 512 - 64); // its first packet starts 64 bytes in
}

TEST(MovLiveResults, FinishedPhotosAndMovieHeadersJoinTheFoundFiles)
{
    InitFileFormats();
    g_ResultSet.Reset(nullptr, 0);
    const int photoType = g_PhotoTypeIds.front();
    MoovRecord moov;
    moov.creationTime = PackDateTime(2022, 3, 4, 5, 6, 7);
    FragEntryList* list = AppendFragEntry(nullptr, ToCountedU32Array({4096, 9000, 20000}, 1));
    moov.sampleOffsets = uintptr_t(list);
    MoovRecord pendingMoov = moov;
    auto entry = [](int kind, int sub, uint64_t lba, uint64_t value, const void* detail) {
        SectorInfo e;
        e.kind = uint8_t(kind);
        e.subKind = uint8_t(sub);
        e.sector = lba;
        e.value = value;
        e.detail = uintptr_t(detail);
        return e;
    };
    const std::vector<SectorInfo> entries = {
        entry(VIDEO_MOOV, EXTENT_COMPLETE, 5000, 0, &moov),
        entry(VIDEO_MOOV, EXTENT_NEED_DATA, 6000, 0, &pendingMoov), // parsed later: not yet listed
        entry(photoType, EXTENT_COMPLETE, 7000, 12345, nullptr),
        entry(photoType, EXTENT_INVALID, 7100, 12345, nullptr),
        entry(VIDEO_MDAT_RUN, EXTENT_COMPLETE, 7200, 0, nullptr),
    };
    AddBlockPhotoFiles(entries);

    PartInfo find;
    ASSERT_EQ(g_ResultSet.GetEntry(RESULT_ENTRY_FINDFILE, find), 1);
    std::vector<const FileNode*> files;
    for (uint32_t id = 0; id < find.NodeCount(); ++id)
        if (const FileNode* n = find.GetNode(id); n && !(n->flags & NODE_DIR) && n->parentId != 0)
            files.push_back(n);
    ASSERT_EQ(files.size(), 2u);
    const FileNode* clip = files[0]->type == FT_MOV ? files[0] : files[1];
    const FileNode* photo = files[0]->type == FT_MOV ? files[1] : files[0];
    EXPECT_EQ(clip->type, FT_MOV);
    EXPECT_EQ(uint64_t{clip->dataStart}, 5000u);
    EXPECT_EQ(uint64_t{clip->size}, 20000u);
    EXPECT_EQ(uint32_t{clip->modifyTime}, uint32_t{moov.creationTime});
    EXPECT_EQ(clip->Name(), MakeVideoFileName(5000, moov.creationTime, kv::EngineOptions{}));
    EXPECT_EQ(uint32_t{clip->parentId}, uint32_t(FT_MOV));
    EXPECT_EQ(int{photo->type}, photoType);
    EXPECT_EQ(uint64_t{photo->dataStart}, 7000u);
    EXPECT_EQ(uint64_t{photo->size}, 12345u);
    FreeFragEntryList(list);
    g_ResultSet.Reset(nullptr, 0);
}

TEST(MovLiveResults, LiveFindsKeepTheTypesOfTheRunsProductCode)
{
    // The product code a scan goes by is the one of its options record,
    // whatever the settings tables say meanwhile: x05 keeps photos and
    // videos only, x04 every type.
    InitFileFormats();
    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::showAllFile, false);
    const struct {
        const char16_t* tables;
        int32_t run;
        size_t kept;
    } cases[] = {{u"104", 105, 1}, {u"105", 104, 2}};
    for (const auto& c : cases) {
        settings.Soft(u"Key", c.tables);
        options.Set(&kv::EngineOptions::productCode, c.run);
        scantest::UseRecord(scantest::Geometry(1 << 20, 0, 1 << 20));
        PartInfo find = MakeVideoResultVolume();
        InsertLiveFoundFile(find, 100, 5000, 44, nullptr, false);
        InsertLiveFoundFile(find, 200, 5000, FT_JPG, nullptr, false);
        size_t files = 0;
        for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < find.NodeCount(); ++id)
            if (const FileNode* n = find.GetNode(id, 0); n && !n->IsDir())
                ++files;
        EXPECT_EQ(files, c.kept) << c.run;
    }
}

// ---- sample-length runs

namespace {

// Records of the given lengths from byte `at` of buf, each its big-endian
// length and that many bytes (padded: filled to a multiple of 8); returns
// where each begins.
std::vector<uint32_t> PlantRecords(Bytes& buf, uint64_t at, const std::vector<uint32_t>& lengths, bool padded)
{
    std::vector<uint32_t> starts;
    for (uint32_t n : lengths) {
        starts.push_back(uint32_t(at));
        for (int i = 0; i < 4; ++i)
            buf.at(at + i) = uint8_t(n >> (24 - 8 * i));
        for (uint64_t j = at + 4; j < at + 4 + n && j < buf.size(); ++j)
            buf[j] = 0xAB; // no length in range anywhere inside
        at += padded ? (uint64_t(n) + 4 + 7) / 8 * 8 : uint64_t(n) + 4;
    }
    return starts;
}

} // namespace

TEST(MdatRuns, ChainsOfLengthPrefixedSamples)
{
    const uint64_t kLba = 1000;
    const std::vector<uint32_t> seven(7, 10000), twelve(12, 20000), big(20, 0x100000);
    std::vector<uint32_t> badEighth = twelve;
    badEighth[8] = 4000;
    const struct {
        const char* name;
        uint64_t at;
        std::vector<uint32_t> lengths;
        bool padded;
        int32_t product;      // the brand's number: 4 and 18 pad their samples
        size_t kept;          // leading records kept as the chain
        uint64_t region = 0;  // bytes of the item inside the scanned region (0: all)
    } kCases[] = {
        // Each record needs two valid followers: seven give five, six none.
        {"seven records", 100, seven, false, 1, 5},
        {"six records", 100, std::vector<uint32_t>(6, 10000), false, 1, 0},
        {"shortest length", 3, std::vector<uint32_t>(7, 8193), false, 1, 5},
        {"too short a length", 3, std::vector<uint32_t>(7, 8192), false, 1, 0},
        {"a bad length ends it", 512, badEighth, false, 1, 6},
        // From the first block through the next three.
        {"across blocks", 0x7F0000, big, false, 1, 18},
        // The scanned region ends 16 MiB into the item, cutting the last
        // length field (whole in the window): the read stops at the region.
        {"at the region's end", 0x1000000 - 7 * 10004 - 2, std::vector<uint32_t>(8, 10000), false, 1, 5, 0x1000000},
        {"padded, camera that pads", 64, std::vector<uint32_t>(7, 10001), true, 104, 5},
        {"padded, other camera", 64, std::vector<uint32_t>(7, 10001), true, 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        kvtest::ScopedOptions options;
        options.Set(&kv::EngineOptions::productCode, c.product);
        scantest::UseRecord(PartInfo{}); // the scan reads its snapshot of the options
        Bytes window(kMdatRunReadBytes);
        const std::vector<uint32_t> starts = PlantRecords(window, c.at, c.lengths, c.padded);
        FileTagItem item;
        item.type = VIDEO_MDAT_RUN;
        item.start = kLba;
        item.readLength = kMdatRunReadBytes;
        SetExtentRegionEnd(c.region ? kLba + c.region / 512 : 0);
        const ExtentReadResult r = ReadMdatRunExtent(item, kLba, window.data(), window.size());
        SetExtentRegionEnd(0);
        const auto* chains = reinterpret_cast<const FragEntryList*>(uintptr_t(item.detail));
        if (c.kept == 0) {
            EXPECT_EQ(r, EXTENT_INVALID);
            EXPECT_EQ(chains, nullptr);
            continue;
        }
        ASSERT_EQ(r, EXTENT_COMPLETE);
        // One chain: a walk from a record already kept is not repeated.
        ASSERT_EQ(FragEntryCount(chains), 1u);
        std::vector<uint64_t> got;
        FragEntryValues(chains, got);
        EXPECT_EQ(got, std::vector<uint64_t>(starts.begin(), starts.begin() + std::ptrdiff_t(c.kept)));
        FreeFragEntryList(const_cast<FragEntryList*>(chains));
    }

    // Not yet in the window: the item waits for its last sector.
    FileTagItem item;
    item.type = VIDEO_MDAT_RUN;
    item.start = kLba;
    item.readLength = kMdatRunReadBytes;
    Bytes part(0x800000);
    EXPECT_EQ(ReadMdatRunExtent(item, kLba, part.data(), part.size()), EXTENT_NEED_DATA);
    EXPECT_EQ(item.detail, 0u);
}

#include "config/ResourcePackage.h"
#include "scan/core/ReadRing.h"
#include "scan/core/SectorInfoStore.h"

TEST(MdatRuns, BlockEntryTakesItsChainsWhenTheItemCompletes)
{
    // The brand flag is taken from the settings at start-up.
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::videoSampleSize, true);
    scantest::StoreCleanup cleanup;
    const uint64_t blocks = 5;
    scantest::UseRecord(scantest::Geometry(blocks * kBlockSectors, 0, blocks * kBlockSectors));
    ASSERT_TRUE(CreateSectorInfoStore());
    FreeExtentWindow();
    InitExtentWindow();
    // A run from the end of the first block into the second, and one in the
    // last block, whose item the end of the region cuts to that block.
    Bytes device(blocks * kBlockBytes);
    const std::vector<uint32_t> first = PlantRecords(device, 0x7FF000, std::vector<uint32_t>(8, 0x100000), false);
    const std::vector<uint32_t> last =
        PlantRecords(device, 4 * uint64_t(kBlockBytes) + 100, std::vector<uint32_t>(7, 10000), false);
    auto entry203 = [](uint32_t block) {
        for (const SectorInfo& e : *g_ScanRun.sectorInfoStore[block])
            if (e.kind == VIDEO_MDAT_RUN)
                return e;
        return SectorInfo{};
    };
    auto positions = [](const SectorInfo& e) {
        std::vector<uint64_t> v;
        FragEntryValues(VideoDetail<FragEntryList>(e), v);
        return v;
    };
    ReadRingBlock* block = AllocReadRingBlock();
    DeepScanProgress progress;
    for (uint32_t k = 0; k < blocks; ++k) {
        std::memcpy(block->data, device.data() + uint64_t(k) * kBlockBytes, kBlockBytes);
        block->firstLba = k * kBlockSectors;
        block->readOk = 1;
        ScanMovFragBlock(*block, progress);
        if (k == 0) {
            // Until the three blocks after it are read: the placeholder.
            const SectorInfo e = entry203(0);
            EXPECT_EQ(int(e.kind), VIDEO_MDAT_RUN);
            EXPECT_EQ(int(e.subKind), EXTENT_INVALID);
            EXPECT_EQ(uint64_t(e.detail), 0u);
        }
    }
    FreeReadRingBlock(block);
    const SectorInfo e0 = entry203(0), e2 = entry203(2), e4 = entry203(4);
    ASSERT_EQ(int(e0.subKind), EXTENT_COMPLETE);
    EXPECT_EQ(positions(e0), std::vector<uint64_t>(first.begin(), first.begin() + 6));
    EXPECT_EQ(int(e2.kind), VIDEO_MDAT_RUN);
    EXPECT_EQ(int(e2.subKind), EXTENT_INVALID);
    ASSERT_EQ(int(e4.subKind), EXTENT_COMPLETE);
    std::vector<uint64_t> want;
    for (size_t i = 0; i < 5; ++i)
        want.push_back(last[i] - 4 * uint64_t(kBlockBytes));
    EXPECT_EQ(positions(e4), want);
    FreeExtentWindow();
}
