#include "support/TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kvtest {

static fs::path TempRoot()
{
    if (const char* t = std::getenv("KV_TEST_TMP"); t && *t) {
        fs::create_directories(t);
        return t;
    }
    return fs::temp_directory_path();
}

TempDir::TempDir(const std::string& tag)
{
    std::string templ = (TempRoot() / ("kv-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    m_path = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

ScopedEnv::~ScopedEnv()
{
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value)
{
    const char* old = std::getenv(name.c_str());
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

bool HaveTool(const std::string& name)
{
    return Run("command -v " + Quote(name) + " >/dev/null").exitCode == 0;
}

bool IsRoot() { return geteuid() == 0; }

std::string BinPath(const std::string& name)
{
    const char* bin = std::getenv("KV_BIN_DIR");
    const fs::path dir = bin && *bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path();
    return (dir / name).string();
}

std::string JsonField(const std::string& line, const std::string& key)
{
    const std::string tag = "\"" + key + "\":";
    size_t p = line.find(tag);
    if (p == std::string::npos)
        return {};
    p += tag.size();
    if (p >= line.size() || line[p] != '"') {
        const size_t end = line.find_first_of(",}", p);
        return line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
    std::string out;
    for (++p; p < line.size() && line[p] != '"'; ++p) {
        if (line[p] == '\\' && p + 1 < line.size()) {
            const char c = line[++p];
            if (c == 'u' && p + 4 < line.size()) {
                // A character of the basic plane, as UTF-8.
                const unsigned cp = unsigned(std::stoul(line.substr(p + 1, 4), nullptr, 16));
                if (cp < 0x80) {
                    out += char(cp);
                } else if (cp < 0x800) {
                    out += char(0xC0 | (cp >> 6));
                    out += char(0x80 | (cp & 0x3F));
                } else {
                    out += char(0xE0 | (cp >> 12));
                    out += char(0x80 | ((cp >> 6) & 0x3F));
                    out += char(0x80 | (cp & 0x3F));
                }
                p += 4;
            } else {
                out += c;
            }
        } else {
            out += line[p];
        }
    }
    return out;
}

std::vector<std::string> JsonLines(const std::string& output)
{
    std::vector<std::string> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{')
            out.push_back(line);
    return out;
}

bool ProcessHasOpen(const fs::path& file)
{
    std::error_code ec;
    const fs::path want = fs::canonical(file, ec);
    if (ec)
        return false;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (fs::read_symlink(fd.path(), linkError) == want && !linkError)
            return true;
    }
    return false;
}

std::vector<uint8_t> ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void WriteAll(const fs::path& file, const void* data, size_t size)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void WriteAt(const fs::path& file, uint64_t offset, const void* data, size_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::pwrite(fd, data, size, off_t(offset)) == ssize_t(size);
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + file.string() + " at " + std::to_string(offset));
}

std::vector<uint8_t> ReadAt(const fs::path& file, uint64_t offset, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    return out;
}

std::vector<std::pair<std::string, uint64_t>> FilesBelow(const fs::path& folder)
{
    std::vector<std::pair<std::string, uint64_t>> out;
    if (!fs::exists(folder))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out.emplace_back(fs::relative(e.path(), folder).string(), e.file_size());
    std::sort(out.begin(), out.end());
    return out;
}

void MakeSparseFile(const fs::path& file, uint64_t bytes)
{
    { std::ofstream out(file, std::ios::binary | std::ios::trunc); }
    fs::resize_file(file, bytes);
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> v(size);
    std::mt19937 rng(seed);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

std::string NameOfLength(const std::string& tag, size_t length, const std::string& ext)
{
    std::string name = tag;
    for (char c = 'a'; name.size() + ext.size() < length; c = c == 'z' ? 'a' : char(c + 1))
        name += c;
    return name + ext;
}

std::vector<uint8_t> CarvableJpeg(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out = PatternBytes(size, seed);
    for (uint8_t& b : out)
        if (b == 0xFF)
            b = 0;
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                            0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
    std::copy(std::begin(head), std::end(head), out.begin());
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
    return out;
}

static std::string Replace(std::string s, const std::string& key, const std::string& value)
{
    for (size_t pos; (pos = s.find(key)) != std::string::npos;)
        s.replace(pos, key.size(), value);
    return s;
}

Mount::Mount(const fs::path& image, const std::string& commandTemplate)
{
    std::string templ = (TempRoot() / "kv-mnt-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = templ;
    std::string cmd = Replace(Replace(commandTemplate, "{img}", Quote(image.string())), "{dir}",
                              Quote(m_dir.string()));
    CmdResult r = Run(cmd);
    if (r.exitCode != 0) {
        m_error = cmd + ": " + r.output;
        return;
    }
    m_ok = m_mounted = true;
}

void Mount::Unmount()
{
    if (!m_mounted)
        return;
    Run("sync");
    if (Run("umount " + Quote(m_dir.string())).exitCode != 0 &&
        Run("fusermount3 -u " + Quote(m_dir.string())).exitCode != 0 &&
        Run("fusermount -u " + Quote(m_dir.string())).exitCode != 0)
        Run("umount -l " + Quote(m_dir.string()));
    m_mounted = false;
}

Mount::~Mount()
{
    Unmount();
    std::error_code ec;
    if (!m_dir.empty())
        fs::remove(m_dir, ec);
}

OvercommittedVolume::OvercommittedVolume(uint64_t storeBytes, uint64_t volumeBytes)
{
    m_store = std::make_unique<Mount>(fs::path(), "mount -t tmpfs -o size=" + std::to_string(storeBytes) + " tmpfs {dir}");
    if (!m_store->ok()) {
        m_error = m_store->error();
        return;
    }
    const fs::path disk = m_store->dir() / "disk.img";
    MakeSparseFile(disk, volumeBytes);
    const CmdResult made =
        Run("mkfs.ext4 -q -E lazy_itable_init=1,lazy_journal_init=1,nodiscard " + Quote(disk.string()) + " 2>&1");
    if (made.exitCode != 0) {
        m_error = made.output;
        return;
    }
    m_volume = std::make_unique<Mount>(disk, "mount -o loop {img} {dir}");
    if (!m_volume->ok())
        m_error = m_volume->error();
}

LoopDevice::LoopDevice(const fs::path& image, bool partitions, bool readOnly, uint64_t offsetBytes, uint64_t sizeBytes,
                       uint32_t sectorBytes)
{
    const std::string range =
        sizeBytes ? "-o " + std::to_string(offsetBytes) + " --sizelimit " + std::to_string(sizeBytes) + " " : "";
    const std::string sector = sectorBytes ? "--sector-size " + std::to_string(sectorBytes) + " " : "";
    CmdResult r = Run(std::string("losetup -f --show ") + (readOnly ? "-r " : "") + (partitions ? "-P " : "") + range +
                      sector + Quote(image.string()));
    if (r.exitCode != 0) {
        m_error = r.output;
        return;
    }
    m_dev = r.output.substr(0, r.output.find('\n'));
}

void LoopDevice::Detach()
{
    if (m_dev.empty())
        return;
    Run("losetup -d " + Quote(m_dev));
    m_dev.clear();
}

bool LoopDevice::SwapImage(const fs::path& image)
{
    const int dev = ::open(m_dev.c_str(), O_RDONLY | O_CLOEXEC);
    const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool swapped = dev >= 0 && file >= 0 && ::ioctl(dev, LOOP_CHANGE_FD, file) == 0;
    for (const int fd : {dev, file})
        if (fd >= 0)
            ::close(fd);
    return swapped;
}

LoopDevice::~LoopDevice() { Detach(); }

} // namespace kvtest
