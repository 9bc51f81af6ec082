// The tree of many small files the copy-out benchmarks recover: files of
// 1-8 KiB of seeded random bytes in d00..d19/e00..e19/file000.dat.., and
// the check that a copy holds exactly that tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "XorShift.h"

namespace smalltree {

namespace fs = std::filesystem;

constexpr uint32_t kFanOut = 20; // folders on each of the two upper levels

// Writes the tree below src; its files' paths relative to src.
inline std::vector<std::string> WriteTree(const fs::path& src, uint32_t files)
{
    std::vector<std::string> paths;
    const uint32_t perFolder = std::max<uint32_t>(1, (files + kFanOut * kFanOut - 1) / (kFanOut * kFanOut));
    XorShift64 rng{88172645463325252ull};
    std::vector<uint8_t> data(8192);
    for (uint32_t i = 0; i < files; ++i) {
        const uint32_t folder = i / perFolder;
        char rel[64];
        std::snprintf(rel, sizeof rel, "d%02u/e%02u/file%03u.dat", folder / kFanOut, folder % kFanOut, i % perFolder);
        const fs::path p = src / rel;
        if (i % perFolder == 0)
            fs::create_directories(p.parent_path());
        const size_t size = 1024 + rng.Next() % (8192 - 1024 + 1);
        for (size_t k = 0; k < size; k += 8) {
            const uint64_t x = rng.Next();
            std::memcpy(&data[k], &x, std::min<size_t>(8, size - k));
        }
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
        paths.push_back(rel);
    }
    return paths;
}

inline std::vector<char> ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The folder below `out` where a copy put the tree's top folders.
inline fs::path TreeRoot(const fs::path& out)
{
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && it->path().filename() == "d00")
            return it->path().parent_path();
    return out;
}

// Every file of the tree under `copy` with the same bytes, and no other file
// in the tree's folders (a file system's own files beside them do not count).
inline bool SameTree(const fs::path& src, const fs::path& copy, const std::vector<std::string>& paths, const char* who)
{
    size_t count = 0;
    for (const auto& top : fs::directory_iterator(copy)) {
        const std::string name = top.path().filename().string();
        if (!top.is_directory() || name.size() != 3 || name[0] != 'd')
            continue;
        for (auto it = fs::recursive_directory_iterator(top.path()); it != fs::recursive_directory_iterator(); ++it)
            count += it->is_regular_file() ? 1 : 0;
    }
    bool same = count == paths.size();
    for (const std::string& rel : paths)
        if (!same || ReadFile(src / rel) != ReadFile(copy / rel)) {
            std::fprintf(stderr, "%s: %s differs (%zu files copied of %zu)\n", who, rel.c_str(), count, paths.size());
            return false;
        }
    return same;
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace smalltree
