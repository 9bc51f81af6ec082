/*
 * Builds FAT, exFAT and NTFS volume images on which files are written and deleted in patterns a
 * real volume sees, records where each file's bytes lie, then runs the recovery tool and scores
 * its output. Every file's bytes come from Content, which stamps each sector with a mark, the
 * file's id and the sector index, so Locate finds a file's sectors by scanning the image. Writer
 * sends writes through mtools for FAT or a FUSE mount otherwise, and the mount must be dropped
 * (Settle) before the image is scanned. Make, MakeRounds and MakeUsed fill a Volume with Truth
 * records; StillHolds then sets intact on deleted files, and Judge and JudgeStick compare
 * recovered files with that truth.
 */
#include "support/ChurnVolume.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sys/statvfs.h>
#include <sys/time.h>

namespace churn {

namespace {

using kvtest::Made;
using kvtest::Quote;

// Each sector of Content starts with these 8 bytes, then the file's id and the sector's index, 16
// bytes in all.
constexpr char kMark[8] = {'K', 'v', 'C', 'h', 'u', 'r', 'n', '!'};
constexpr size_t kMarkBytes = 16; // the mark, the file's id, the sector's index

class Rng {
public:
    // The added constant keeps seed 0 from giving the all-zero state, which the xorshift steps
    // below would never leave.
    explicit Rng(uint64_t seed) : m_s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t Next()
    {
        m_s ^= m_s << 13;
        m_s ^= m_s >> 7;
        m_s ^= m_s << 17;
        return m_s;
    }
    // A size in [lo, hi] whose last sector holds at least the mark.
    uint64_t Size(uint64_t lo, uint64_t hi)
    {
        // A last sector holding 1 to 15 bytes could not hold the whole mark, so 16 bytes are
        // added, which can take s up to hi + 16. A size that is a whole number of sectors is kept.
        uint64_t s = lo + Next() % (hi - lo + 1);
        if (s % 512 != 0 && s % 512 < kMarkBytes)
            s += kMarkBytes;
        return s;
    }
    // A size in [lo, hi] spread evenly over the orders of magnitude (many
    // small files, few large ones), its last sector holding the mark.
    uint64_t Spread(uint64_t lo, uint64_t hi)
    {
        // u lies in [0, 1) from the top 53 bits, and s = lo * (hi / lo)^u is even in the
        // logarithm: with lo 1024, hi 1 MiB and u 0.5, s is 32 KiB. The clamp catches rounding at
        // both ends.
        const double u = double(Next() >> 11) / double(uint64_t{1} << 53);
        uint64_t s = uint64_t(double(lo) * std::pow(double(hi) / double(lo), u));
        s = std::clamp(s, lo, hi);
        if (s % 512 != 0 && s % 512 < kMarkBytes)
            s += kMarkBytes;
        return s;
    }

private:
    uint64_t m_s;
};

// Where every marked sector of files [lo, hi] lies: (id, index) -> sector.
std::map<std::pair<uint32_t, uint32_t>, uint64_t> FindMarks(const fs::path& image, uint32_t lo, uint32_t hi)
{
    // A later sector with the same id and index replaces an earlier one.
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> out;
    std::ifstream in(image, std::ios::binary);
    // The chunk size is a multiple of 512, so sector numbers stay aligned across reads; a tail
    // shorter than a sector is skipped.
    std::vector<char> chunk(4 << 20);
    uint64_t sector = 0;
    while (in) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        const size_t got = size_t(in.gcount());
        for (size_t at = 0; at + 512 <= got; at += 512, ++sector) {
            const char* s = chunk.data() + at;
            if (std::memcmp(s, kMark, sizeof kMark) != 0)
                continue;
            uint32_t id, index;
            // id and index are read in host byte order, as Content writes them.
            std::memcpy(&id, s + 8, 4);
            std::memcpy(&index, s + 12, 4);
            if (id >= lo && id <= hi)
                out[{id, index}] = sector;
        }
    }
    return out;
}

// The sectors of the files, from the marks found.
Made Locate(const fs::path& image, std::vector<Truth>& files, const std::vector<size_t>& which)
{
    // An empty `which` leaves lo above hi, so nothing is kept and nothing is located.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (size_t i : which) {
        lo = std::min(lo, files[i].id);
        hi = std::max(hi, files[i].id);
    }
    const auto marks = FindMarks(image, lo, hi);
    for (size_t i : which) {
        Truth& t = files[i];
        t.sectors.clear();
        // The first sector whose mark is not found ends the whole call with an error.
        const uint64_t count = (t.size + 511) / 512;
        for (uint32_t k = 0; k < count; ++k) {
            const auto it = marks.find({t.id, k});
            if (it == marks.end())
                return {{}, "sector " + std::to_string(k) + " of " + t.name + " is not on the volume"};
            t.sectors.push_back(it->second);
        }
        t.contiguous = true;
        for (size_t k = 1; k < t.sectors.size(); ++k)
            t.contiguous = t.contiguous && t.sectors[k] == t.sectors[k - 1] + 1;
    }
    return {};
}

bool StillHolds(const fs::path& image, const Truth& t)
{
    // Each sector's first n bytes are compared, n being 512 except in a last partial sector; a
    // file with no recorded sectors counts as still holding.
    const std::vector<uint8_t> want = Content(t.id, t.size);
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> got(512);
    for (size_t k = 0; k < t.sectors.size(); ++k) {
        in.seekg(std::streamoff(t.sectors[k] * 512));
        in.read(reinterpret_cast<char*>(got.data()), 512);
        const size_t n = size_t(std::min<uint64_t>(512, t.size - k * 512));
        if (!std::equal(got.begin(), got.begin() + ptrdiff_t(n), want.begin() + ptrdiff_t(k * 512)))
            return false;
    }
    return true;
}

// How the files get onto and off the volume: mtools on the image for FAT,
// a FUSE mount for the others, unmounted whenever the image is read.
class Writer {
public:
    Writer(const fs::path& work, const Options& o, const fs::path& image) : m_work(work), m_o(o), m_image(image) {}
    // Dropping the mount unmounts the volume before the Writer goes away.
    ~Writer() { m_mount.reset(); }

    Made Folder(const std::string& name)
    {
        // FAT volumes are written through mtools on the image itself and never mounted.
        if (IsFat(m_o.fs))
            return kvtest::Mtools(m_image)("mmd", Quote("::/" + name));
        if (Made m = Mounted(); !m.ok())
            return m;
        std::error_code ec;
        fs::create_directory(m_mount->dir() / name, ec);
        return ec ? Made{{}, "mkdir " + name + ": " + ec.message()} : Made{};
    }

    Made Write(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        if (IsFat(m_o.fs)) {
            // The bytes are staged in the work folder under the file's own name so mcopy can copy
            // them in, then the staged file is removed.
            const fs::path src = m_work / fs::path(path).filename();
            std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       std::streamsize(bytes.size()));
            const Made m = kvtest::Mtools(m_image)("mcopy", Quote(src.string()) + " " + Quote("::/" + path));
            fs::remove(src);
            return m;
        }
        if (Made m = Mounted(); !m.ok())
            return m;
        std::ofstream out(m_mount->dir() / path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        // The stream is checked after close, so a failed flush also counts as a failure.
        return out ? Made{} : Made{{}, "cannot write " + path};
    }

    Made Delete(const std::vector<std::string>& paths)
    {
        if (paths.empty())
            return {};
        if (IsFat(m_o.fs)) {
            std::string args;
            for (const std::string& p : paths)
                args += " " + Quote("::/" + p);
            return kvtest::Mtools(m_image)("mdel", args);
        }
        if (Made m = Mounted(); !m.ok())
            return m;
        for (const std::string& p : paths) {
            std::error_code ec;
            // fs::remove reports false when nothing was removed, which is also treated as a
            // failure.
            if (!fs::remove(m_mount->dir() / p, ec))
                return {{}, "cannot delete " + p};
        }
        return {};
    }

    // The volume as its image holds it now.
    void Settle() { m_mount.reset(); }

    // The free bytes the volume says it has.
    Made Free(uint64_t& bytes)
    {
        bytes = 0;
        if (IsFat(m_o.fs)) {
            const kvtest::CmdResult r =
                kvtest::Run("MTOOLS_SKIP_CHECK=1 LC_ALL=C mdir -i " + Quote(m_image.string()) + " ::/");
            // The digits on the line before " bytes free" are joined in order, so grouping
            // separators are skipped: "1 234 567 bytes free" gives 1234567. LC_ALL=C fixes the
            // wording searched for.
            const size_t at = r.output.find(" bytes free");
            if (r.exitCode != 0 || at == std::string::npos)
                return {{}, "mdir: " + r.output};
            size_t begin = r.output.rfind('\n', at);
            for (size_t k = begin == std::string::npos ? 0 : begin + 1; k < at; ++k)
                if (r.output[k] >= '0' && r.output[k] <= '9')
                    bytes = bytes * 10 + uint64_t(r.output[k] - '0');
            return {};
        }
        if (Made m = Mounted(); !m.ok())
            return m;
        struct statvfs st;
        if (statvfs(m_mount->dir().c_str(), &st) != 0)
            return {{}, "statvfs failed"};
        // The space left to unprivileged writers, in fragment-size units.
        bytes = uint64_t(st.f_bavail) * st.f_frsize;
        return {};
    }

private:
    Made Mounted()
    {
        // The mount is made once and kept until Settle or destruction; it is exFAT unless the
        // volume is NTFS.
        if (m_mount)
            return m_mount->made();
        m_mount = std::make_unique<kvtest::VolumeMount>(
            m_image, m_o.fs == Fs::Ntfs ? kvtest::MountFs::Ntfs : kvtest::MountFs::Exfat);
        return m_mount->made();
    }

    fs::path m_work;
    const Options& m_o;
    fs::path m_image;
    std::unique_ptr<kvtest::VolumeMount> m_mount;
};

// Writings of files of mixed sizes, each into a folder of its own, copied a
// few at a time by mcopy in the order drawn, then located. Each writing
// after the first starts a while after the one before: the clock's next
// two-second step (FAT keeps times in such steps), or for a copy's times
// (at 20 MB/s from a fixed start) the pause given.
class Writings {
public:
    Writings(const fs::path& work, const Options& o, Volume& v, Writer& w, Rng& rng, uint64_t clusterBytes)
        : m_o(o), m_v(v), m_w(w), m_rng(rng), m_clusterBytes(clusterBytes), m_src(work / "src")
    {
    }

    void Next(time_t pause)
    {
        // With copy times, no time passes: the clock moves on by the copy's length at 20 MB/s plus
        // the pause. 100 MB copied and a pause of 3600 move it 3605 s on.
        if (m_o.copyTimes) {
            m_start += time_t(m_copied / 20000000) + pause;
            m_copied = 0;
            return;
        }
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Sleeps past the next two-second boundary with 20 ms to spare: at 1500 ms into a step it
        // sleeps 520 ms. The pause is not used here.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 - now % 2000 + 20));
    }

    // The copy's time now.
    time_t Now() const { return m_start + time_t(m_copied / 20000000); }

    // Files of 1 KiB to `largest` bytes into the folder, taking at most
    // `bytes` of the volume.
    Made Write(const std::string& folder, uint64_t bytes, uint64_t largest, std::vector<size_t>& made)
    {
        made.clear();
        if (Made m = m_w.Folder(folder); !m.ok())
            return m;
        m_v.folders.push_back(folder);
        std::string names;
        auto flush = [&]() -> Made {
            if (names.empty())
                return {};
            // With -m the modification times set by utimes below are kept on the volume.
            const Made m = kvtest::Mtools(m_v.image)("mcopy", (m_o.copyTimes ? "-m" : "") + names + " " +
                                                                  Quote("::/" + folder + "/"));
            names.clear();
            fs::remove_all(m_src);
            return m;
        };
        uint64_t left = bytes;
        // Sizes are drawn until 8 draws in all did not fit in what is left; the miss count is
        // never reset.
        for (int misses = 0; misses < 8;) {
            const uint64_t size = m_rng.Spread(1024, largest);
            // The room a file takes is its size rounded up to whole clusters: 5000 bytes with 4
            // KiB clusters take 8192.
            const uint64_t taken = (size + m_clusterBytes - 1) / m_clusterBytes * m_clusterBytes;
            if (taken > left) {
                ++misses;
                continue;
            }
            left -= taken;
            Truth t;
            // Ids start past seed * 1000 so volumes made with other seeds give other bytes.
            t.id = uint32_t(m_v.files.size()) + 1 + m_o.seed * 1000;
            t.name = folder + "/file-" + std::to_string(t.id) + ".bin";
            t.size = size;
            fs::create_directories(m_src);
            const fs::path file = m_src / fs::path(t.name).filename();
            const std::vector<uint8_t> content = Content(t.id, t.size);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
            if (m_o.copyTimes) {
                const time_t at = Now();
                const timeval times[2] = {{at, 0}, {at, 0}};
                utimes(file.c_str(), times);
                m_copied += size;
            }
            names += " " + Quote(file.string());
            made.push_back(m_v.files.size());
            m_v.files.push_back(std::move(t));
            // Files are copied in batches of 16 per mcopy, and the staging folder is emptied after
            // each batch.
            if (made.size() % 16 == 0)
                if (Made m = flush(); !m.ok())
                    return m;
        }
        if (Made m = flush(); !m.ok())
            return m;
        // mcopy writes the image directly, so the marks can be scanned with no mount to drop.
        return Locate(m_v.image, m_v.files, made);
    }

private:
    const Options& m_o;
    Volume& m_v;
    Writer& m_w;
    Rng& m_rng;
    uint64_t m_clusterBytes;
    fs::path m_src;
    time_t m_start = 1700000000;
    uint64_t m_copied = 0;
};


// A share of the living files of `from`, in percent, deleted by the writer
// and dropped from `living`.
Made DeleteShare(Volume& v, Writer& w, Rng& rng, const std::vector<size_t>& from, uint64_t percent,
                 std::vector<size_t>& living)
{
    std::vector<std::string> gone;
    for (size_t i : from)
        if (!v.files[i].deleted && rng.Next() % 100 < percent) {
            v.files[i].deleted = true;
            gone.push_back(v.files[i].name);
        }
    std::erase_if(living, [&](size_t i) { return v.files[i].deleted; });
    return w.Delete(gone);
}

// A FAT volume's layout, from its boot sector.
struct FatLayout {
    bool fat32 = false;
    uint32_t spc = 0;
    uint64_t fatStart = 0;   // bytes
    uint64_t fatBytes = 0;   // of one copy
    uint32_t fats = 0;
    uint64_t dataStart = 0;  // sectors
    uint32_t clusters = 0;   // data clusters (2 .. clusters + 1)
    uint64_t fsinfo = 0;     // bytes (FAT32)

    bool Read(const fs::path& image)
    {
        std::vector<uint8_t> b(512);
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(b.data()), 512);
        auto le16 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; };
        auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
        // Anything but 512-byte sectors, or zero sectors per cluster, is refused.
        if (le16(11) != 512 || b[13] == 0)
            return false;
        spc = b[13];
        fats = b[16];
        // A zero 16-bit FAT size at 22 marks FAT32, whose FAT size is at 36; the root directory
        // (entries at 17, 32 bytes each) takes whole sectors, none on FAT32.
        fat32 = le16(22) == 0;
        const uint64_t fatSectors = fat32 ? le32(36) : le16(22);
        const uint64_t rootSectors = (uint64_t(le16(17)) * 32 + 511) / 512;
        const uint64_t total = le16(19) != 0 ? le16(19) : le32(32);
        fatStart = uint64_t(le16(14)) * 512;
        fatBytes = fatSectors * 512;
        // Data begins after the reserved sectors at 14, every FAT copy and the root: 32 reserved,
        // 2 FATs of 1000 and no root give 2032.
        dataStart = le16(14) + fats * fatSectors + rootSectors;
        clusters = uint32_t((total - dataStart) / spc);
        fsinfo = fat32 ? uint64_t(le16(48)) * 512 : 0;
        return true;
    }
    // Clusters are numbered from 2; SectorOf undoes ClusterOf for a sector at a cluster's start.
    uint32_t ClusterOf(uint64_t sector) const { return uint32_t((sector - dataStart) / spc + 2); }
    uint64_t SectorOf(uint32_t cluster) const { return dataStart + uint64_t(cluster - 2) * spc; }
};

// Where the living entries of the files lie in the image (byte offsets),
// found by their first cluster and size; 0 for those not found.
std::vector<uint64_t> FindEntries(const fs::path& image, const FatLayout& g, const std::vector<const Truth*>& files)
{
    std::map<std::pair<uint32_t, uint64_t>, size_t> wanted;
    // Two files with the same first cluster and size share a key, and the later one wins.
    for (size_t i = 0; i < files.size(); ++i)
        wanted[{g.ClusterOf(files[i]->sectors.front()), files[i]->size}] = i;
    std::vector<uint64_t> out(files.size());
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> block(4 << 20);
    for (uint64_t base = 0;; base += block.size()) {
        in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
        const size_t got = size_t(in.gcount());
        // Every 32-byte slot of the image is tried; free (0) and deleted (0xE5) entries and those
        // flagged as volume label or folder are skipped.
        for (size_t k = 0; k + 32 <= got; k += 32) {
            const uint8_t* e = &block[k];
            if (e[0] == 0 || e[0] == 0xE5 || (e[11] & 0x18) != 0)
                continue;
            // The high word of the first cluster at 20 counts only on FAT32.
            const uint32_t first = (uint32_t(e[26]) | uint32_t(e[27]) << 8) |
                                   (g.fat32 ? (uint32_t(e[20]) | uint32_t(e[21]) << 8) << 16 : 0);
            const uint64_t size = uint32_t(e[28]) | uint32_t(e[29]) << 8 | uint32_t(e[30]) << 16 |
                                  uint32_t(e[31]) << 24;
            if (const auto it = wanted.find({first, size}); it != wanted.end())
                out[it->second] = base + k;
        }
        if (got < block.size())
            break;
    }
    return out;
}

// A file changed where it lies, as a driver does it: its bytes become those
// of `id` at `size` (written from `from` on: 0 for a rewrite, its old size
// for an append), the clusters it then lacks taken from where the allocator
// goes on (past the last cluster taken, as FAT32 keeps it; on FAT16, which
// keeps none, past the file's end),
// its entry (at entryAt in the image) given the size and the modification
// time. False when the volume has no room.
bool ChangeFile(const fs::path& image, const FatLayout& g, uint64_t entryAt, Truth& t, uint32_t id, uint64_t size,
                uint64_t from, time_t when)
{
    std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
    auto readAt = [&](uint64_t at, void* p, size_t n) {
        io.seekg(std::streamoff(at));
        io.read(static_cast<char*>(p), std::streamsize(n));
    };
    auto writeAt = [&](uint64_t at, const void* p, size_t n) {
        io.seekp(std::streamoff(at));
        io.write(static_cast<const char*>(p), std::streamsize(n));
    };
    const uint64_t clusterBytes = uint64_t(g.spc) * 512;
    std::vector<uint32_t> chain;
    // The chain is taken from every spc-th recorded sector, one per cluster in order.
    for (size_t k = 0; k < t.sectors.size(); k += g.spc)
        chain.push_back(g.ClusterOf(t.sectors[k]));
    // Clusters needed for the new size; the chain is never shortened, so a rewrite to a smaller
    // size keeps every old cluster linked.
    const size_t need = size_t((size + clusterBytes - 1) / clusterBytes);
    // The FAT, to find free clusters and link the new ones.
    std::vector<uint8_t> fat(size_t(g.fatBytes));
    readAt(g.fatStart, fat.data(), fat.size());
    auto entry = [&](uint32_t c) -> uint32_t {
        if (g.fat32)
            return (uint32_t(fat[4 * c]) | uint32_t(fat[4 * c + 1]) << 8 | uint32_t(fat[4 * c + 2]) << 16 |
                    uint32_t(fat[4 * c + 3]) << 24) & 0x0FFFFFFF;
        return uint32_t(fat[2 * c]) | uint32_t(fat[2 * c + 1]) << 8;
    };
    auto setEntry = [&](uint32_t c, uint32_t value) {
        const size_t width = g.fat32 ? 4 : 2;
        for (size_t k = 0; k < width; ++k)
            fat[width * c + k] = uint8_t(value >> (8 * k));
    };
    uint32_t fsinfo[2] = {}; // free count, last cluster taken
    // FSInfo keeps the free count at 488 and the last cluster taken at 492, both read as one pair.
    if (g.fat32)
        readAt(g.fsinfo + 488, fsinfo, 8);
    // The hint is used only when it names a data cluster; otherwise the search goes on from the
    // file's last cluster.
    uint32_t at = g.fat32 && fsinfo[1] >= 2 && fsinfo[1] < g.clusters + 2 ? fsinfo[1] : chain.back();
    std::vector<uint32_t> added;
    for (uint32_t seen = 0; chain.size() + added.size() < need && seen < g.clusters; ++seen) {
        // The search wraps from the last data cluster back to 2: with 100 clusters, 101 is
        // followed by 2. At most every cluster is seen once.
        at = at + 1 < g.clusters + 2 ? at + 1 : 2;
        if (entry(at) == 0)
            added.push_back(at);
    }
    // With too little room nothing has been written yet, so the volume is unchanged.
    if (chain.size() + added.size() < need)
        return false;
    uint32_t last = chain.back();
    for (uint32_t c : added) {
        // Each new cluster is linked from the one before, starting at the chain's old end; the
        // last gets the end-of-chain mark and every FAT copy is rewritten.
        setEntry(last, c);
        last = c;
        chain.push_back(c);
    }
    if (!added.empty()) {
        setEntry(last, g.fat32 ? 0x0FFFFFFF : 0xFFFF);
        for (uint32_t k = 0; k < g.fats; ++k)
            writeAt(g.fatStart + k * g.fatBytes, fat.data(), fat.size());
        if (g.fat32) {
            // The free count drops by the clusters taken and the hint moves to the last of them.
            fsinfo[0] -= uint32_t(added.size());
            fsinfo[1] = added.back();
            writeAt(g.fsinfo + 488, fsinfo, 8);
        }
    }
    // The bytes, cluster by cluster.
    const std::vector<uint8_t> bytes = Content(id, size);
    for (uint64_t pos = from; pos < size;) {
        // Each write stops at a cluster boundary: with 4 KiB clusters, from 5000 to 9000 writes
        // 5000-8191 into chain[1] and 8192-8999 into chain[2].
        const uint64_t end = std::min(size, (pos / clusterBytes + 1) * clusterBytes);
        writeAt(g.SectorOf(chain[size_t(pos / clusterBytes)]) * 512 + pos % clusterBytes, bytes.data() + pos,
                size_t(end - pos));
        pos = end;
    }
    // The entry: its size and modification time.
    uint8_t e[32];
    readAt(entryAt, e, 32);
    tm local{};
    localtime_r(&when, &local);
    // DOS time and date in local time: seconds in two-second steps, years from 1980.
    const uint16_t time = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    const uint16_t date = uint16_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    auto put16 = [&](size_t o, uint16_t value) {
        e[o] = uint8_t(value);
        e[o + 1] = uint8_t(value >> 8);
    };
    // The access date at 18 and the write time and date at 22 and 24 change; creation fields are
    // kept.
    put16(18, date);
    put16(22, time);
    put16(24, date);
    for (size_t n = 0; n < 4; ++n)
        e[28 + n] = uint8_t(size >> (8 * n));
    writeAt(entryAt, e, 32);
    t.id = id;
    t.size = size;
    t.sectors.clear();
    // The new sector list follows the chain and stops at the sectors the size needs, so surplus
    // clusters of a shrunk file are dropped.
    for (uint32_t c : chain)
        for (uint32_t k = 0; k < g.spc && t.sectors.size() < (size + 511) / 512; ++k)
            t.sectors.push_back(g.SectorOf(c) + k);
    t.contiguous = true;
    for (size_t k = 1; k < t.sectors.size(); ++k)
        t.contiguous = t.contiguous && t.sectors[k] == t.sectors[k - 1] + 1;
    return true;
}
} // namespace

std::string FsName(Fs fs)
{
    switch (fs) {
    case Fs::Fat32: return "FAT32";
    case Fs::Fat16: return "FAT16";
    case Fs::Exfat: return "exFAT";
    case Fs::Ntfs: return "NTFS";
    }
    return "?";
}

std::vector<uint8_t> Content(uint32_t id, uint64_t size)
{
    std::vector<uint8_t> out(size);
    // 8-byte words from a mixing step over a counter started from the id, so equal id and size
    // always give equal bytes, and a larger size for the same id begins with the same bytes.
    uint64_t s = (uint64_t(id) + 1) * 0xD1B54A32D192ED03ull;
    for (uint64_t i = 0; i < size; i += 8) {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, size_t(std::min<uint64_t>(8, size - i)));
    }
    // The mark goes over each sector's first 16 bytes; in a last sector shorter than that it is
    // cut, which is why sizes are padded when drawn.
    for (uint64_t at = 0; at < size; at += 512) {
        uint8_t mark[kMarkBytes];
        std::memcpy(mark, kMark, sizeof kMark);
        const uint32_t index = uint32_t(at / 512);
        std::memcpy(mark + 8, &id, 4);
        std::memcpy(mark + 12, &index, 4);
        std::memcpy(out.data() + at, mark, size_t(std::min<uint64_t>(kMarkBytes, size - at)));
    }
    return out;
}

Made ClearDeletedHighWords(const Volume& v)
{
    fatstick::Stick stick;
    for (const std::string& folder : v.folders) {
        std::string text;
        if (std::string e = fatstick::Mtools(v.image, "mshowfat", Quote("::/" + folder + "/*"), &text); !e.empty())
            return {{}, e};
        std::map<std::string, std::vector<uint32_t>> where;
        fatstick::ReadShowfat(text, where);
        // The folder's own "." entry in mshowfat's listing gives the clusters the folder takes.
        const auto it = where.find(folder + "/.");
        if (it == where.end())
            return {{}, "mshowfat does not give " + folder};
        stick.dirClusters.insert(stick.dirClusters.end(), it->second.begin(), it->second.end());
    }
    uint8_t boot[512] = {};
    std::ifstream(v.image, std::ios::binary).read(reinterpret_cast<char*>(boot), 512);
    uint32_t fatSectors = 0;
    // FAT32 boot fields: FAT size at 36, sectors per cluster at 13, reserved sectors at 14 and FAT
    // count at 16 give where data begins, with no root area.
    std::memcpy(&fatSectors, boot + 36, 4);
    stick.spc = boot[13];
    stick.dataStart = (uint32_t(boot[14]) | uint32_t(boot[15]) << 8) + uint64_t(boot[16]) * fatSectors;
    fatstick::ClearDeletedHighWords(v.image, stick);
    return {};
}

// Steps: folders, an optional lead file, files interleaved with fillers, padding until the volume
// is nearly full, then the fillers deleted so bigs land in their holes. A share of the files and
// bigs is deleted, optional later files follow, and finally each deleted file is checked for still
// holding its bytes.
Made Make(const fs::path& work, const Options& o, Volume& v)
{
    v = Volume{};
    v.image = work / "volume.img";
    fs::remove(v.image);
    Made made;
    switch (o.fs) {
    case Fs::Fat32:
    case Fs::Fat16:
        made = kvtest::MakeFatImage(v.image, o.mib, o.mkfs);
        break;
    case Fs::Exfat:
        made = kvtest::MakeExfatImage(v.image, o.mib, o.mkfs);
        break;
    case Fs::Ntfs:
        made = kvtest::MakeNtfsImage(v.image, o.mib, o.mkfs);
        break;
    }
    if (!made.ok())
        return made;
    Rng rng(o.seed);
    Writer w(work, o, v.image);
    for (const char* folder : {"keep", "fill", "big", "more"}) {
        if (Made m = w.Folder(folder); !m.ok())
            return m;
        v.folders.push_back(folder);
    }
    auto add = [&](const std::string& folder, const std::string& stem, uint64_t size) {
        Truth t;
        t.id = uint32_t(v.files.size()) + 1 + o.seed * 1000;
        t.name = folder + "/" + stem + "-" + std::to_string(t.id) + ".bin";
        t.size = size;
        v.files.push_back(t);
        return w.Write(t.name, Content(t.id, t.size));
    };
    if (o.leadMib != 0)
        if (Made m = add("keep", "lead", o.leadMib << 20); !m.ok())
            return m;
    // Files with fillers between them.
    std::vector<size_t> fillers, firstFiles;
    // Files and fillers alternate while both last: 3 files and 5 fillers give F f F f F f f f.
    for (uint32_t i = 0; i < std::max(o.files, o.fillers); ++i) {
        if (i < o.files) {
            firstFiles.push_back(v.files.size());
            if (Made m = add("keep", "file", rng.Size(1024, 400 << 10)); !m.ok())
                return m;
        }
        if (i < o.fillers) {
            fillers.push_back(v.files.size());
            if (Made m = add("fill", "filler", rng.Size(2048, 240 << 10)); !m.ok())
                return m;
        }
    }
    // The rest of the volume taken by files that stay, so that what is
    // written next goes into the holes.
    if (Made m = w.Folder("pad"); !m.ok())
        return m;
    v.folders.push_back("pad");
    uint64_t free = 0;
    if (Made m = w.Free(free); !m.ok())
        return m;
    constexpr uint64_t kPadPiece = 8 << 20, kSlack = 256 << 10;
    // Pieces of at most 8 MiB, each leaving 256 KiB, until free space is at most 256 KiB plus
    // 4096; free space is read again after each piece because the volume's own overhead varies.
    while (free > kSlack + 4096) {
        const uint64_t piece = std::min(kPadPiece, free - kSlack);
        if (Made m = add("pad", "pad", piece); !m.ok())
            return m;
        if (Made m = w.Free(free); !m.ok())
            return m;
    }
    // The mount is dropped so the image holds every write before its marks are scanned.
    w.Settle();
    std::vector<size_t> all(v.files.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    if (Made m = Locate(v.image, v.files, all); !m.ok())
        return m;
    std::vector<std::string> gone;
    for (size_t i : fillers) {
        v.files[i].deleted = true;
        gone.push_back(v.files[i].name);
    }
    if (Made m = w.Delete(gone); !m.ok())
        return m;
    // Big files into the holes, a while after: the entries' times (whole
    // seconds) tell the writings apart, as they do on a volume in use.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<size_t> bigs;
    for (uint32_t i = 0; i < o.bigs; ++i) {
        bigs.push_back(v.files.size());
        if (Made m = add("big", "big", rng.Size(200 << 10, 1024 << 10)); !m.ok())
            return m;
    }
    w.Settle();
    if (Made m = Locate(v.image, v.files, bigs); !m.ok())
        return m;
    // A random part of what lives.
    auto deleteSome = [&](const std::vector<size_t>& which, uint32_t percent) {
        // Unlike DeleteShare, files already deleted are drawn again and deleted again, and no
        // living list is updated.
        gone.clear();
        for (size_t i : which)
            if (rng.Next() % 100 < percent) {
                v.files[i].deleted = true;
                gone.push_back(v.files[i].name);
            }
        return w.Delete(gone);
    };
    std::vector<size_t> living = firstFiles;
    living.insert(living.end(), bigs.begin(), bigs.end());
    if (Made m = deleteSome(living, o.deletePercent); !m.ok())
        return m;
    if (o.after != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<size_t> more;
    for (uint32_t i = 0; i < o.after; ++i) {
        more.push_back(v.files.size());
        if (Made m = add("more", "more", rng.Size(4096, 300 << 10)); !m.ok())
            return m;
    }
    // The later files are located only when some of them will be deleted, since only deleted files
    // are judged.
    if (o.afterDeletePercent != 0 && !more.empty()) {
        w.Settle();
        if (Made m = Locate(v.image, v.files, more); !m.ok())
            return m;
        if (Made m = deleteSome(more, o.afterDeletePercent); !m.ok())
            return m;
    }
    w.Settle();
    for (Truth& t : v.files)
        t.intact = t.deleted && StillHolds(v.image, t);
    return {};
}

Made MakeRounds(const fs::path& work, const Options& o, Volume& v)
{
    if (o.fs != Fs::Fat32)
        return {{}, "volumes are used in rounds on FAT32 only"};
    v = Volume{};
    v.image = work / "volume.img";
    fs::remove(v.image);
    if (Made m = kvtest::MakeFatImage(v.image, o.mib, o.mkfs); !m.ok())
        return m;
    uint8_t boot[512] = {};
    std::ifstream(v.image, std::ios::binary).read(reinterpret_cast<char*>(boot), 512);
    // Bytes per sector times sectors per cluster from the boot sector; zero means no FAT boot
    // sector was written.
    const uint64_t clusterBytes = uint64_t(boot[13]) * (uint32_t(boot[11]) | uint32_t(boot[12]) << 8);
    if (clusterBytes == 0)
        return {{}, "no FAT boot sector on " + v.image.string()};
    Rng rng(o.seed);
    Writer w(work, o, v.image);
    // The largest file drawn is a 48th of the volume.
    const uint64_t volumeBytes = o.mib << 20, largest = volumeBytes / 48;
    Writings writings(work, o, v, w, rng, clusterBytes);
    // Each writing after the first starts a while after the one before: an
    // hour later for a copy's times.
    auto nextWriting = [&] { writings.Next(3600); };
    auto writing = [&](const std::string& folder, uint64_t bytes, std::vector<size_t>& made) {
        return writings.Write(folder, bytes, largest, made);
    };
    std::vector<size_t> living;
    auto deleteShare = [&](const std::vector<size_t>& from, uint64_t percent) {
        return DeleteShare(v, w, rng, from, percent, living);
    };
    std::vector<size_t> made;
    for (uint32_t r = 0; r < o.rounds; ++r) {
        const std::string round = "r" + std::to_string(r);
        // Until the volume is nearly full: 2-6 % of it left.
        if (r != 0)
            nextWriting();
        uint64_t free = 0;
        if (Made m = w.Free(free); !m.ok())
            return m;
        // 2 to 6 percent of the volume is left free: 4 percent of 1024 MiB is about 41 MiB.
        const uint64_t slack = volumeBytes * (2 + rng.Next() % 5) / 100;
        if (Made m = writing(round + "a", free > slack ? free - slack : 0, made); !m.ok())
            return m;
        living.insert(living.end(), made.begin(), made.end());
        // A random share of what lives, old and new.
        if (Made m = deleteShare(living, 25 + rng.Next() % 21); !m.ok())
            return m;
        // More, into what is free: on to the volume's end and from its
        // start into the holes.
        nextWriting();
        if (Made m = w.Free(free); !m.ok())
            return m;
        // The second writing takes 50 to 85 percent of what is free, then 30 to 60 percent of it
        // is deleted again.
        if (Made m = writing(round + "b", free * (50 + rng.Next() % 36) / 100, made); !m.ok())
            return m;
        living.insert(living.end(), made.begin(), made.end());
        // Some of those deleted again.
        if (Made m = deleteShare(made, 30 + rng.Next() % 31); !m.ok())
            return m;
    }
    w.Settle();
    for (Truth& t : v.files)
        t.intact = t.deleted && StillHolds(v.image, t);
    return {};
}

// A mount that allocates from the volume's start (FAT32 FSInfo's hint at
// its first data cluster, as a driver that does not trust it goes on):
// what it writes goes into the first holes.
static void AllocateFromStart(const fs::path& image, const FatLayout& g)
{
    if (!g.fat32)
        return;
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    const uint32_t first = 2;
    f.seekp(std::streamoff(g.fsinfo + 492));
    f.write(reinterpret_cast<const char*>(&first), 4);
}

Made MakeUsed(const fs::path& work, const Options& o, Volume& v)
{
    if (!IsFat(o.fs))
        return {{}, "volumes are used in sessions on FAT only"};
    v = Volume{};
    v.image = work / "volume.img";
    fs::remove(v.image);
    if (Made m = kvtest::MakeFatImage(v.image, o.mib, o.mkfs); !m.ok())
        return m;
    FatLayout g;
    if (!g.Read(v.image))
        return {{}, "no FAT boot sector on " + v.image.string()};
    const uint64_t clusterBytes = uint64_t(g.spc) * 512;
    Options copy = o;
    // Copy times are forced on, so the sessions' days and minutes pass on a simulated clock and no
    // real waiting is needed.
    copy.copyTimes = true;
    Rng rng(o.seed);
    Writer w(work, copy, v.image);
    Writings writings(work, copy, v, w, rng, clusterBytes);
    if (o.leadMib != 0) {
        if (Made m = w.Folder("keep"); !m.ok())
            return m;
        v.folders.push_back("keep");
        const fs::path lead = work / "lead.bin";
        std::ofstream(lead, std::ios::binary).close();
        // The lead file is all zeros at its full size and is copied in before any session.
        fs::resize_file(lead, o.leadMib << 20);
        const Made m = kvtest::Mtools(v.image)("mcopy", Quote(lead.string()) + " ::/keep/");
        fs::remove(lead);
        if (!m.ok())
            return m;
    }
    // Volume size and largest file leave out the lead file.
    const uint64_t volumeBytes = (o.mib - o.leadMib) << 20, largest = volumeBytes / 40;
    std::vector<size_t> living, made;
    const bool light = o.light;
    // Rewritten files take ids from this range, apart from the ids Writings gives.
    uint32_t nextId = 0x40000000 + o.seed * 100000;
    for (uint32_t r = 0; r < o.rounds; ++r) {
        const std::string session = "s" + std::to_string(r);
        // Written until the volume is nearly full (3-8 % of it left); in
        // the sessions after, a day later, a third to a half of what is free.
        if (r != 0)
            writings.Next(20 * 3600 + time_t(rng.Next() % 14400));
        uint64_t free = 0;
        if (Made m = w.Free(free); !m.ok())
            return m;
        // Slack is 3 to 5 percent when light, 3 to 8 otherwise.
        const uint64_t slack = volumeBytes * (3 + rng.Next() % (light ? 3 : 6)) / 100;
        // The first session fills the volume to its slack; later ones write 33 to 50 percent of
        // what is free, or 10 to 30 when light.
        const uint64_t first = r == 0  ? (free > slack ? free - slack : 0)
                               : light ? free * (10 + rng.Next() % 21) / 100
                                       : free * (33 + rng.Next() % 18) / 100;
        if (light) {
            w.Settle();
            AllocateFromStart(v.image, g);
        }
        if (Made m = writings.Write(session + "a", first, largest, made); !m.ok())
            return m;
        living.insert(living.end(), made.begin(), made.end());
        if (Made m = DeleteShare(v, w, rng, living, light ? 10 + rng.Next() % 11 : 25 + rng.Next() % 16, living);
            !m.ok())
            return m;
        // Minutes later, more into the holes, round the living files.
        writings.Next(600 + time_t(rng.Next() % 3000));
        if (Made m = w.Free(free); !m.ok())
            return m;
        // The files living before this writing; only these are changed below.
        const std::vector<size_t> older = living;
        const uint64_t into = light ? free * (5 + rng.Next() % 8) / 100 : free * (40 + rng.Next() % 31) / 100;
        if (light) {
            w.Settle();
            AllocateFromStart(v.image, g);
        }
        if (Made m = writings.Write(session + "w", into, largest, made); !m.ok())
            return m;
        const std::vector<size_t> later = made;
        living.insert(living.end(), made.begin(), made.end());
        // Then some of the files that lived through that writing changed
        // where they lie: rewritten, or grown.
        writings.Next(300 + time_t(rng.Next() % 3000));
        std::vector<size_t> changed;
        std::vector<const Truth*> of;
        for (size_t i : older)
            if (rng.Next() % 100 < (light ? 40 : 50)) {
                changed.push_back(i);
                of.push_back(&v.files[i]);
            }
        w.Settle();
        // The entries are found by the files' recorded first clusters and sizes, before any of
        // them changes.
        const std::vector<uint64_t> entries = FindEntries(v.image, g, of);
        // A lightly used volume keeps room: the edits take at most a third of what is free.
        uint64_t growRoom = largest / 4;
        if (light) {
            if (Made m = w.Free(free); !m.ok())
                return m;
            // The room is split among the changed files with one share to spare.
            growRoom = free / 3 / (changed.size() + 1);
        }
        time_t when = writings.Now();
        for (size_t k = 0; k < changed.size(); ++k) {
            Truth& t = v.files[changed[k]];
            if (entries[k] == 0)
                return {{}, "no entry of " + t.name};
            // Each change comes 1 to 120 s after the one before.
            when += 1 + time_t(rng.Next() % 120);
            const bool grow = rng.Next() % 3 != 0;
            uint64_t size = t.size;
            if (grow) {
                // The growth is drawn between 512 bytes and the smaller of a quarter of the
                // largest file and the room, but never below 1024 as its top; then padded for the
                // mark.
                size += rng.Spread(512, std::max<uint64_t>(1024, std::min(largest / 4, growRoom)));
                if (size % 512 != 0 && size % 512 < kMarkBytes)
                    size += kMarkBytes;
            }
            // Grown: appended to (its bytes so far kept), or half the time
            // rewritten longer.
            const bool append = grow && rng.Next() % 2 == 0;
            // An append keeps the id and writes only from the old size, since Content of that id
            // at the new size begins with the old bytes; a rewrite gets a new id. If the grown
            // size does not fit, the file is rewritten at its old size, which needs no new
            // clusters.
            if (!ChangeFile(v.image, g, entries[k], t, append ? t.id : nextId++, size, append ? t.size : 0, when))
                ChangeFile(v.image, g, entries[k], t, nextId++, t.size, 0, when);
        }
        // A few more files, then a share of what lives deleted.
        writings.Next(when - writings.Now() + 60 + time_t(rng.Next() % 600));
        if (Made m = w.Free(free); !m.ok())
            return m;
        if (Made m = writings.Write(session + "z", free * (5 + rng.Next() % 11) / 100, largest / 4, made); !m.ok())
            return m;
        living.insert(living.end(), made.begin(), made.end());
        // Lightly used: of the files just written into the holes 40 %, of
        // what lives a tenth to a fifth, older files and edited ones among them.
        if (light) {
            // When light, 40 percent of the files written into the holes are deleted, then 10 to
            // 20 percent of what lives.
            if (Made m = DeleteShare(v, w, rng, later, 40, living); !m.ok())
                return m;
            if (Made m = DeleteShare(v, w, rng, living, 10 + rng.Next() % 11, living); !m.ok())
                return m;
        } else if (Made m = DeleteShare(v, w, rng, living, 40 + rng.Next() % 16, living); !m.ok())
            return m;
    }
    w.Settle();
    for (Truth& t : v.files)
        t.intact = t.deleted && StillHolds(v.image, t);
    return {};
}

Made RecoverDeleted(const fs::path& image, const fs::path& out, std::vector<std::string>& lines)
{
    lines.clear();
    fs::remove_all(out);
    // Only deleted files are asked for, and the tool's own errors are discarded; exit codes 0 and
    // 1 both count as a run that finished.
    const kvtest::CmdResult r = kvtest::Run(Quote(kvtest::ProbeBin()) + " recover " + Quote(image.string()) + " " +
                                            Quote(out.string()) + " --deleted-only 2>/dev/null");
    if (r.exitCode != 0 && r.exitCode != 1)
        return {{}, "kvprobe recover: " + r.output};
    for (std::string& line : kvtest::JsonLines(r.output))
        if (kvtest::JsonField(line, "type") == "recovered")
            lines.push_back(std::move(line));
    return {};
}

Made RecoverStick(const fs::path& image, const fatstick::Stick& stick, const fs::path& out,
                  std::vector<std::pair<const fatstick::File*, std::string>>& files)
{
    files.clear();
    std::vector<std::string> lines;
    if (Made m = RecoverDeleted(image, out, lines); !m.ok())
        return m;
    std::map<std::string, const fatstick::File*> byPath;
    // Only deleted files of the stick are matched, by their path with a leading slash, as the tool
    // reports it.
    for (const fatstick::File& f : stick.files)
        if (f.deleted)
            byPath["/" + f.path] = &f;
    for (std::string& line : lines)
        if (const auto it = byPath.find(kvtest::JsonField(line, "path")); it != byPath.end())
            files.emplace_back(it->second, std::move(line));
    return {};
}

void Tally::Add(const Tally& o)
{
    listed += o.listed;
    recovered += o.recovered;
    wrong += o.wrong;
    wrongIntact += o.wrongIntact;
    notWhole += o.notWhole;
    failed += o.failed;
    intact += o.intact;
    intactContiguous += o.intactContiguous;
    intactContiguousLost += o.intactContiguousLost;
    intactFailed += o.intactFailed;
    falseAlarms += o.falseAlarms;
    falseAlarmsOverAStart += o.falseAlarmsOverAStart;
    for (const auto& [reason, n] : o.falseAlarmReasons)
        falseAlarmReasons[reason] += n;
    faults.insert(faults.end(), o.faults.begin(), o.faults.end());
}

Made Judge(const Volume& v, const fs::path& out, Tally& t)
{
    t = Tally{};
    std::vector<std::string> lines;
    if (Made m = RecoverDeleted(v.image, out, lines); !m.ok())
        return m;
    // By name; a deleted FAT entry with no long name (a lower-case 8.3 name,
    // as mtools writes it) has lost its first character, so also by folder
    // and the rest of the name.
    std::map<std::string, const Truth*> byName, byRest;
    std::vector<uint64_t> deletedStarts; // the first sector of every deleted file
    for (const Truth& f : v.files)
        if (f.deleted) {
            const std::string name = fs::path(f.name).filename().string();
            byName[name] = &f;
            byRest[fs::path(f.name).parent_path().string() + "/" + name.substr(1)] = &f;
            if (!f.sectors.empty())
                deletedStarts.push_back(f.sectors.front());
        }
    std::sort(deletedStarts.begin(), deletedStarts.end());
    for (const std::string& line : lines) {
        const fs::path path = fs::path(kvtest::JsonField(line, "path")).relative_path();
        const std::string name = path.filename().string();
        const Truth* found = nullptr;
        // An empty name stays empty rather than being cut.
        const std::string rest = path.parent_path().string() + "/" + (name.empty() ? name : name.substr(1));
        if (const auto it = byName.find(name); it != byName.end())
            found = it->second;
        else if (const auto it2 = byRest.find(rest); it2 != byRest.end())
            found = it2->second;
        if (!found)
            continue;
        const Truth& f = *found;
        ++t.listed;
        const std::string status = kvtest::JsonField(line, "status");
        std::vector<uint8_t> got;
        if (status == "recovered") {
            std::ifstream in(out / kvtest::JsonField(line, "out"), std::ios::binary);
            got.assign(std::istreambuf_iterator<char>(in), {});
        }
        const bool exact = status == "recovered" && got == Content(f.id, f.size);
        const std::string what = f.name + " (" + status + ", " +
                                 (f.intact ? "intact" : "overwritten") + ", " +
                                 (f.contiguous ? "contiguous" : "fragmented") + "): " +
                                 kvtest::JsonField(line, "reason");
        if (status == "recovered")
            ++(exact ? t.recovered : t.wrong);
        else if (status == "failed")
            ++t.failed;
        else
            ++t.notWhole;
        if (status == "recovered" && !exact) {
            t.wrongIntact += f.intact;
            t.faults.push_back("recovered with other bytes: " + what);
        }
        if (!f.intact)
            continue;
        ++t.intact;
        if (status == "failed") {
            ++t.intactFailed;
            t.faults.push_back("intact, failed: " + what);
        }
        if (!f.contiguous)
            continue;
        ++t.intactContiguous;
        if (!exact) {
            ++t.intactContiguousLost;
            if (status != "failed")
                t.faults.push_back("intact and contiguous, not recovered: " + what);
            if (status != "recovered" && status != "failed") {
                ++t.falseAlarms;
                std::string reason = kvtest::JsonField(line, "reason");
                // Digits are stripped so that reasons differing only in numbers are counted
                // together.
                std::erase_if(reason, [](char c) { return c >= '0' && c <= '9'; });
                ++t.falseAlarmReasons[reason];
                // upper_bound skips the file's own start, so this counts whether another deleted
                // file begins inside its sectors: sectors 100 to 199 and starts {100, 150} count
                // once.
                const auto s = std::upper_bound(deletedStarts.begin(), deletedStarts.end(), f.sectors.front());
                t.falseAlarmsOverAStart += s != deletedStarts.end() && *s <= f.sectors.back();
            }
        }
    }
    return {};
}

void StickTally::Add(const StickTally& o)
{
    listed += o.listed;
    recovered += o.recovered;
    wrong += o.wrong;
    wrongShown += o.wrongShown;
    notWhole += o.notWhole;
    failed += o.failed;
    intactContiguous += o.intactContiguous;
    undecided += o.undecided;
    undecidedFlagged += o.undecidedFlagged;
    decidedLost += o.decidedLost;
    faults.insert(faults.end(), o.faults.begin(), o.faults.end());
    notes.insert(notes.end(), o.notes.begin(), o.notes.end());
}

Made JudgeStick(const fs::path& image, const fatstick::Stick& stick, const fs::path& out, StickTally& t)
{
    t = StickTally{};
    std::vector<std::pair<const fatstick::File*, std::string>> files;
    if (Made m = RecoverStick(image, stick, out, files); !m.ok())
        return m;
    const std::vector<uint8_t> img = kvtest::ReadAll(image);
    const uint64_t clusterBytes = uint64_t(stick.spc) * 512;
    // Byte offset of a cluster in the image, from the stick's data start and cluster size.
    auto clusterAt = [&](uint32_t c) { return (stick.dataStart + uint64_t(c - 2) * stick.spc) * 512; };
    // The clusters in use: the living files' and the folders'.
    std::set<uint32_t> used(stick.dirClusters.begin(), stick.dirClusters.end());
    for (const fatstick::File& f : stick.files)
        if (!f.deleted)
            used.insert(f.chain.begin(), f.chain.end());
    // Whose first cluster each is, of the deleted files.
    std::multimap<uint32_t, const fatstick::File*> starts;
    for (const fatstick::File& f : stick.files)
        if (f.deleted)
            starts.emplace(f.cluster, &f);
    // The entries' times are two seconds apart; 0 is unknown.
    auto later = [](const fatstick::File& a, const fatstick::File& b) {
        // Times compare in two-second steps, with 0 as unknown: 12 is later than 10, but 11 is not
        // later than 10.
        return a.time != 0 && b.time != 0 && a.time / 2 > b.time / 2;
    };
    // What the volume shows of who took a cluster: the first clusters of
    // the deleted files, the chains of the living ones.
    std::vector<const fatstick::File*> deleted;
    std::multimap<uint32_t, const fatstick::File*> holders;
    for (const fatstick::File& f : stick.files) {
        if (f.deleted)
            deleted.push_back(&f);
        else
            for (uint32_t c : f.chain)
                holders.emplace(c, &f);
    }
    auto runOf = [&](const fatstick::File& f) { return uint32_t((f.size + clusterBytes - 1) / clusterBytes); };
    // A file written after o, and known not after f, named o's first cluster.
    auto goneBefore = [&](const fatstick::File& o, const fatstick::File& f) {
        auto shows = [&](const fatstick::File& n) {
            return &n != &o && later(n, o) && f.time != 0 && n.time / 2 <= f.time / 2;
        };
        for (auto [a, b] = starts.equal_range(o.cluster); a != b; ++a)
            if (shows(*a->second))
                return true;
        for (auto [a, b] = holders.equal_range(o.cluster); a != b; ++a)
            if (shows(*a->second))
                return true;
        return false;
    };
    for (const auto& [file, line] : files) {
        const fatstick::File& f = *file;
        ++t.listed;
        const std::string status = kvtest::JsonField(line, "status");
        const std::vector<uint8_t> own = fatstick::Content(f);
        bool exact = false;
        if (status == "recovered")
            exact = kvtest::ReadAll(out / kvtest::JsonField(line, "out")) == own;
        if (status == "recovered")
            ++(exact ? t.recovered : t.wrong);
        else if (status == "failed")
            ++t.failed;
        else
            ++t.notWhole;
        // Its run as the entry gives it.
        const uint32_t first = f.cluster, end = first + uint32_t((f.size + clusterBytes - 1) / clusterBytes);
        const std::string what = f.path + " at " + std::to_string(first) + "-" + std::to_string(end - 1) + " (" +
                                 status + "): " + kvtest::JsonField(line, "reason");
        if (status == "recovered" && !exact) {
            // The wrong bytes count as shown when a used cluster lies in the file's run, or a
            // deleted file written later starts in it.
            bool shown = used.lower_bound(first) != used.end() && *used.lower_bound(first) < end;
            for (auto s = starts.lower_bound(first); !shown && s != starts.end() && s->first < end; ++s)
                shown = s->second != &f && later(*s->second, f);
            t.wrongShown += shown;
            (shown ? t.faults : t.notes).push_back("recovered with other bytes" + std::string(shown ? "" : ", not shown") +
                                                   ": " + what);
        }
        bool intact = true, contiguous = true;
        for (size_t k = 0; k < f.chain.size(); ++k) {
            contiguous = contiguous && f.chain[k] == first + k;
            const uint64_t at = uint64_t(k) * clusterBytes, n = std::min<uint64_t>(clusterBytes, f.size - at);
            // A file is intact only when each cluster of its chain lies in the image and holds its
            // own bytes, and contiguous only when the chain runs on from its first cluster.
            intact = intact && clusterAt(f.chain[k]) + n <= img.size() &&
                     std::equal(own.begin() + ptrdiff_t(at), own.begin() + ptrdiff_t(at + n),
                                img.begin() + ptrdiff_t(clusterAt(f.chain[k])));
        }
        if (!intact || !contiguous)
            continue;
        ++t.intactContiguous;
        bool undecided = false;
        for (auto s = starts.lower_bound(first); !undecided && s != starts.end() && s->first < end; ++s)
            undecided = s->second != &f && !later(*s->second, f) && (s->first != first || !later(f, *s->second));
        // It starts inside the run of a deleted file written before it, and
        // nothing shows that file gone when it was written.
        for (const fatstick::File* o : deleted)
            undecided = undecided || (o != &f && o->cluster < first && first < o->cluster + runOf(*o) &&
                                      !later(*o, f) && !(o->time != 0 && f.time != 0 && o->time / 2 == f.time / 2) &&
                                      !goneBefore(*o, f));
        // An undecided file is noted only when it was not recovered; a decided one that was not
        // recovered exactly is a fault.
        if (undecided) {
            ++t.undecided;
            if (status != "recovered") {
                ++t.undecidedFlagged;
                t.notes.push_back("intact, undecided: " + what);
            }
        } else if (!exact) {
            ++t.decidedLost;
            t.faults.push_back("intact and decided, not recovered: " + what);
        }
    }
    return {};
}

} // namespace churn
