#include "scan/core/QtAtoms.h"

#include <algorithm>

#include "Base/DateTime.h"

namespace kv::qt {

namespace {

enum Handler { HANDLER_NONE, HANDLER_VIDEO, HANDLER_SOUND, HANDLER_SUBPICTURE };

struct StscEntry {
    uint32_t firstChunk; // 0-based
    uint32_t samplesPerChunk;
};

// The tables of the track being walked, and what the walk keeps.
struct MoovWalk {
    int handler = HANDLER_NONE;
    std::vector<StscEntry> stsc;
    std::vector<uint32_t> sizes;
    uint32_t fixedSize = 0;  // stsz of one size for all: kept as size and count
    uint64_t fixedCount = 0;
    std::vector<uint32_t> chunkOffsets;
    bool stscBroken = false;
    bool layoutDone = false;
    MoovInfo* out = nullptr;

    void ResetTrack()
    {
        handler = HANDLER_NONE;
        stsc.clear();
        sizes.clear();
        fixedSize = 0;
        fixedCount = 0;
        chunkOffsets.clear();
        stscBroken = false;
    }
    uint64_t SampleCount() const { return fixedSize ? fixedCount : sizes.size(); }
    uint32_t SampleSize(size_t k) const { return fixedSize ? fixedSize : sizes[k]; }
};

bool IsAlnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// mvhd and mdhd: creation time and duration (version 0 only); the last one
// walked wins.
void ParseTimes(ByteSpan payload, MoovWalk& w)
{
    if (!Fits(payload, 0, 20) || payload[0] != 0)
        return;
    w.out->creationTime = ReadBe32(payload, 4);
    const uint32_t scale = ReadBe32(payload, 12);
    w.out->durationSeconds = scale ? ReadBe32(payload, 16) / scale : 0;
}

void ParseHandler(ByteSpan payload, MoovWalk& w)
{
    if (!Fits(payload, 8, 4))
        return;
    switch (ReadBe32(payload, 8)) {
    case FourCc("vide"): w.handler = HANDLER_VIDEO; break;
    case FourCc("soun"): w.handler = HANDLER_SOUND; break;
    case FourCc("subp"): w.handler = HANDLER_SUBPICTURE; break;
    case FourCc("alis"):
    case FourCc("url "): break; // data handlers
    default: w.handler = HANDLER_NONE; break;
    }
}

// Tables: counts are checked against the atom before anything is read.
void ParseStsc(ByteSpan atom, MoovWalk& w)
{
    const uint64_t n = ReadBe32(atom, 12);
    if (n == 0 || !Fits(atom, 16, n * 12))
        return;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t first = ReadBe32(atom, 16 + i * 12);
        // First chunks count from 1 and rise; anything else would make the
        // layout walk chunk numbers that do not exist.
        if (first == 0 || (!w.stsc.empty() && first - 1 <= w.stsc.back().firstChunk)) {
            w.stscBroken = true;
            return;
        }
        w.stsc.push_back({first - 1, ReadBe32(atom, 20 + i * 12)});
    }
}

void ParseStsz(ByteSpan atom, MoovWalk& w)
{
    if (!Fits(atom, 12, 8))
        return;
    const uint32_t fixed = ReadBe32(atom, 12);
    uint64_t n = std::min<uint64_t>(ReadBe32(atom, 16), kMaxSamples);
    if (fixed != 0) {
        // Not spread out: the layout takes as many as the chunks hold.
        w.sizes.clear();
        w.fixedSize = fixed;
        w.fixedCount = n;
        return;
    }
    // Read as far as the atom holds values.
    n = std::min<uint64_t>(n, atom.size() >= 20 ? (atom.size() - 20) / 4 : 0);
    w.fixedSize = 0;
    w.sizes.clear();
    for (uint64_t i = 0; i < n; ++i)
        w.sizes.push_back(ReadBe32(atom, 20 + i * 4));
}

void ParseChunkOffsets(ByteSpan atom, MoovWalk& w, unsigned width)
{
    const uint64_t n = ReadBe32(atom, 12);
    if (n == 0 || n > kMaxSamples || !Fits(atom, 16, n * width))
        return;
    // The low 32 bits of a 64-bit offset: sample offsets are 32-bit.
    for (uint64_t i = 0; i < n; ++i)
        w.chunkOffsets.push_back(uint32_t(ReadBeN(atom, 16 + i * width + (width - 4), 4)));
}

void ComputeLayout(MoovWalk& w)
{
    const uint64_t samples = w.SampleCount();
    if (w.handler != HANDLER_VIDEO || w.layoutDone || w.stscBroken || w.stsc.empty() || samples == 0 ||
        w.chunkOffsets.empty() || w.stsc.back().firstChunk >= w.chunkOffsets.size())
        return;
    std::vector<uint32_t>& offsets = w.out->sampleOffsets;
    offsets.clear();
    w.out->sampleSizes.clear();
    const uint64_t chunks = w.chunkOffsets.size();
    uint64_t k = 0;
    for (size_t e = 0; e < w.stsc.size() && k < samples; ++e) {
        const uint64_t first = w.stsc[e].firstChunk;
        const uint64_t end = e + 1 < w.stsc.size() ? w.stsc[e + 1].firstChunk : chunks;
        for (uint64_t c = first; c < end && c < chunks && k < samples; ++c) {
            uint32_t o = w.chunkOffsets[size_t(c)];
            for (uint32_t s = 0; s < w.stsc[e].samplesPerChunk && k < samples; ++s) {
                offsets.push_back(o);
                const uint32_t size = w.SampleSize(size_t(k++));
                w.out->sampleSizes.push_back(size);
                o += size;
            }
        }
    }
    // Every sample the table declares must have found its chunk.
    if (k != samples)
        offsets.clear();
    w.layoutDone = true;
}

void WalkAtoms(ByteSpan level, uint32_t depth, MoovWalk& w)
{
    if (depth > kMaxAtomDepth)
        return;
    uint64_t p = 0;
    while (Fits(level, p, 8)) {
        // No 64-bit sizes inside a moov: size 0 or 1 (and any size below the
        // header) ends the level, and so does one past its parent.
        const uint64_t size = ReadBe32(level, p);
        const uint32_t type = ReadBe32(level, p + 4);
        if (size < 8 || size > level.size() - p || !IsKnownAtomType(type))
            return;
        const ByteSpan atom = level.subspan(size_t(p), size_t(size));
        const ByteSpan payload = atom.subspan(8);
        switch (type) {
        case FourCc("trak"):
            w.ResetTrack();
            WalkAtoms(payload, depth + 1, w);
            break;
        case FourCc("moov"):
        case FourCc("mdia"):
        case FourCc("minf"):
        case FourCc("udta"):
        case FourCc("tref"):
        case FourCc("gmhd"):
        case FourCc("CNTH"): WalkAtoms(payload, depth + 1, w); break;
        case FourCc("stbl"):
            if (!w.layoutDone)
                WalkAtoms(payload, depth + 1, w);
            ComputeLayout(w);
            break;
        case FourCc("mvhd"):
        case FourCc("mdhd"): ParseTimes(payload, w); break;
        case FourCc("hdlr"): ParseHandler(payload, w); break;
        case FourCc("stsc"): ParseStsc(atom, w); break;
        case FourCc("stsz"): ParseStsz(atom, w); break;
        case FourCc("stco"): ParseChunkOffsets(atom, w, 4); break;
        case FourCc("co64"): ParseChunkOffsets(atom, w, 8); break;
        default: break;
        }
        p += size;
    }
}

// A table of `count` entries of `width` bytes after `header` bytes fills
// its atom exactly.
bool TableFills(ByteSpan atom, uint64_t header, uint64_t width, uint64_t& count)
{
    if (!Fits(atom, 12, 4))
        return false;
    count = ReadBe32(atom, 12);
    return atom.size() >= header && (atom.size() - header) % width == 0 && (atom.size() - header) / width == count;
}

// Entries of `width` bytes that fill the atom after its 16-byte head, each
// beginning with a value of valueBytes that rises (strictly: never repeats,
// so it starts at 1) and stays below limit.
bool EntriesRise(ByteSpan atom, unsigned width, unsigned valueBytes, bool strictly, uint64_t limit)
{
    uint64_t n = 0;
    if (!TableFills(atom, 16, width, n))
        return false;
    uint64_t prev = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t v = ReadBeN(atom, 16 + i * width, valueBytes);
        if (v < prev || (strictly && v == prev) || v >= limit)
            return false;
        prev = v;
    }
    return true;
}

bool TableHolds(uint32_t type, ByteSpan atom, uint64_t fileBytes)
{
    uint64_t n = 0;
    switch (type) {
    case FourCc("stco"): return EntriesRise(atom, 4, 4, false, fileBytes);
    case FourCc("co64"): return EntriesRise(atom, 8, 8, false, fileBytes);
    case FourCc("stsc"): return EntriesRise(atom, 12, 4, true, UINT64_MAX);
    case FourCc("stss"): return EntriesRise(atom, 4, 4, true, UINT64_MAX);
    case FourCc("stsz"): {
        if (!Fits(atom, 12, 8))
            return false;
        if (ReadBe32(atom, 12) != 0)
            return atom.size() == 20;
        n = ReadBe32(atom, 16);
        if (atom.size() < 20 || (atom.size() - 20) / 4 != n || (atom.size() - 20) % 4 != 0)
            return false;
        for (uint64_t i = 0; i < n; ++i)
            if (ReadBe32(atom, 20 + i * 4) >= fileBytes)
                return false;
        return true;
    }
    case FourCc("stts"):
    case FourCc("ctts"): return TableFills(atom, 16, 8, n);
    default: return true;
    }
}

// The sample tables of one track agree on its samples: the time-to-sample
// and composition-offset runs count as many samples as the size table
// holds, and sync samples are among them.
bool SampleCountsAgree(ByteSpan stbl)
{
    uint64_t samples = 0, timed = 0, composed = 0, lastSync = 0;
    bool sized = false, hasTimes = false, hasOffsets = false;
    for (uint64_t p = 0; Fits(stbl, p, 8);) {
        const uint64_t size = ReadBe32(stbl, p);
        if (size < 8 || size > stbl.size() - p)
            return false;
        const ByteSpan atom = stbl.subspan(size_t(p), size_t(size));
        const uint64_t n = ReadBe32(atom, 12);
        switch (ReadBe32(atom, 4)) {
        case FourCc("stsz"):
            samples = ReadBe32(atom, 16);
            sized = true;
            break;
        case FourCc("stts"):
        case FourCc("ctts"): {
            const bool times = ReadBe32(atom, 4) == FourCc("stts");
            uint64_t& sum = times ? timed : composed;
            (times ? hasTimes : hasOffsets) = true;
            for (uint64_t i = 0; i < n; ++i)
                sum += ReadBe32(atom, 16 + i * 8);
            break;
        }
        case FourCc("stss"):
            if (n)
                lastSync = ReadBe32(atom, 16 + (n - 1) * 4);
            break;
        default: break;
        }
        p += size;
    }
    return !sized || ((!hasTimes || timed == samples) && (!hasOffsets || composed == samples) && lastSync <= samples);
}

enum class AtomLevel { Plain, UserData, Items };

// Items: a metadata list, whose every atom holds atoms.
bool AtomsHold(ByteSpan level, uint32_t depth, uint64_t fileBytes, AtomLevel kind = AtomLevel::Plain)
{
    if (depth > kMaxAtomDepth)
        return false;
    uint64_t p = 0;
    while (p < level.size()) {
        // QuickTime may end a user-data list with a 32-bit zero.
        if (kind == AtomLevel::UserData && level.size() - p == 4 && ReadBe32(level, p) == 0)
            return true;
        if (!Fits(level, p, 8))
            return false;
        const uint64_t size = ReadBe32(level, p);
        const uint32_t type = ReadBe32(level, p + 4);
        if (size < 8 || size > level.size() - p)
            return false;
        const ByteSpan atom = level.subspan(size_t(p), size_t(size));
        bool holds = true;
        if (kind == AtomLevel::Items) {
            holds = AtomsHold(atom.subspan(8), depth + 1, fileBytes);
        } else {
            switch (type) {
            case FourCc("moov"):
            case FourCc("trak"):
            case FourCc("mdia"):
            case FourCc("minf"):
            case FourCc("edts"):
            case FourCc("dinf"):
            case FourCc("mvex"): holds = AtomsHold(atom.subspan(8), depth + 1, fileBytes); break;
            case FourCc("stbl"):
                holds = AtomsHold(atom.subspan(8), depth + 1, fileBytes) && SampleCountsAgree(atom.subspan(8));
                break;
            case FourCc("udta"): holds = AtomsHold(atom.subspan(8), depth + 1, fileBytes, AtomLevel::UserData); break;
            case FourCc("ilst"): holds = AtomsHold(atom.subspan(8), depth + 1, fileBytes, AtomLevel::Items); break;
            // A full box in ISO files, a plain one in QuickTime files.
            case FourCc("meta"):
                holds = (size >= 12 && AtomsHold(atom.subspan(12), depth + 1, fileBytes)) ||
                        AtomsHold(atom.subspan(8), depth + 1, fileBytes);
                break;
            default: holds = TableHolds(type, atom, fileBytes); break;
            }
        }
        if (!holds)
            return false;
        p += size;
    }
    return true;
}

} // namespace

bool MoovHoldsTogether(ByteSpan moov, uint64_t fileBytes)
{
    return Fits(moov, 0, 8) && ReadBe32(moov, 4) == FourCc("moov") && ReadBe32(moov, 0) == moov.size() &&
           AtomsHold(moov, 0, fileBytes);
}

bool IsKnownAtomType(uint32_t t)
{
    return IsAlnum(uint8_t(t >> 24)) && IsAlnum(uint8_t(t >> 16)) && IsAlnum(uint8_t(t >> 8)) && IsAlnum(uint8_t(t));
}

bool ReadAtomHeader(ByteSpan b, AtomHeader& out)
{
    if (!Fits(b, 0, 8))
        return false;
    out.size = ReadBe32(b, 0);
    out.type = ReadBe32(b, 4);
    out.headerBytes = 8;
    if (out.size == 1) {
        if (!Fits(b, 8, 8))
            return false;
        out.size = ReadBe64(b, 8);
        out.headerBytes = 16;
    }
    return out.size >= out.headerBytes && IsKnownAtomType(out.type);
}

bool ParseMoov(ByteSpan moov, MoovInfo& out)
{
    out = MoovInfo{};
    if (!Fits(moov, 0, 8) || moov.size() >= kMaxMoovBytes)
        return false;
    MoovWalk w;
    w.out = &out;
    WalkAtoms(moov, 0, w);
    if (!w.layoutDone || out.sampleOffsets.size() != out.sampleSizes.size() || out.sampleOffsets.size() < 5) {
        out.sampleOffsets.clear();
        out.sampleSizes.clear();
        return false;
    }
    return true;
}

int64_t CreationTimeToUnix(uint32_t t)
{
    // 2,082,844,800 s from 1904 to 1970; the value is UTC, shown in the
    // machine's zone.
    return t == 0 ? 0 : int64_t(t) - 2082844800;
}

} // namespace kv::qt
