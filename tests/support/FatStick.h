// A FAT32 stick filled the way users fill one: mkfs.fat, then a few hundred
// files of 1 KiB to 1 MiB copied by mcopy into a handful of folders in one
// go, then some deleted by mdel (which keeps the high word of the first
// cluster, as Linux does). Where each file lies comes from mshowfat, the
// tools' own account. The other common deleter clears the high word: that is
// played by patching the deleted entries. Header only, over std, the tools
// and support/Shell.h, so the tests and the benchmarks make the same volumes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/time.h>
#include <vector>

#include "support/Shell.h"

namespace fatstick {

namespace fs = std::filesystem;

struct File {
    std::string path;      // "dir3/file 17.bin", below the root
    uint64_t size = 0;
    uint64_t seed = 0;     // of its bytes (Bytes)
    uint32_t cluster = 0;  // first cluster, as mshowfat gives it
    uint32_t clusters = 0; // the run is contiguous: the volume was empty
    std::vector<uint32_t> chain; // every cluster, in file order
    time_t time = 0;       // of its entry when the options give it (a copy's, one for all), else 0
    bool deleted = false;
    bool picture = false;  // a JPEG's first segments lead its bytes, as a camera's pictures do
};

struct Options {
    uint32_t seed = 1;
    bool sameSecond = false; // every entry bears one time, as a bulk copy inside one second leaves them
    bool clock = false;      // the times mcopy takes from the clock (not the same from run to run)
    uint32_t batch = 0;      // files copied a few at a time into the folders in turn (0: folder after folder)
    bool shuffled = false;   // each folder's entries in another order than their files on disk
    uint32_t files = 300;
    uint32_t folders = 8;
    uint32_t deleted = 45;
    uint64_t mib = 256;
    std::string mkfs = "-F 32 -s 1";
    // A stick used again: after the deletes this many more files are copied
    // into the folders (mcopy takes the deleted entries' slots and the free
    // clusters), then reusePercent of the living files deleted.
    uint32_t reuse = 0;
    uint32_t reusePercent = 30;
    bool reuseApart = false; // the later set goes into folders of its own (the earlier entries stay)
    uint64_t maxSize = 1 << 20; // files are 1 KiB to this
    bool pictures = false; // the files are pictures ("file N.jpg", see File::picture)
};

struct Stick {
    std::vector<File> files;
    std::vector<uint32_t> dirClusters; // every cluster of the folders' directories
    std::vector<size_t> folderEnds;    // where each folder's clusters end in dirClusters
    uint64_t dataStart = 0;            // sector of cluster 2
    uint32_t spc = 0;
};

// Seeded bytes, the same on every run (splitmix64, eight bytes a step). The
// seed is mixed first: started at seed * step, two files' bytes would be one
// stream shifted by the difference of their seeds, and a cluster inside one
// file could hold another's very bytes.
inline std::vector<uint8_t> Bytes(uint64_t size, uint64_t seed)
{
    std::vector<uint8_t> out(size);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    s = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
    s = (s ^ (s >> 27)) * 0x94D049BB133111EBull;
    s ^= s >> 31;
    for (uint64_t i = 0; i < size; i += 8) {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<uint64_t>(8, size - i));
    }
    return out;
}

// What a file of the stick holds.
inline std::vector<uint8_t> Content(const File& f)
{
    std::vector<uint8_t> out = Bytes(f.size, f.seed);
    if (f.picture) {
        const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
        std::copy(head, head + std::min(sizeof head, out.size()), out.begin());
    }
    return out;
}

using kvtest::Quote;

// Runs a command line; "" or what went wrong.
inline std::string Run(const std::string& command, std::string* output = nullptr)
{
    const kvtest::CmdResult r = kvtest::Run(command);
    if (output)
        *output = r.output;
    return r.exitCode == 0 ? std::string() : "failed: " + command + "\n" + r.output;
}

inline std::string Mtools(const fs::path& image, const std::string& tool, const std::string& args,
                          std::string* output = nullptr)
{
    return Run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + tool + " -i " + Quote(image.string()) + " " + args, output);
}

// mshowfat's "::/dir/name <3-10> <12>" lines: the clusters of each path, in
// chain order.
inline void ReadShowfat(const std::string& text, std::map<std::string, std::vector<uint32_t>>& out)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t open = line.find(" <");
        if (line.rfind("::/", 0) != 0 || open == std::string::npos)
            continue;
        std::vector<uint32_t> clusters;
        for (size_t p = open + 1; p < line.size() && line[p] == '<';) {
            const size_t close = line.find('>', p);
            if (close == std::string::npos)
                break;
            const std::string range = line.substr(p + 1, close - p - 1);
            const size_t dash = range.find('-');
            const uint32_t a = uint32_t(std::stoul(range.substr(0, dash)));
            const uint32_t b = dash == std::string::npos ? a : uint32_t(std::stoul(range.substr(dash + 1)));
            for (uint32_t c = a; c <= b; ++c)
                clusters.push_back(c);
            p = close + 1;
            while (p < line.size() && line[p] == ' ')
                ++p;
        }
        out[line.substr(3, open - 3)] = clusters;
    }
}

// The folders' directory clusters, in the order of dirClusters.
inline std::vector<uint8_t> ReadDirs(const fs::path& image, const Stick& stick)
{
    std::ifstream in(image, std::ios::binary);
    const size_t bytes = size_t(stick.spc) * 512;
    std::vector<uint8_t> out(stick.dirClusters.size() * bytes);
    for (size_t i = 0; i < stick.dirClusters.size(); ++i) {
        in.seekg(std::streamoff((stick.dataStart + uint64_t(stick.dirClusters[i] - 2) * stick.spc) * 512));
        in.read(reinterpret_cast<char*>(out.data() + i * bytes), std::streamsize(bytes));
    }
    return out;
}

inline void WriteDirs(const fs::path& image, const Stick& stick, const std::vector<uint8_t>& dirs)
{
    std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
    const size_t bytes = size_t(stick.spc) * 512;
    for (size_t i = 0; i < stick.dirClusters.size() && (i + 1) * bytes <= dirs.size(); ++i) {
        io.seekp(std::streamoff((stick.dataStart + uint64_t(stick.dirClusters[i] - 2) * stick.spc) * 512));
        io.write(reinterpret_cast<const char*>(dirs.data() + i * bytes), std::streamsize(bytes));
    }
}

// Puts each folder's files in a seeded order of their own, as a folder
// whose entries were written over time is: each file is one long-name piece
// and its short entry, and the pairs change places.
template <class Next>
std::string Shuffle(const fs::path& image, const Stick& stick, Next& next)
{
    std::vector<uint8_t> dirs = ReadDirs(image, stick);
    const size_t clusterBytes = size_t(stick.spc) * 512;
    size_t from = 0;
    for (size_t end : stick.folderEnds) {
        // The folder's slots after "." and "..", up to its end mark.
        const size_t first = from * clusterBytes + 64;
        size_t last = first;
        while (last + 64 <= end * clusterBytes && dirs[last] != 0)
            last += 64;
        for (size_t e = first; e < last; e += 64)
            if (dirs[e + 11] != 0x0F || dirs[e + 32 + 11] == 0x0F)
                return "an entry that is not one long-name piece and a short entry";
        const size_t pairs = (last - first) / 64;
        for (size_t k = pairs; k > 1; --k) {
            const size_t j = size_t(next() % k);
            std::swap_ranges(dirs.begin() + ptrdiff_t(first + (k - 1) * 64), dirs.begin() + ptrdiff_t(first + k * 64),
                             dirs.begin() + ptrdiff_t(first + j * 64));
        }
        from = end;
    }
    WriteDirs(image, stick, dirs);
    return {};
}

// The stick of these options in `image`; work holds the source files for a
// while. "" or what went wrong.
inline std::string Make(const fs::path& image, const fs::path& work, const Options& o, Stick& stick)
{
    stick = Stick{};
    fs::remove(image);
    if (std::string e = Run("truncate -s " + std::to_string(o.mib) + "M " + Quote(image.string()) + " && mkfs.fat " +
                            o.mkfs + " " + Quote(image.string()) + " >/dev/null");
        !e.empty())
        return e;
    uint64_t rng = o.seed * 0x2545F4914F6CDD1Dull + 0x1234567;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    const fs::path src = work / "src";
    fs::remove_all(src);
    std::string dirs;
    const uint32_t allFolders = o.folders * (o.reuse && o.reuseApart ? 2 : 1);
    for (uint32_t d = 0; d < allFolders; ++d) {
        fs::create_directories(src / ("dir" + std::to_string(d)));
        dirs += " ::dir" + std::to_string(d);
    }
    if (std::string e = Mtools(image, "mmd", dirs); !e.empty())
        return e;
    // Folder d takes files d, d + folders, ...: all of them in one mcopy,
    // folder after folder, or a batch of b of one folder's files, then b of
    // the next folder's. The times are those of a copy at 20 MB/s, one for
    // all, or the clock's.
    const time_t start = 1700000000;
    uint64_t copied = 0;
    stick.files.resize(o.files + o.reuse);
    auto copySet = [&](uint32_t from, uint32_t to) -> std::string {
    std::vector<std::vector<uint32_t>> order;
    for (uint32_t d = 0; d < o.folders; ++d) {
        std::vector<uint32_t> mine;
        for (uint32_t i = from + (d + o.folders - from % o.folders) % o.folders; i < to; i += o.folders)
            mine.push_back(i);
        const size_t b = o.batch ? o.batch : mine.size();
        for (size_t k = 0; k < mine.size(); k += b)
            order.emplace_back(mine.begin() + ptrdiff_t(k), mine.begin() + ptrdiff_t(std::min(k + b, mine.size())));
    }
    if (o.batch) {
        // In turn: the k-th batch of every folder before the (k+1)-th of any.
        std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
            return a.front() / (o.folders * o.batch) < b.front() / (o.folders * o.batch);
        });
    }
    for (const std::vector<uint32_t>& batch : order) {
        const uint32_t d = batch.front() % o.folders + (o.reuseApart && from >= o.files ? o.folders : 0);
        std::string names;
        for (uint32_t i : batch) {
            File f;
            f.path = "dir" + std::to_string(d) + "/file " + std::to_string(i) + (o.pictures ? ".jpg" : ".bin");
            f.picture = o.pictures;
            f.size = 1024 + next() % (o.maxSize - 1024 + 1);
            f.seed = uint64_t(o.seed) << 32 | i;
            const fs::path file = src / f.path;
            const std::vector<uint8_t> bytes = Content(f);
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        std::streamsize(bytes.size()));
            const time_t t = start + (o.sameSecond ? 0 : time_t(copied / 20000000));
            if (!o.clock)
                f.time = t;
            copied += f.size;
            const timeval times[2] = {{t, 0}, {t, 0}};
            utimes(file.c_str(), times);
            names += " " + Quote(file.string());
            stick.files[i] = f;
        }
        if (std::string e = Mtools(image, "mcopy", (o.clock ? "" : "-m") + names + " ::dir" + std::to_string(d) + "/");
            !e.empty())
            return e;
        for (uint32_t i : batch)
            fs::remove(src / stick.files[i].path);
    }
    return {};
    };
    if (std::string e = copySet(0, o.files); !e.empty())
        return e;
    fs::remove_all(src);
    std::map<std::string, std::vector<uint32_t>> where;
    for (uint32_t d = 0; d < o.folders; ++d) {
        std::string text;
        if (std::string e = Mtools(image, "mshowfat", Quote("::/dir" + std::to_string(d) + "/*"), &text); !e.empty())
            return e;
        ReadShowfat(text, where);
    }
    // Where files [from, to) lie; the first set must be contiguous, the
    // second may lie in pieces.
    auto locate = [&](uint32_t from, uint32_t to, bool contiguous) -> std::string {
        for (uint32_t i = from; i < to; ++i) {
            File& f = stick.files[i];
            const auto it = where.find(f.path);
            if (it == where.end() || it->second.empty())
                return "mshowfat does not give " + f.path;
            f.cluster = it->second.front();
            f.clusters = uint32_t(it->second.size());
            f.chain = it->second;
            if (contiguous && it->second.back() != f.cluster + f.clusters - 1)
                return f.path + " is not contiguous";
        }
        return {};
    };
    if (std::string e = locate(0, o.files, true); !e.empty())
        return e;
    for (uint32_t d = 0; d < o.folders; ++d) {
        const auto it = where.find("dir" + std::to_string(d) + "/.");
        if (it == where.end())
            return "mshowfat does not give dir" + std::to_string(d);
        stick.dirClusters.insert(stick.dirClusters.end(), it->second.begin(), it->second.end());
        stick.folderEnds.push_back(stick.dirClusters.size());
    }
    if (o.shuffled)
        if (std::string e = Shuffle(image, stick, next); !e.empty())
            return e;
    // Some files deleted, spread over the folders.
    std::set<size_t> gone;
    while (gone.size() < std::min<size_t>(o.deleted, o.files))
        gone.insert(size_t(next() % o.files));
    // mdel, one call per folder.
    auto remove = [&](const std::set<size_t>& which) -> std::string {
        std::map<uint32_t, std::string> byFolder;
        for (size_t i : which) {
            stick.files[i].deleted = true;
            const std::string& p = stick.files[i].path;
            byFolder[uint32_t(std::stoul(p.substr(3)))] += " " + Quote("::/" + p);
        }
        for (const auto& [d, args] : byFolder)
            if (std::string e = Mtools(image, "mdel", args); !e.empty())
                return e;
        return {};
    };
    if (std::string e = remove(gone); !e.empty())
        return e;
    if (o.reuse) {
        fs::create_directories(src);
        for (uint32_t d = 0; d < allFolders; ++d)
            fs::create_directories(src / ("dir" + std::to_string(d)));
        if (std::string e = copySet(o.files, o.files + o.reuse); !e.empty())
            return e;
        fs::remove_all(src);
        where.clear();
        stick.dirClusters.clear();
        stick.folderEnds.clear();
        for (uint32_t d = 0; d < allFolders; ++d) {
            std::string text;
            if (std::string e = Mtools(image, "mshowfat", Quote("::/dir" + std::to_string(d) + "/*"), &text); !e.empty())
                return e;
            ReadShowfat(text, where);
            const auto it = where.find("dir" + std::to_string(d) + "/.");
            if (it == where.end())
                return "mshowfat does not give dir" + std::to_string(d);
            stick.dirClusters.insert(stick.dirClusters.end(), it->second.begin(), it->second.end());
            stick.folderEnds.push_back(stick.dirClusters.size());
        }
        if (std::string e = locate(o.files, o.files + o.reuse, false); !e.empty())
            return e;
        std::set<size_t> again;
        for (size_t i = 0; i < stick.files.size(); ++i)
            if (!stick.files[i].deleted && next() % 100 < o.reusePercent)
                again.insert(i);
        if (std::string e = remove(again); !e.empty())
            return e;
    }
    uint8_t boot[512] = {};
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot), 512);
    const uint32_t reserved = uint32_t(boot[14]) | uint32_t(boot[15]) << 8;
    uint32_t fatSectors = 0;
    std::memcpy(&fatSectors, boot + 36, 4);
    stick.spc = boot[13];
    stick.dataStart = reserved + uint64_t(boot[16]) * fatSectors;
    return {};
}

// Changes every short entry of the folders (live and deleted) with fn.
template <class Fn>
void EditEntries(const fs::path& image, const Stick& stick, Fn fn)
{
    std::vector<uint8_t> dirs = ReadDirs(image, stick);
    for (size_t e = 0; e + 32 <= dirs.size(); e += 32)
        if (dirs[e] != 0 && dirs[e + 11] != 0x0F)
            fn(dirs.data() + e);
    WriteDirs(image, stick, dirs);
}

// Clears the high word of every deleted short entry in the folders.
inline void ClearDeletedHighWords(const fs::path& image, const Stick& stick)
{
    EditEntries(image, stick, [](uint8_t* e) {
        if (e[0] == 0xE5)
            e[20] = e[21] = 0;
    });
}

// Gives every entry of the folders the creation and change time of the
// first: a bulk copy inside one second.
inline void OneTime(const fs::path& image, const Stick& stick)
{
    std::vector<uint8_t> first;
    EditEntries(image, stick, [&](uint8_t* e) {
        if (e[0] == '.')
            return;
        if (first.empty())
            first.assign(e + 13, e + 26);
        std::copy(first.begin(), first.begin() + 7, e + 13);   // creation time and date, access date
        std::copy(first.begin() + 9, first.end(), e + 22);     // change time and date
    });
}

} // namespace fatstick
