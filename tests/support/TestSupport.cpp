#include "support/TestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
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

std::string Quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

CmdResult Run(const std::string& commandLine)
{
    CmdResult r;
    std::string cmd = "(" + commandLine + ") 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.output.append(buf.data(), n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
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
                out += static_cast<char>(std::stoi(line.substr(p + 1, 4), nullptr, 16));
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

std::vector<uint8_t> ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& file, const void* data, size_t size)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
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

LoopDevice::LoopDevice(const fs::path& image, bool partitions, bool readOnly)
{
    CmdResult r = Run(std::string("losetup -f --show ") + (readOnly ? "-r " : "") + (partitions ? "-P " : "") +
                      Quote(image.string()));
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

LoopDevice::~LoopDevice() { Detach(); }

static std::string OffsetArg(uint64_t offsetSectors)
{
    return offsetSectors ? " -o " + std::to_string(offsetSectors) : std::string();
}

std::vector<FlsEntry> FlsListing(const fs::path& image, uint64_t offsetSectors)
{
    const CmdResult r =
        Run("TZ=UTC fls -r -p" + OffsetArg(offsetSectors) + " " + Quote(image.string()) + " 2>/dev/null");
    std::vector<FlsEntry> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // "r/r * 70-128-2:<TAB>docs/gone.bin", "d/d 5(realloc):<TAB>..."
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab < 4)
            continue;
        const std::string head = line.substr(0, tab);
        FlsEntry e;
        e.path = line.substr(tab + 1);
        e.dir = head[2] == 'd';
        e.deleted = head.find('*') != std::string::npos;
        const size_t colon = head.rfind(':');
        const size_t space = head.rfind(' ', colon);
        e.address = head.substr(space + 1, colon - space - 1);
        if (const size_t paren = e.address.find('('); paren != std::string::npos)
            e.address.resize(paren);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<uint8_t> IcatBytes(const fs::path& image, const std::string& address, uint64_t offsetSectors)
{
    const CmdResult r = Run("icat" + OffsetArg(offsetSectors) + " " + Quote(image.string()) + " " + Quote(address) +
                            " 2>/dev/null");
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

} // namespace kvtest
