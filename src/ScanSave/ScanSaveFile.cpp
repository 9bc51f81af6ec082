#include "ScanSave/ScanSaveFile.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "Base/ByteOrder.h"
#include "Base/FileUtil.h"
#include "Base/MemAlloc.h"
#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"
#include "results/FoundFileMeta.h"
#include "scan/ScanRun.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/core/VideoFrag.h"
#include "scan/rebuild/MftHits.h"

namespace {

// The version byte '4' promises the checksum at the end: a file cut just
// before it must not pass for an older one.
constexpr char kMagic[4] = {'K', 'V', 'D', '4'};
constexpr char kChecksumTag[4] = {'K', 'V', 'C', 'S'};
constexpr size_t kSectorCopyBytes = 512;
constexpr size_t kMoovListOffset = offsetof(MoovRecord, sampleOffsets);
// An offset array holds fewer values than this; a larger one has no form in
// the file.
constexpr uint32_t kMaxCountedU32Values = 0x100000;
size_t CountedU32ArrayBytes(uint32_t n) { return size_t(n) * 4 + 9; }

uint8_t* DetailBytes(const SectorInfo& e) { return reinterpret_cast<uint8_t*>(uintptr_t(e.detail)); }
uint64_t AsDetail(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
uint8_t* NewDetail(size_t bytes) { return static_cast<uint8_t*>(AllocMem(bytes, kMemTagScanDetail)); }

bool IsSectorCopyKind(int k)
{
    return k == STRUCT_MBR || k == STRUCT_EBR || k == STRUCT_NTFS_DBR || k == STRUCT_FAT16_DBR ||
           k == STRUCT_FAT32_DBR || k == STRUCT_EXFAT_DBR;
}
// The kinds the store holds; anything else in a file is damage.
bool IsKnownKind(int k)
{
    return k <= FILE_TYPE_LAST || (k >= VIDEO_FTYP && k <= VIDEO_NAL_LEN_OFFSETS) || (k >= STRUCT_MBR && k <= STRUCT_GPT_HEADER) ||
           k == STRUCT_NONE;
}

// ---- offset-list sets (FragEntryList of CountedU32Array)

FragEntryList* MoovList(const uint8_t* moov)
{
    uint64_t list = 0;
    if (moov)
        std::memcpy(&list, moov + kMoovListOffset, sizeof list);
    return reinterpret_cast<FragEntryList*>(uintptr_t(list));
}

bool WriteOffsetLists(ScanSaveBuffer& out, const FragEntryList* list)
{
    // An array of too many values has no form in the file: it is left out
    // rather than written in a form no reader takes.
    std::vector<const CountedU32Array*> arrays;
    for (uint32_t i = 0; i < FragEntryCount(list); ++i)
        if (const CountedU32Array* a = FragEntryAt(list, i); a && CountedU32Count(a) < kMaxCountedU32Values)
            arrays.push_back(a);
    out.Write32(uint32_t(arrays.size()));
    for (const CountedU32Array* a : arrays)
        out.Write(a, CountedU32ArrayBytes(CountedU32Count(a)));
    return !out.Failed();
}

ScanSaveLoadResult ReadOffsetLists(ScanSaveReader& in, FragEntryList*& out)
{
    out = nullptr;
    uint32_t count = 0;
    if (!in.Read32(count))
        return SCAN_SAVE_TRUNCATED;
    // Each array takes at least its count and its spare bytes.
    if (uint64_t(count) * CountedU32ArrayBytes(0) > in.Remaining())
        return SCAN_SAVE_TRUNCATED;
    FragEntryList* list = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (!in.Read32(n) || CountedU32ArrayBytes(n) - 4 > in.Remaining()) {
            FreeFragEntryList(list);
            return SCAN_SAVE_TRUNCATED;
        }
        if (n == 0 || n >= kMaxCountedU32Values) {
            FreeFragEntryList(list);
            return SCAN_SAVE_DAMAGED;
        }
        uint8_t* array = NewDetail(CountedU32ArrayBytes(n));
        std::memcpy(array, &n, 4);
        in.Read(array + 4, CountedU32ArrayBytes(n) - 4);
        list = AppendFragEntry(list, array);
    }
    out = list;
    return SCAN_SAVE_LOADED;
}

// A payload that is a block of its own; a missing detail is written as zeros
// so that the file keeps its shape.
bool WriteBlock(ScanSaveBuffer& out, const uint8_t* block, size_t bytes)
{
    if (block)
        return out.Write(block, bytes);
    static const uint8_t zeros[kExfatPartKeyBytes + kSectorCopyBytes] = {};
    return out.Write(zeros, bytes);
}

ScanSaveLoadResult ReadBlock(ScanSaveReader& in, SectorInfo& e, size_t bytes)
{
    if (bytes > in.Remaining())
        return SCAN_SAVE_TRUNCATED;
    uint8_t* block = NewDetail(bytes);
    in.Read(block, bytes);
    e.detail = AsDetail(block);
    return SCAN_SAVE_LOADED;
}

void TerminateMetaTexts(FoundFileMeta& m)
{
    m.primary[31] = m.secondary[31] = m.detail[63] = m.date[11] = 0;
}

void PostCounts(ProgressPhase phase, uint32_t done, uint32_t total)
{
    ProgressInfo p{};
    p.phase = phase;
    p.counts = {done, total};
    PostProgress(p);
}

} // namespace

// ---------------------------------------------------------------- buffers

ScanSaveBuffer::ScanSaveBuffer(int fd) : m_fd(fd), m_buffer(kScanSaveBufferBytes) {}

bool ScanSaveBuffer::Flush()
{
    m_crc = uint32_t(crc32_z(m_crc, m_buffer.data(), m_fill));
    if (!m_failed && m_fill && !WriteFileSafe(m_fd, m_buffer.data(), m_fill))
        m_failed = true;
    m_fill = 0;
    return !m_failed;
}

bool ScanSaveBuffer::Write(const void* bytes, size_t length)
{
    // Items longer than the buffer (the map of a device above 64 TiB, long
    // offset lists) pass through it in pieces instead of being dropped after
    // their length was written.
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length && !m_failed) {
        if (m_fill == m_buffer.size())
            Flush();
        const size_t n = std::min(length, m_buffer.size() - m_fill);
        std::memcpy(m_buffer.data() + m_fill, p, n);
        m_fill += n;
        p += n;
        length -= n;
        if (m_fill > kScanSaveFlushBytes - 1)
            Flush();
    }
    return !m_failed;
}

bool ScanSaveBuffer::Write32(uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Write(b, 4);
}

bool ScanSaveBuffer::Write64(uint64_t v) { return Write32(uint32_t(v)) && Write32(uint32_t(v >> 32)); }

bool ScanSaveBuffer::WriteChecksum()
{
    Write(kChecksumTag, sizeof kChecksumTag);
    return Write32(uint32_t(crc32_z(m_crc, m_buffer.data(), m_fill)));
}

bool ScanSaveBuffer::WriteWString(const WString& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    return Write32(uint32_t(bytes.size())) && Write(bytes.data(), bytes.size());
}

ScanSaveReader::ScanSaveReader(int fd, uint64_t fileBytes)
    : m_fd(fd), m_buffer(kScanSaveBufferBytes), m_remaining(fileBytes)
{
}

ScanSaveReader::ScanSaveReader(std::span<const uint8_t> bytes) : m_memory(bytes), m_remaining(bytes.size()) {}

bool ScanSaveReader::Read(void* destination, size_t length)
{
    if (length > m_remaining)
        return false;
    if (length == 0)
        return true; // an empty map or name has no buffer
    auto* out = static_cast<uint8_t*>(destination);
    if (m_fd < 0) {
        std::memcpy(out, m_memory.data() + (m_memory.size() - m_remaining), length);
        m_remaining -= length;
        return true;
    }
    while (length) {
        if (m_pos == m_fill) {
            m_crc = uint32_t(crc32_z(m_crc, m_buffer.data() + m_crcPos, m_fill - m_crcPos));
            // Nothing of the buffer is left to add, also when the read is
            // interrupted and tried again.
            m_crcPos = m_pos = m_fill = 0;
            const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The file is shorter than it was when measured.
                m_remaining = 0;
                return false;
            }
            m_pos = 0;
            m_fill = size_t(n);
        }
        const size_t n = std::min(length, m_fill - m_pos);
        std::memcpy(out, m_buffer.data() + m_pos, n);
        m_pos += n;
        out += n;
        length -= n;
        m_remaining -= n;
    }
    return true;
}

uint32_t ScanSaveReader::ConsumedCrc()
{
    const uint8_t* base = m_fd < 0 ? m_memory.data() : m_buffer.data();
    const size_t consumed = m_fd < 0 ? size_t(m_memory.size() - m_remaining) : m_pos;
    if (consumed > m_crcPos)
        m_crc = uint32_t(crc32_z(m_crc, base + m_crcPos, consumed - m_crcPos));
    m_crcPos = consumed;
    return m_crc;
}

bool ScanSaveReader::Read32(uint32_t& v)
{
    uint8_t b[4];
    if (!Read(b, 4))
        return false;
    v = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool ScanSaveReader::Read64(uint64_t& v)
{
    uint32_t lo, hi;
    if (!Read32(lo) || !Read32(hi))
        return false;
    v = lo | uint64_t(hi) << 32;
    return true;
}

WString ScanSaveLoadText(ScanSaveLoadResult r)
{
    switch (r) {
    case SCAN_SAVE_CANNOT_OPEN: return GetLangText(u"SaveDataCannotOpen");
    case SCAN_SAVE_NOT_SAVED_SCAN: return GetLangText(u"SaveDataNotScan");
    case SCAN_SAVE_TRUNCATED: return GetLangText(u"SaveDataTruncated");
    case SCAN_SAVE_DAMAGED: return GetLangText(u"SaveDataDamaged");
    case SCAN_SAVE_OTHER_DEVICE: return GetLangText(u"SaveDataOtherDevice");
    default: return {};
    }
}

// ---------------------------------------------------------------- records

bool WriteSectorInfoRecord(ScanSaveBuffer& out, const SectorInfo& e)
{
    out.Write8(e.kind);
    out.Write8(e.subKind);
    out.Write64(e.sector);
    out.Write64(e.value);
    const uint8_t* d = DetailBytes(e);
    const bool complete = e.subKind == EXTENT_COMPLETE;
    const int k = e.kind;
    if (k <= FILE_TYPE_LAST) {
        out.Write8(d ? 1 : 0);
        if (d)
            out.Write(d, kFileMetaBytes);
    } else if (k == VIDEO_FTYP) {
        out.Write64(e.value);
    } else if (k == VIDEO_MOOV && complete) {
        uint8_t record[sizeof(MoovRecord)] = {};
        if (d)
            std::memcpy(record, d, kMoovListOffset); // not the pointer
        out.Write(record, sizeof record);
        WriteOffsetLists(out, MoovList(d));
    } else if (k == VIDEO_MDAT && complete) {
        WriteBlock(out, d, sizeof(MdatRecord));
    } else if (IsVideoOffsetListKind(k) && complete) {
        WriteOffsetLists(out, d);
    } else if (k == VIDEO_MTS_HEAD || k == VIDEO_MTS_FRAG) {
        WriteBlock(out, d, sizeof(MtsFragRecord));
    } else if (IsSectorCopyKind(k)) {
        WriteBlock(out, d, kSectorCopyBytes);
    } else if (k == STRUCT_FILE_RECORD) {
        uint8_t key[kMftRecordKeyBytes] = {};
        const uint8_t *name = nullptr, *pairs = nullptr;
        if (d) {
            std::memcpy(key, d, sizeof key);
            std::memcpy(&name, d + kMftRecordKeyNameOffset, sizeof name);
            std::memcpy(&pairs, d + kMftRecordKeyPairsOffset, sizeof pairs);
        }
        // The pointers mean nothing in a file; a length without its block
        // is written as 0.
        std::memset(key + kMftRecordKeyNameOffset, 0, 16);
        const uint16_t nameChars = name ? kv::ReadLe16(key, 24) : 0, pairBytes = pairs ? kv::ReadLe16(key, 26) : 0;
        key[24] = uint8_t(nameChars), key[25] = uint8_t(nameChars >> 8);
        key[26] = uint8_t(pairBytes), key[27] = uint8_t(pairBytes >> 8);
        out.Write(key, sizeof key);
        if (nameChars)
            out.Write(name, size_t(nameChars) * 2);
        if (pairBytes)
            out.Write(pairs, pairBytes);
    } else if (k == STRUCT_DIR_ENTRY) {
        out.Write32(uint32_t(e.detail));
    } else if (k == STRUCT_FAT_DIR) {
        WriteBlock(out, d, kFatDirKeyBytes);
    } else if (k == STRUCT_EXFAT_DIR_ENTRY) {
        WriteBlock(out, d, kExfatPartKeyBytes);
    }
    return !out.Failed();
}

ScanSaveLoadResult ReadSectorInfoRecord(ScanSaveReader& in, SectorInfo& e)
{
    e = SectorInfo{};
    uint8_t head[kSectorInfoHeadBytes];
    if (!in.Read(head, sizeof head))
        return SCAN_SAVE_TRUNCATED;
    e.kind = head[0];
    e.subKind = head[1];
    e.sector = kv::ReadLe64(kv::ByteSpan(head, sizeof head), 2);
    e.value = kv::ReadLe64(kv::ByteSpan(head, sizeof head), 10);
    const int k = e.kind;
    if (!IsKnownKind(k) || e.subKind > EXTENT_INVALID)
        return SCAN_SAVE_DAMAGED;
    const bool complete = e.subKind == EXTENT_COMPLETE;
    if (k <= FILE_TYPE_LAST) {
        uint8_t hasMeta = 0;
        if (!in.Read(&hasMeta, 1))
            return SCAN_SAVE_TRUNCATED;
        if (hasMeta > 1)
            return SCAN_SAVE_DAMAGED;
        if (!hasMeta)
            return SCAN_SAVE_LOADED;
        const ScanSaveLoadResult r = ReadBlock(in, e, kFileMetaBytes);
        if (r == SCAN_SAVE_LOADED)
            TerminateMetaTexts(*reinterpret_cast<FoundFileMeta*>(DetailBytes(e)));
        return r;
    }
    if (k == VIDEO_FTYP) {
        uint64_t again;
        return in.Read64(again) ? SCAN_SAVE_LOADED : SCAN_SAVE_TRUNCATED;
    }
    if (k == VIDEO_MOOV && complete) {
        ScanSaveLoadResult r = ReadBlock(in, e, sizeof(MoovRecord));
        if (r != SCAN_SAVE_LOADED)
            return r;
        FragEntryList* list = nullptr;
        r = ReadOffsetLists(in, list);
        uint8_t* moov = DetailBytes(e);
        if (r != SCAN_SAVE_LOADED) {
            FreeMem(moov);
            e.detail = 0;
            return r;
        }
        const uint64_t listDetail = AsDetail(list);
        std::memcpy(moov + kMoovListOffset, &listDetail, sizeof listDetail);
        return SCAN_SAVE_LOADED;
    }
    if (k == VIDEO_MDAT && complete)
        return ReadBlock(in, e, sizeof(MdatRecord));
    if (IsVideoOffsetListKind(k) && complete) {
        FragEntryList* list = nullptr;
        const ScanSaveLoadResult r = ReadOffsetLists(in, list);
        e.detail = AsDetail(list);
        return r;
    }
    if (k == VIDEO_MTS_HEAD || k == VIDEO_MTS_FRAG)
        return ReadBlock(in, e, sizeof(MtsFragRecord));
    if (IsSectorCopyKind(k))
        return ReadBlock(in, e, kSectorCopyBytes);
    if (k == STRUCT_FILE_RECORD) {
        uint8_t key[kMftRecordKeyBytes];
        if (!in.Read(key, sizeof key))
            return SCAN_SAVE_TRUNCATED;
        const size_t nameBytes = size_t(kv::ReadLe16(key, 24)) * 2, pairBytes = kv::ReadLe16(key, 26);
        if (nameBytes + pairBytes > in.Remaining())
            return SCAN_SAVE_TRUNCATED;
        uint8_t* block = NewDetail(kMftRecordKeyBytes);
        std::memcpy(block, key, sizeof key);
        std::memset(block + kMftRecordKeyNameOffset, 0, 16);
        if (nameBytes) {
            uint8_t* name = NewDetail(nameBytes + 2); // with a terminator
            in.Read(name, nameBytes);
            std::memcpy(block + kMftRecordKeyNameOffset, &name, sizeof name);
        }
        if (pairBytes) {
            uint8_t* pairs = NewDetail(pairBytes);
            in.Read(pairs, pairBytes);
            std::memcpy(block + kMftRecordKeyPairsOffset, &pairs, sizeof pairs);
        }
        e.detail = AsDetail(block);
        return SCAN_SAVE_LOADED;
    }
    if (k == STRUCT_DIR_ENTRY) {
        uint32_t v;
        if (!in.Read32(v))
            return SCAN_SAVE_TRUNCATED;
        e.detail = v;
        return SCAN_SAVE_LOADED;
    }
    if (k == STRUCT_FAT_DIR)
        return ReadBlock(in, e, kFatDirKeyBytes);
    if (k == STRUCT_EXFAT_DIR_ENTRY)
        return ReadBlock(in, e, kExfatPartKeyBytes);
    return SCAN_SAVE_LOADED;
}

// ---------------------------------------------------------------- the file

ScanSaveLoadResult ReadScanSaveHeader(ScanSaveReader& in, ScanSaveHeader& out)
{
    uint8_t magic[4];
    if (!in.Read(magic, 4))
        return SCAN_SAVE_NOT_SAVED_SCAN;
    // Only "KVD" names the file; the fourth byte is its version, and only
    // the one that promises a checksum means anything to the reader.
    if (std::memcmp(magic, kMagic, 3) != 0)
        return SCAN_SAVE_NOT_SAVED_SCAN;
    out.checksummed = magic[3] == uint8_t(kMagic[3]);
    uint32_t length = 0;
    if (!in.Read32(length))
        return SCAN_SAVE_TRUNCATED;
    if (length > kMaxSavedDescriptionBytes || length % 2)
        return SCAN_SAVE_DAMAGED;
    uint8_t text[kMaxSavedDescriptionBytes];
    if (!in.Read(text, length))
        return SCAN_SAVE_TRUNCATED;
    out.description.clear();
    for (uint32_t i = 0; i < length; i += 2)
        out.description.push_back(char16_t(kv::ReadLe16(text, i)));
    if (!in.Read32(length))
        return SCAN_SAVE_TRUNCATED;
    if (length > in.Remaining())
        return SCAN_SAVE_TRUNCATED;
    out.blockStates.resize(length);
    in.Read(out.blockStates.data(), length);
    for (uint8_t& s : out.blockStates) {
        if (s > BLOCK_DONE)
            return SCAN_SAVE_DAMAGED;
        // A block handed to the reader but never classified is read again.
        if (s == BLOCK_CLAIMED)
            s = BLOCK_PENDING;
    }
    if (!in.Read64(out.cursor) || !in.Read64(out.rangeStart) || !in.Read64(out.rangeEnd))
        return SCAN_SAVE_TRUNCATED;
    return SCAN_SAVE_LOADED;
}

namespace {

// The record count and the records; each record read whole goes to take,
// which owns it from then on (also when it refuses it).
template <typename Take>
ScanSaveLoadResult ReadSectorInfoRecords(ScanSaveReader& in, const RunState* runState, Take&& take)
{
    uint32_t count = 0;
    if (!in.Read32(count))
        return SCAN_SAVE_TRUNCATED;
    if (uint64_t(count) * kSectorInfoHeadBytes > in.Remaining())
        return SCAN_SAVE_TRUNCATED;
    ScanSaveLoadResult r = SCAN_SAVE_LOADED;
    for (uint32_t i = 0; i < count && r == SCAN_SAVE_LOADED; ++i) {
        if (kv::IsStopRequested(runState))
            return SCAN_SAVE_STOPPED;
        SectorInfo e;
        r = ReadSectorInfoRecord(in, e);
        if (r == SCAN_SAVE_LOADED)
            r = take(e);
        PostCounts(PHASE_LOAD_SESSION, i + 1, count);
    }
    return r;
}

} // namespace

ScanSaveLoadResult ReadSectorInfoTable(ScanSaveReader& in, const RunState* runState, std::vector<SectorInfo>& out)
{
    out.clear();
    const ScanSaveLoadResult r = ReadSectorInfoRecords(in, runState, [&](SectorInfo& e) {
        out.push_back(e);
        return SCAN_SAVE_LOADED;
    });
    if (r != SCAN_SAVE_LOADED) {
        for (SectorInfo& e : out)
            FreeSectorInfo(e);
        out.clear();
    }
    return r;
}

ScanSaveLoadResult CheckSectorInfoRecord(const SectorInfo& e, uint64_t deviceSectors)
{
    const uint64_t sector = e.sector, value = e.value;
    if (sector >= deviceSectors)
        return SCAN_SAVE_DAMAGED;
    const uint64_t deviceBytes = deviceSectors * kSectorBytes, bytesLeft = (deviceSectors - sector) * kSectorBytes;
    const int k = e.kind;
    const uint8_t* d = DetailBytes(e);
    // A scan sizes a file only up to the end of the region it reads; a file
    // still waiting for its end or found invalid is sized again.
    if (k <= FILE_TYPE_LAST)
        return e.subKind == EXTENT_NEED_DATA || e.subKind == EXTENT_INVALID || value <= bytesLeft ? SCAN_SAVE_LOADED
                                                                                                  : SCAN_SAVE_DAMAGED;
    if ((k == VIDEO_MOOV || k == VIDEO_MDAT) && d) {
        // Both records start with the atom's absolute byte position.
        return kv::ReadLe64(kv::ByteSpan(d, 8), 0) < deviceBytes ? SCAN_SAVE_LOADED : SCAN_SAVE_DAMAGED;
    }
    if (k == STRUCT_FILE_RECORD && d) {
        // A name of at most 255 characters, mapping pairs of at most 1023
        // bytes: what a key is built from.
        const kv::ByteSpan key(d, kMftRecordKeyBytes);
        return kv::ReadLe16(key, 24) <= 255 && kv::ReadLe16(key, 26) <= 1023 ? SCAN_SAVE_LOADED : SCAN_SAVE_DAMAGED;
    }
    return SCAN_SAVE_LOADED;
}

ScanSaveLoadResult ReadScanSaveChecksum(ScanSaveReader& in, const ScanSaveHeader& header)
{
    if (in.Remaining() == 0)
        return header.checksummed ? SCAN_SAVE_DAMAGED : SCAN_SAVE_LOADED;
    if (in.Remaining() != kScanSaveChecksumBytes)
        return SCAN_SAVE_DAMAGED;
    uint8_t tag[sizeof kChecksumTag];
    uint32_t stored = 0;
    in.Read(tag, sizeof tag);
    const uint32_t crc = in.ConsumedCrc();
    if (!in.Read32(stored))
        return SCAN_SAVE_TRUNCATED;
    return std::memcmp(tag, kChecksumTag, sizeof tag) == 0 && crc == stored ? SCAN_SAVE_LOADED : SCAN_SAVE_DAMAGED;
}

bool WriteScanSaveData(int fd, const WString& description)
{
    ScanSaveBuffer out(fd);
    out.Write(kMagic, 4);
    // Longer descriptions are refused by readers: cut on a whole unit.
    out.WriteWString(description.substr(0, kMaxSavedDescriptionBytes / 2));
    std::vector<uint8_t> states(g_ScanRun.blockStateCount);
    for (uint32_t b = 0; b < g_ScanRun.blockStateCount; ++b) {
        const uint8_t s = GetBlockState(b);
        // A block claimed but not classified yet (a save while the scan
        // runs) must be read again by the resumed scan.
        states[b] = s == BLOCK_CLAIMED ? uint8_t(BLOCK_PENDING) : s;
    }
    out.Write32(uint32_t(states.size()));
    out.Write(states.data(), states.size());
    out.Write64(g_ScanRun.cursor.load());
    out.Write64(g_ScanRun.rangeStart.load());
    out.Write64(g_ScanRun.rangeEnd.load());
    uint64_t total = 0;
    for (const auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            total += list->size();
    if (total > UINT32_MAX)
        return false;
    out.Write32(uint32_t(total));
    uint32_t done = 0;
    for (const auto& list : g_ScanRun.sectorInfoStore) {
        if (!list)
            continue;
        for (const SectorInfo& e : *list) {
            if (!WriteSectorInfoRecord(out, e))
                return false;
            PostCounts(PHASE_SAVE_SESSION, ++done, uint32_t(total));
        }
    }
    out.WriteChecksum();
    return out.Flush();
}

bool WriteScanSaveFile(const std::string& path)
{
    AtomicFile file;
    if (!file.Create(path, 0600))
        return false;
    if (!WriteScanSaveData(file.Fd(), CurrentScan()->source.diskName))
        return false;
    return file.Commit();
}

namespace {

// The records of a file go straight into lists per block, so that a loaded
// scan holds its records once, as a scanning one does.
class LoadedStore {
public:
    LoadedStore(uint64_t blocks, uint64_t deviceSectors) : m_blocks(size_t(blocks)), m_deviceSectors(deviceSectors) {}
    ~LoadedStore()
    {
        for (auto& list : m_blocks)
            if (list)
                for (SectorInfo& e : *list)
                    FreeSectorInfo(e);
    }

    ScanSaveLoadResult Take(SectorInfo& e)
    {
        const ScanSaveLoadResult r = CheckSectorInfoRecord(e, m_deviceSectors);
        const uint64_t block = e.sector / kBlockSectors;
        if (r != SCAN_SAVE_LOADED || block >= m_blocks.size()) {
            FreeSectorInfo(e);
            return r != SCAN_SAVE_LOADED ? r : SCAN_SAVE_DAMAGED;
        }
        // Files list their records block after block: a list is whole once
        // a later block begins. (Out of order, lists are trimmed at the end
        // only: trimming a list that grows again would copy it each time.)
        if (block != m_last) {
            if (m_last != UINT64_MAX && block < m_last)
                m_inOrder = false;
            else if (m_inOrder && m_last != UINT64_MAX && m_blocks[size_t(m_last)])
                m_blocks[size_t(m_last)]->shrink_to_fit();
            m_last = block;
        }
        auto& list = m_blocks[size_t(block)];
        if (!list)
            list = std::make_unique<SectorInfoList>();
        list->push_back(e);
        return SCAN_SAVE_LOADED;
    }

    // Into the run's store, each list in sector order (a file from
    // elsewhere may be out of order).
    void MoveToStore()
    {
        for (size_t b = 0; b < m_blocks.size(); ++b) {
            if (!m_blocks[b])
                continue;
            SectorInfoList& list = *m_blocks[b];
            std::stable_sort(list.begin(), list.end(),
                             [](const SectorInfo& x, const SectorInfo& y) { return x.sector < y.sector; });
            list.shrink_to_fit();
            MoveBlockSectorInfo(std::move(m_blocks[b]), b);
        }
    }

private:
    std::vector<std::unique_ptr<SectorInfoList>> m_blocks;
    uint64_t m_deviceSectors;
    uint64_t m_last = UINT64_MAX;
    bool m_inOrder = true;
};

// The cursor and range lie on the device's blocks. (The loading run sets its
// own range; older scans saved a range end one block past the region.)
ScanSaveLoadResult CheckSavedRange(const ScanSaveHeader& h)
{
    const uint64_t end = uint64_t(h.blockStates.size()) * kBlockSectors;
    return h.rangeStart <= h.rangeEnd && h.rangeEnd <= end && h.cursor <= end + kBlockSectors ? SCAN_SAVE_LOADED
                                                                                               : SCAN_SAVE_DAMAGED;
}

} // namespace

ScanSaveLoadResult LoadScanSaveFile(ScanRunState& runState, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return SCAN_SAVE_CANNOT_OPEN;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return SCAN_SAVE_CANNOT_OPEN;
    }
    ScanSaveReader in(fd, uint64_t(st.st_size));
    ScanSaveHeader header;
    ScanSaveLoadResult r = ReadScanSaveHeader(in, header);
    // A map of another length was made for a device of another size: its
    // blocks would be taken as done or never read.
    if (r == SCAN_SAVE_LOADED && header.blockStates.size() != g_ScanRun.sectorInfoBlockCount)
        r = SCAN_SAVE_OTHER_DEVICE;
    if (r == SCAN_SAVE_LOADED)
        r = CheckSavedRange(header);
    // One list per block of the device (only once the map is known to be the
    // device's: a hostile map may be long).
    LoadedStore store(r == SCAN_SAVE_LOADED ? header.blockStates.size() : 0, CurrentScan()->source.deviceSectors);
    if (r == SCAN_SAVE_LOADED)
        r = ReadSectorInfoRecords(in, &runState, [&](SectorInfo& e) { return store.Take(e); });
    // Records fewer than the file holds, or bytes added to it, or a record
    // changed since it was saved.
    if (r == SCAN_SAVE_LOADED)
        r = ReadScanSaveChecksum(in, header);
    ::close(fd);
    if (r != SCAN_SAVE_LOADED)
        return r;
    AllocBlockStateMap(uint32_t(header.blockStates.size()));
    for (uint32_t b = 0; b < header.blockStates.size(); ++b)
        SetBlockState(b, header.blockStates[b]);
    g_ScanRun.cursor.store(header.cursor);
    g_ScanRun.rangeStart.store(header.rangeStart);
    g_ScanRun.rangeEnd.store(header.rangeEnd);
    // Stop requests were honoured while reading; the records are placed whole.
    store.MoveToStore();
    return SCAN_SAVE_LOADED;
}
