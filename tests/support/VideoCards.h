// Generated camera cards for the video rebuilds' scaling tests and
// benchmarks: a region of moov atoms nested one per sector (each hides the
// next inside a `free` atom, so every one parses), and transport-stream
// fragments of the smallest length the MTS scan records. Small writers
// only; the bytes are made in memory.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/QtBytes.h"

namespace kvtest::cards {

using atoms::Bytes;

// A nested moov's video track: samples at sector starts, as every
// candidate of the card's video data is, but at a spacing that data never
// has: every moov of the region tries each candidate in vain.
inline std::vector<uint32_t> NestedSampleSizes()
{
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < 16; ++i)
        sizes.push_back(512 * (2 + i * i));
    return sizes;
}

// Writes `bytes` moovs from `at` (a sector start) on: the one at each sector
// runs to the region's end, its `free` atom holding the next.
inline void PlantNestedMoovs(Bytes& card, uint64_t at, uint64_t bytes)
{
    using namespace atoms;
    const Bytes head = Cat({Mvhd(0, 1000, 1000), Track("vide", {{1, 16}}, NestedSampleSizes(), {4096})});
    const uint64_t end = at + bytes;
    for (uint64_t p = at; p + 512 <= end; p += 512) {
        Bytes m;
        Be(m, end - p, 4);
        m.insert(m.end(), {'m', 'o', 'o', 'v'});
        m.insert(m.end(), head.begin(), head.end());
        Be(m, end - p - m.size(), 4);
        m.insert(m.end(), {'f', 'r', 'e', 'e'});
        std::copy(m.begin(), m.end(), card.begin() + std::ptrdiff_t(p));
    }
}

// A camera clip as written in one piece: ftyp, mdat of single-unit H.264
// samples of these sizes, moov.
inline Bytes WholeClip(const std::vector<uint32_t>& sizes, uint8_t seed)
{
    using namespace atoms;
    Bytes samples;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const Bytes one = NalSample(sizes[i], uint8_t(seed + i));
        samples.insert(samples.end(), one.begin(), one.end());
    }
    return Cat({Box("ftyp", Bytes(16, 'a')), Box("mdat", samples), VideoMoov(sizes, 32)});
}

// A card of `nestedBytes` of nested moovs beside video data of a quarter of
// that (samples of length-prefixed units, each a candidate) and one whole
// clip, which must still come back. The clip lies at 1 MiB, the video data
// from 2 MiB, the nested region after it; a free MiB at the end.
struct NestedMoovCard {
    Bytes bytes;
    Bytes clip;
    uint64_t clipAt = 1 << 20;
};
inline NestedMoovCard MakeNestedMoovCard(uint64_t nestedBytes)
{
    NestedMoovCard card;
    const uint64_t data = 2 << 20, dataBytes = nestedBytes / 4, nested = data + dataBytes + (1 << 20);
    card.bytes.assign(nested + nestedBytes + (1 << 20), 0);
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < 24; ++i)
        sizes.push_back(1300 + 11 * i);
    card.clip = WholeClip(sizes, 1);
    std::copy(card.clip.begin(), card.clip.end(), card.bytes.begin() + std::ptrdiff_t(card.clipAt));
    // Video data: samples of 4 to 12 KiB in whole sectors, back to back.
    uint64_t p = data;
    for (uint32_t k = 0; p + 16384 < data + dataBytes; ++k) {
        const Bytes one = atoms::NalSample(4096 + 512 * ((k * 2654435761u) % 17), uint8_t(k));
        std::copy(one.begin(), one.end(), card.bytes.begin() + std::ptrdiff_t(p));
        p += one.size();
    }
    PlantNestedMoovs(card.bytes, nested, nestedBytes);
    return card;
}

// ---- transport streams

// One 192-byte camcorder packet: time-stamp prefix, sync, PID, counter.
inline void PutPacket(uint8_t* p, uint16_t pid, int counter, bool payloadStart = false)
{
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 0;
    p[4] = 0x47;
    p[5] = uint8_t((payloadStart ? 0x40 : 0) | (pid >> 8));
    p[6] = uint8_t(pid);
    p[7] = uint8_t(0x10 | (counter & 15));
    for (int i = 8; i < 192; ++i)
        p[i] = 0xFF;
}

// The streams a camcorder records: the table, video, audio, graphics.
constexpr std::array<uint16_t, 4> kStreamPids = {0x0000, 0x1011, 0x1100, 0x1200};

// Packets from `at` on: stream j runs from first[j] for counts[j] packets
// (the streams taking turns, the table first), then packets of a stream
// the scan does not follow up to `packets`.
inline void PutPackets(uint8_t* at, const std::array<int, 4>& first, const std::array<int, 4>& counts,
                       uint32_t packets)
{
    std::array<int, 4> done{};
    for (uint32_t i = 0; i < packets; ++i) {
        int j = -1;
        for (int t = 0; t < 4 && j < 0; ++t) {
            const int s = int((i + uint32_t(t)) % 4);
            if (done[size_t(s)] < counts[size_t(s)])
                j = s;
        }
        if (j < 0) {
            PutPacket(at + uint64_t(i) * 192, 0x0100, int(i));
        } else {
            PutPacket(at + uint64_t(i) * 192, kStreamPids[size_t(j)], first[size_t(j)] + done[size_t(j)]);
            ++done[size_t(j)];
        }
    }
}

// `count` fragments of 32 packets (12 sectors, the shortest the scan
// records), back to back, none of which continues another: each stream
// runs eight packets from a first counter in 0-7, so every last counter
// lies in 7-14 and what follows it in 8-15.
constexpr uint64_t kLoneFragmentBytes = 32 * 192;
inline Bytes NeverJoiningFragments(uint32_t count)
{
    Bytes card(uint64_t(count) * kLoneFragmentBytes + (1 << 20), 0);
    for (uint32_t k = 0; k < count; ++k) {
        std::array<int, 4> first{};
        for (int j = 0; j < 4; ++j)
            first[size_t(j)] = int((k * 2654435761u >> (3 * j)) & 7);
        PutPackets(card.data() + uint64_t(k) * kLoneFragmentBytes, first, {8, 8, 8, 8}, 32);
    }
    return card;
}

// One recording in `count` pieces of 64 packets (24 sectors), the pieces
// stored back to back in reverse order from `at`. Piece k begins with the
// counters that are the base-16 digits of k (so no two pieces begin alike)
// and ends where piece k + 1 begins. The recording's bytes go to recording.
constexpr uint64_t kPieceBytes = 64 * 192;
inline Bytes ReversedRecording(uint32_t count, uint64_t at, Bytes& recording)
{
    recording.assign(uint64_t(count) * kPieceBytes, 0);
    for (uint32_t k = 0; k < count; ++k) {
        std::array<int, 4> first{}, counts{};
        for (int j = 0; j < 4; ++j) {
            first[size_t(j)] = int(k >> (4 * j) & 15);
            const int next = int((k + 1) >> (4 * j) & 15);
            counts[size_t(j)] = (next - first[size_t(j)] + 15) % 16 + 1;
        }
        PutPackets(recording.data() + uint64_t(k) * kPieceBytes, first, counts, 64);
    }
    Bytes card(at + recording.size() + (1 << 20), 0);
    for (uint32_t k = 0; k < count; ++k)
        std::copy_n(recording.begin() + std::ptrdiff_t(uint64_t(k) * kPieceBytes), kPieceBytes,
                    card.begin() + std::ptrdiff_t(at + uint64_t(count - 1 - k) * kPieceBytes));
    return card;
}

} // namespace kvtest::cards
