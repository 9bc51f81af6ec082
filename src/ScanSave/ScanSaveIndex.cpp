/*
 * Keeps the saved-scan index and the data files it names inside the saved-scan folder. Every read
 * and write of the index runs under g_indexLock, and each change reads the whole index, edits it
 * in memory and writes it back. Validity is judged by length alone: eight header bytes, then whole
 * 2180-byte entries. A damaged index is repaired before other work, and a missing one counts as
 * empty only for appends. Rebinding copies a data file with a new description outside the lock,
 * then commits the index change only if the entry was left untouched meanwhile.
 */
#include "ScanSave/ScanSaveIndex.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "Base/FileUtil.h"
#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "Base/Trace.h"
#include "ScanSave/ScanSaveFile.h"
#include "config/CfgTable.h"
#include "platform/Paths.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanTypes.h"

namespace {

// Fills the first seven of the eight header bytes; the eighth stays zero from the vector's
// initialisation in WriteIndexLocked.
constexpr char kIdxMagic[7] = {'K', 'V', 'I', 'D', 'X', '2', 0};

// The save worker appends while the manager rewrites: one at a time.
std::mutex g_indexLock;

// Missing when the file cannot be read, Valid when its length is the header plus whole entries,
// Damaged for any other length.
enum class IndexFile { Missing, Valid, Damaged };

// The index's entries; a damaged one gives those it holds whole.
IndexFile ReadIndexFileLocked(ScanSaveIdxEntries& entries)
{
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!ReadWholeFile(kv::W(GetScanSaveIdxPath()), bytes, size))
        return IndexFile::Missing;
    // For example, 8 + 2 × 2180 = 4368 bytes is valid, while 4400 bytes leaves 4392 % 2180 = 32
    // stray bytes and is damaged.
    const bool valid = size >= kScanSaveIdxHeaderBytes && (size - kScanSaveIdxHeaderBytes) % sizeof(ScanSaveIdxEntry) == 0;
    entries.clear();
    if (size >= kScanSaveIdxHeaderBytes) {
        // Integer division drops a partial last entry, so the 4400-byte file above still yields
        // its two whole entries.
        entries.resize((size - kScanSaveIdxHeaderBytes) / sizeof(ScanSaveIdxEntry));
        if (!entries.empty())
            std::memcpy(entries.data(), bytes + kScanSaveIdxHeaderBytes, entries.size() * sizeof(ScanSaveIdxEntry));
        // The texts are zero-terminated within their fields, whatever the file holds.
        for (ScanSaveIdxEntry& e : entries) {
            // Writes zero into the last unit of each text field, so a field with no terminator in
            // the file cannot run past its end.
            e.readRate[9] = e.scannedShare[9] = e.dateText[19] = 0;
            e.userDesc[127] = e.deviceDesc[127] = e.volumePath[127] = e.symLink[127] = 0;
            e.sourcePath[259] = e.dataPath[259] = 0;
        }
    }
    FreeMem(bytes);
    return valid ? IndexFile::Valid : IndexFile::Damaged;
}

// Writes to entries only when the index is valid; a missing or damaged index returns false and
// leaves them as they were.
bool ReadIndexLocked(ScanSaveIdxEntries& entries)
{
    ScanSaveIdxEntries read;
    if (ReadIndexFileLocked(read) != IndexFile::Valid)
        return false;
    entries = std::move(read);
    return true;
}

bool WriteIndexLocked(const ScanSaveIdxEntries& entries)
{
    std::vector<uint8_t> bytes(kScanSaveIdxHeaderBytes + entries.size() * sizeof(ScanSaveIdxEntry));
    std::memcpy(bytes.data(), kIdxMagic, sizeof kIdxMagic);
    if (!entries.empty())
        std::memcpy(bytes.data() + kScanSaveIdxHeaderBytes, entries.data(), entries.size() * sizeof(ScanSaveIdxEntry));
    // Only a result of 1 from ReplaceFileContents counts as written.
    return ReplaceFileContents(GetScanSaveIdxPath(), bytes.data(), bytes.size()) == 1;
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link (even one to a file) and an empty path both
    // count as absent.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For example, 87 gives "87%".
WString Percent(uint32_t v) { return kv::W(std::to_string(v) + "%"); }

} // namespace


std::string GetScanSaveDir()
{
    const std::string dir = kv::UserDataDir() + "/ScanSave";
    // Runs on every call, so the folder is recreated if it was removed.
    kv::MakeDirs(dir);
    return dir;
}

std::string GetScanSaveIdxPath() { return GetScanSaveDir() + "/ScanSave.idx"; }

std::string MakeScanSaveFileName(WString* dateText)
{
    const std::time_t now = std::time(nullptr);
    std::tm t {};
    localtime_r(&now, &t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    if (dateText) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
        *dateText = kv::W(text);
    }
    const std::string dir = GetScanSaveDir();
    std::string path = dir + "/Save_" + stamp + ".dat";
    // When Save_<stamp>.dat exists, Save_<stamp>_2.dat is tried, then _3, and so on, until a free
    // name is found.
    for (int n = 2; FileExists(path); ++n)
        path = dir + "/Save_" + stamp + "_" + std::to_string(n) + ".dat";
    return path;
}

bool IsScanSaveDataFile(const WString& path)
{
    if (path.size() <= 7)
        return false;
    const size_t dot = path.rfind(u'.');
    // The "SAVE_" check ignores case and matches anywhere in the path, and the extension is the
    // text after the last dot. So "save_a.DAT" passes, while "Save_a" has no dot and fails.
    return ContainsNoCase(path, u"SAVE_") && dot != WString::npos && IsSameTextNoCase(path.substr(dot + 1), u"dat");
}

std::string ScanSaveDataPath(const ScanSaveIdxEntry& entry)
{
    const WString stored = PackedText(entry.dataPath, sizeof entry.dataPath);
    // Only the last path part is kept; with no '/', npos + 1 wraps to 0 and the whole text is
    // used. So "/x/Save_1.dat" becomes "Save_1.dat" inside the saved-scan folder.
    const WString name = stored.substr(stored.find_last_of(u'/') + 1);
    if (name.empty() || name == u"." || name == u".." || !IsScanSaveDataFile(name))
        return {};
    return GetScanSaveDir() + "/" + kv::U8(name);
}

uint32_t FormatScannedPercent(const uint8_t* map, uint64_t length, uint64_t rangeStart, uint64_t rangeEnd)
{
    if (!map)
        return 100;
    // Partial blocks at either end are cut by the division. For example, rangeStart 0 and rangeEnd
    // 163840 give blocks 0 to 9; with 7 of them done the result is 70.
    const uint64_t b = rangeStart / kBlockSectors, e = rangeEnd / kBlockSectors;
    if (e <= b)
        return 0;
    uint64_t done = 0;
    // Blocks past the map's length count as not done, but they still count in the divisor.
    for (uint64_t i = b; i < e && i < length; ++i)
        if (map[i] == BLOCK_DONE)
            ++done;
    return uint32_t(done * 100 / (e - b));
}

uint32_t ReadSuccessPercent(uint64_t reads, uint64_t failures)
{
    // For example, 200 reads with 10 failures give 190 × 100 / 200 = 95.
    return reads == 0 || failures > reads ? 100 : uint32_t((reads - failures) * 100 / reads);
}

// Leaves the scan operation, kind, source path and both shares as they were.
void FillEntryFromDevice(ScanSaveIdxEntry& entry, const PartInfo& d, const WString& dateText,
                         const std::string& dataPath)
{
    entry.rangeStart = d.firstSector;
    entry.rangeLength = d.sectorCount;
    entry.deviceSectors = d.deviceSectors;
    SetPackedText(entry.dateText, sizeof entry.dateText, dateText);
    SetPackedText(entry.userDesc, sizeof entry.userDesc, d.name);
    SetPackedText(entry.deviceDesc, sizeof entry.deviceDesc, d.diskName);
    SetPackedText(entry.volumePath, sizeof entry.volumePath, d.volumePath);
    SetPackedText(entry.symLink, sizeof entry.symLink, d.devicePath);
    SetPackedText(entry.dataPath, sizeof entry.dataPath, kv::W(dataPath));
}

bool RepairScanSaveIdxFile()
{
    std::lock_guard lock(g_indexLock);
    ScanSaveIdxEntries entries;
    // The lock is held across the read and the rewrite, so an append cannot land between them and
    // be lost.
    if (ReadIndexFileLocked(entries) != IndexFile::Damaged)
        return false;
    // What follows the last whole entry cannot be told from a part of one.
    TraceText(kv::W("Saved-scan index damaged: written again with its " + std::to_string(entries.size()) +
                    " whole entries"));
    return WriteIndexLocked(entries);
}

bool RepairScanSaveIdxFileAndSay()
{
    if (!RepairScanSaveIdxFile())
        return false;
    GetScanHost().ShowMessage(GetLangText(u"ScanSaveIdxRepaired"));
    return true;
}

bool LoadScanSaveIdxEntries(ScanSaveIdxEntries& entries)
{
    std::lock_guard lock(g_indexLock);
    ScanSaveIdxEntries read;
    if (!ReadIndexLocked(read))
        return false;
    entries = std::move(read);
    return true;
}

bool WriteScanSaveIdxFile(const ScanSaveIdxEntries& entries)
{
    std::lock_guard lock(g_indexLock);
    return WriteIndexLocked(entries);
}

bool AppendScanSaveIdxEntry(const ScanSaveIdxEntry& entry)
{
    std::lock_guard lock(g_indexLock);
    ScanSaveIdxEntries entries;
    // A missing index starts empty. An index that exists but is damaged or cannot be read is
    // refused rather than overwritten, so its entries are not discarded.
    if (!ReadIndexLocked(entries) && FileExists(GetScanSaveIdxPath()))
        return false; // an invalid index is not replaced
    entries.push_back(entry);
    return WriteIndexLocked(entries);
}

bool DeleteScanSaveIdxEntry(size_t pos)
{
    std::lock_guard lock(g_indexLock);
    ScanSaveIdxEntries entries;
    if (!ReadIndexLocked(entries) || pos >= entries.size())
        return false;
    // A path that fails the name checks refuses the deletion. A data file already gone does not
    // block removing the entry.
    const std::string path = ScanSaveDataPath(entries[pos]);
    if (path.empty())
        return false;
    // The data file goes first: if unlinking fails, the entry is kept and the index is not
    // written.
    if (FileExists(path) && ::unlink(path.c_str()) != 0)
        return false;
    entries.erase(entries.begin() + long(pos));
    return WriteIndexLocked(entries);
}

void SortScanSaveIdxEntries(ScanSaveIdxEntries& entries)
{
    // Text order on "YYYY-MM-DD HH:MM:SS" is time order, so ">" puts the newest first; entries
    // with equal dates keep their index order.
    std::stable_sort(entries.begin(), entries.end(), [](const ScanSaveIdxEntry& a, const ScanSaveIdxEntry& b) {
        return PackedText(a.dateText, sizeof a.dateText) > PackedText(b.dateText, sizeof b.dateText);
    });
}

bool MatchScanSaveIdxEntry(const ScanSaveIdxEntries& entries, const PartInfo& d, size_t& pos)
{
    // The texts as the entry would hold them (cut to their fields).
    ScanSaveIdxEntry probe {};
    // The probe passes the device texts through SetPackedText, so a long name compares in the same
    // cut form in which it was stored.
    FillEntryFromDevice(probe, d, {}, {});
    const auto same = [](const void* a, const void* b, size_t bytes) {
        return IsSameTextNoCase(PackedText(a, bytes), PackedText(b, bytes)) != 0;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        const ScanSaveIdxEntry& e = entries[i];
        // Device names repeat (two sticks of one model) and Linux device
        // paths move between plugs: the size must agree too, or the map of
        // another device would be loaded.
        if (same(e.userDesc, probe.userDesc, sizeof e.userDesc) &&
            same(e.deviceDesc, probe.deviceDesc, sizeof e.deviceDesc) &&
            same(e.symLink, probe.symLink, sizeof e.symLink) && e.deviceSectors == d.deviceSectors) {
            pos = i;
            return true;
        }
    }
    return false;
}

bool FindScanSaveForDevice(const PartInfo& device, std::string& dataPath)
{
    // Runs first, so a damaged index is rewritten before it is read below.
    RepairScanSaveIdxFileAndSay();
    if (!device.savedScanPath.empty()) {
        // The record's own saved scan is taken without asking and without checking that the file
        // exists.
        dataPath = kv::U8(device.savedScanPath);
        return true;
    }
    ScanSaveIdxEntries entries;
    if (!LoadScanSaveIdxEntries(entries))
        return false;
    // After sorting, the first match is the device's newest saved scan.
    SortScanSaveIdxEntries(entries);
    size_t pos = 0;
    if (!MatchScanSaveIdxEntry(entries, device, pos))
        return false;
    const std::string path = ScanSaveDataPath(entries[pos]);
    if (!FileExists(path))
        return false;
    const WString date = PackedText(entries[pos].dateText, sizeof entries[pos].dateText);
    // Only an answer of 1 takes the saved scan; any other answer declines it.
    if (GetScanHost().ShowMessage(FormatLangText(GetLangText(u"UseSaveData"), {date}),
                                  GetLangText(u"Yes"), GetLangText(u"No")) != 1)
        return false;
    dataPath = path;
    return true;
}

bool RelabelScanSaveFile(const std::string& source, const std::string& target, const WString& description)
{
    if (source == target)
        return false;
    // O_NOFOLLOW makes a source that is a symbolic link fail to open.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    // Checked before anything is written: the magic and a description that
    // lies inside the file.
    uint8_t head[8 + kMaxSavedDescriptionBytes] = {};
    uint32_t d = 0;
    // Files of the version that promises a checksum, and the older ones.
    ok = ok && ::pread(in, head, 8, 0) == 8 &&
         (std::memcmp(head, "KVD3", 4) == 0 || std::memcmp(head, "KVD4", 4) == 0);
    if (ok) {
        std::memcpy(&d, head + 4, 4);
        // At most 512 description bytes, and they must all lie within the file; head then holds
        // exactly the 8 + d bytes that the CRC starts with.
        ok = d <= kMaxSavedDescriptionBytes && 8 + uint64_t(d) <= uint64_t(st.st_size) &&
             ::pread(in, head + 8, d, 8) == ssize_t(d);
    }
    const uint64_t size = ok ? uint64_t(st.st_size) : 0;
    // A file that ends with its checksum gets one of its new bytes; the
    // checksum of a damaged file is copied as it is, so that it stays
    // refused.
    uint8_t tail[kScanSaveChecksumBytes] = {};
    // The tail counts as a checksum only if it lies past the description and begins with "KVCS".
    const bool tagged = ok && size >= 8 + uint64_t(d) + sizeof tail &&
                        ::pread(in, tail, sizeof tail, off_t(size - sizeof tail)) == ssize_t(sizeof tail) &&
                        std::memcmp(tail, "KVCS", 4) == 0;
    const uint64_t bodyEnd = tagged ? size - sizeof tail : size;
    AtomicFile out;
    ok = ok && out.Create(target, 0600);
    ScanSaveBuffer buffer(out.Fd());
    // Runs over the source's own bytes, so the stored CRC can be checked after the copy.
    uLong sourceCrc = crc32_z(0, head, 8 + size_t(d));
    if (ok) {
        buffer.Write(head, 4); // the version stays: it says whether the checksum must be there
        // Cut to 256 UTF-16 units, which is the 512-byte limit the loader accepts.
        buffer.WriteWString(description.substr(0, kMaxSavedDescriptionBytes / 2));
    }
    std::vector<uint8_t> piece(kScanSaveBufferBytes);
    for (uint64_t at = 8 + uint64_t(d); ok && at < bodyEnd;) {
        // Reads at most 8 MiB at a time, and a short read advances by what it got. A result of 0
        // or -1 ends the loop with ok false.
        const ssize_t n = ::pread(in, piece.data(), size_t(std::min<uint64_t>(piece.size(), bodyEnd - at)), off_t(at));
        ok = n > 0 && buffer.Write(piece.data(), size_t(n));
        sourceCrc = n > 0 ? crc32_z(sourceCrc, piece.data(), size_t(n)) : sourceCrc;
        at += n > 0 ? uint64_t(n) : 0;
    }
    ::close(in);
    if (ok && tagged) {
        uint32_t stored = 0;
        std::memcpy(&stored, tail + 4, 4);
        // The CRC of the source runs up to and including the "KVCS" tag. Only a tail that matches
        // gets a fresh checksum over the new bytes; a mismatching tail is copied as it is.
        if (uint32_t(crc32_z(sourceCrc, tail, 4)) == stored)
            buffer.WriteChecksum();
        else
            buffer.Write(tail, sizeof tail);
    }
    // Flush hands the last buffered bytes to the file before Commit.
    return ok && buffer.Flush() && out.Commit();
}

bool RebindScanSaveEntry(size_t pos, const PartInfo& device)
{
    ScanSaveIdxEntries entries;
    if (!LoadScanSaveIdxEntries(entries) || pos >= entries.size())
        return false;
    const std::string oldPath = ScanSaveDataPath(entries[pos]);
    if (oldPath.empty())
        return false;
    WString dateText;
    // The new name and the index's date text come from the same moment.
    const std::string newPath = MakeScanSaveFileName(&dateText);
    // The copy first: an index that names a file not yet written would lose
    // the saved scan should the copy fail.
    if (!RelabelScanSaveFile(oldPath, newPath, device.diskName))
        return false;
    std::lock_guard lock(g_indexLock);
    ScanSaveIdxEntries current;
    // The entry is compared byte for byte with the copy read before the relabel. If another change
    // moved or altered it, the copy is removed and nothing is rebound.
    if (!ReadIndexLocked(current) || pos >= current.size() ||
        std::memcmp(&current[pos], &entries[pos], sizeof(ScanSaveIdxEntry)) != 0) {
        ::unlink(newPath.c_str());
        return false;
    }
    FillEntryFromDevice(current[pos], device, dateText, newPath);
    // If the index cannot be written, the new copy is removed so that no data file is left
    // unnamed.
    if (!WriteIndexLocked(current)) {
        ::unlink(newPath.c_str());
        return false;
    }
    return true;
}

void BuildScanSaveIdxEntry(ScanSaveIdxEntry& entry, const PartInfo& device, const WString& dateText,
                           const std::string& dataPath, uint32_t readRate, uint32_t scannedShare)
{
    // Resetting first leaves every field that the calls below do not set, such as reserved, at
    // zero.
    entry = ScanSaveIdxEntry{};
    FillEntryFromDevice(entry, device, dateText, dataPath);
    entry.scanOp = device.scanOp;
    entry.partKind = device.kind;
    SetPackedText(entry.sourcePath, sizeof entry.sourcePath, device.sourcePath);
    SetPackedText(entry.readRate, sizeof entry.readRate, Percent(readRate));
    SetPackedText(entry.scannedShare, sizeof entry.scannedShare, Percent(scannedShare));
}
