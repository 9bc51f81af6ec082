/*
 * Implements the test helpers: scoped scratch folders and environment, file reads and writes at
 * offsets, generated contents, parsing of one-line JSON output, shell mounts and kernel loop
 * devices. TempDir, Mount and OvercommittedVolume all take their folders from TempRoot, so
 * KV_TEST_TMP moves every one of them. Mount fills quoted paths into a command template and runs
 * it through Run; OvercommittedVolume stacks two Mounts, a tmpfs store and a loop-mounted ext4
 * image lying on it. LoopDevice attaches through the loop ioctls and records what identifies its
 * attach (diskseq, else backing path). Later it compares that record against sysfs to tell its own
 * attach from a newer one under the same number.
 */
#include "support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kvtest {

static fs::path TempRoot()
{
    // An empty KV_TEST_TMP counts as unset; the folder is created so that mkdtemp has a parent.
    if (const char* t = std::getenv("KV_TEST_TMP"); t && *t) {
        fs::create_directories(t);
        return t;
    }
    return fs::temp_directory_path();
}

TempDir::TempDir(const std::string& tag)
{
    std::string templ = (TempRoot() / ("kv-" + tag + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why templ is a mutable string and
    // m_path is taken only after the call.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    m_path = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
}

ScopedEnv::~ScopedEnv()
{
    // Restored newest first: when one name is Set twice, the first save holds its value from
    // before the scope and is applied last, so it wins.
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
    // nullopt records that the variable did not exist, so the destructor removes it instead of
    // setting it empty.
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
    // Without KV_BIN_DIR, the folder of the running executable, found through the /proc/self/exe
    // link.
    const fs::path dir = bin && *bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path();
    return (dir / name).string();
}

std::string JsonField(const std::string& line, const std::string& key)
{
    // The first occurrence of "key": anywhere in the line is taken, nested or not, and no space
    // may stand before the colon.
    const std::string tag = "\"" + key + "\":";
    size_t p = line.find(tag);
    if (p == std::string::npos)
        return {};
    p += tag.size();
    // A value not starting with a quote is a bare token up to the next comma or brace: in
    // {"n":12,"ok":true}, n gives 12. A space after the colon makes even a string come back raw,
    // quotes included.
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
                // Skips the four digits; the loop's ++p then steps past the last one.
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
    // Compared as canonical paths because /proc/self/fd links resolve to absolute, symlink-free
    // paths; a file that does not exist gives false.
    const fs::path want = fs::canonical(file, ec);
    if (ec)
        return false;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        // A descriptor that closes during the walk fails to read and is skipped rather than ending
        // the search.
        if (fs::read_symlink(fd.path(), linkError) == want && !linkError)
            return true;
    }
    return false;
}

std::vector<uint8_t> ReadAll(const fs::path& file)
{
    // Opened at the end so tellg gives the size; the vector is then cut to what read actually got,
    // in case the file shrank meanwhile.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

ImageMatch MatchImage(const std::vector<uint8_t>& source, const std::vector<uint8_t>& image,
                      const std::function<void(uint64_t sector, const uint8_t* bytes)>& differs)
{
    ImageMatch m;
    // Only whole image sectors are compared. readTo is one past the last equal sector, not the end
    // of an equal prefix: with sectors 0, 1 and 3 equal and 2 different, readTo is 4 and differing
    // is 1.
    for (uint64_t s = 0; s < image.size() / 512; ++s) {
        const size_t at = size_t(s * 512);
        // Image sectors past the end of the source always count as differing.
        if (at + 512 <= source.size() && std::equal(image.begin() + long(at), image.begin() + long(at + 512),
                                                    source.begin() + long(at))) {
            m.readTo = s + 1;
            continue;
        }
        differs(s, image.data() + at);
        ++m.differing;
    }
    return m;
}

void WriteAll(const fs::path& file, const void* data, size_t size)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The stream state is checked after the write, so a failed open also throws here.
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void WriteAt(const fs::path& file, uint64_t offset, const void* data, size_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    // A single pwrite without O_CREAT or O_TRUNC: the file must exist, its other bytes stay, and a
    // short write counts as failure.
    const bool ok = fd >= 0 && ::pwrite(fd, data, size, off_t(offset)) == ssize_t(size);
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + file.string() + " at " + std::to_string(offset));
}

std::vector<uint8_t> ReadAt(const fs::path& file, uint64_t offset, size_t size)
{
    // Pre-zeroed so bytes past the file's end stay 0; a read cut short by end of file is not
    // checked and does not throw.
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
    // Non-regular entries are skipped; sorting the pairs orders them by relative path, so results
    // compare across runs.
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
    // The standard fixes mt19937's output sequence, so a seed gives the same bytes on every
    // platform; each output is cut to its low byte.
    std::mt19937 rng(seed);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

std::string NameOfLength(const std::string& tag, size_t length, const std::string& ext)
{
    std::string name = tag;
    // Letters a to z cycle until tag plus ext reach length; tag "f", length 5, ext ".x" gives
    // "fab.x". A tag and ext already at or past length come back unchanged.
    for (char c = 'a'; name.size() + ext.size() < length; c = c == 'z' ? 'a' : char(c + 1))
        name += c;
    return name + ext;
}

std::vector<uint8_t> CarvableJpeg(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out = PatternBytes(size, seed);
    // Clearing every FF in the filler means no byte pair inside the data can read as a marker, so
    // the first FF D9 is the one at the end.
    for (uint8_t& b : out)
        if (b == 0xFF)
            b = 0;
    // size must cover the 30 header bytes and the 2 end bytes, or the copy and the end writes go
    // out of range.
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                            0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
    std::copy(std::begin(head), std::end(head), out.begin());
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
    return out;
}

static std::string Replace(std::string s, const std::string& key, const std::string& value)
{
    // Every occurrence is replaced, each search starting again from the beginning.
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
    // Paths are quoted before substitution, so spaces in them stay one shell word: "ntfs-3g {img}
    // {dir}" becomes ntfs-3g '/a b.img' '/tmp/kv-mnt-x1'.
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
    // Tried in turn until one succeeds: kernel umount, then the FUSE 3 and FUSE 2 helpers; if all
    // fail, a lazy umount detaches the mount once it is no longer busy. m_mounted drops to false
    // whatever the outcome.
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
    // fs::remove takes only an empty, unmounted folder, so one still mounted or holding files
    // stays.
    if (!m_dir.empty())
        fs::remove(m_dir, ec);
}

OvercommittedVolume::OvercommittedVolume(uint64_t storeBytes, uint64_t volumeBytes)
{
    // The tmpfs needs no image, so an empty path is passed and the template has no {img}; size=
    // caps what the store can hold.
    m_store = std::make_unique<Mount>(fs::path(), "mount -t tmpfs -o size=" + std::to_string(storeBytes) + " tmpfs {dir}");
    if (!m_store->ok()) {
        // Returning here leaves m_volume null, which ok() reports as failure; dir() must not be
        // called then.
        m_error = m_store->error();
        return;
    }
    const fs::path disk = m_store->dir() / "disk.img";
    // Sparse, so an image of volumeBytes takes tmpfs space only as blocks are written.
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
    : m_partitions(partitions), m_readOnly(readOnly), m_offset(offsetBytes), m_size(sizeBytes),
      m_sectorBytes(sectorBytes)
{
    // A failed attach leaves m_dev empty, which ok() reports, with the reason in m_error.
    Attach(image, {});
}

bool LoopDevice::Attach(const fs::path& image, const std::string& node)
{
    // The image is opened with the device's access, so a read-write device needs a writable image.
    const int mode = (m_readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    const int file = ::open(image.c_str(), mode);
    if (file < 0) {
        m_error = image.string() + ": " + std::strerror(errno);
        return false;
    }
    loop_config config{};
    config.fd = uint32_t(file);
    config.block_size = m_sectorBytes;
    config.info.lo_offset = m_offset;
    config.info.lo_sizelimit = m_size;
    // Cleared by the kernel at the last close of the node: the object's
    // own, or a reader's that outlives it, or the test's death.
    config.info.lo_flags =
        LO_FLAGS_AUTOCLEAR | (m_readOnly ? LO_FLAGS_READ_ONLY : 0) | (m_partitions ? LO_FLAGS_PARTSCAN : 0);
    // Copying at most LO_NAME_SIZE - 1 bytes keeps the value-initialised final zero, so a long
    // path is cut but still terminated.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    // LOOP_CONFIGURE sets file, status and block size in one call; only EINVAL or ENOTTY lead to
    // the step-by-step ioctls.
    const auto configure = [&](int fd) {
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0)
            return true;
        if (errno != EINVAL && errno != ENOTTY)
            return false;
        // Kernels before 5.8: the same in steps.
        if (::ioctl(fd, LOOP_SET_FD, file) != 0)
            return false;
        if (::ioctl(fd, LOOP_SET_STATUS64, &config.info) == 0 &&
            (!m_sectorBytes || ::ioctl(fd, LOOP_SET_BLOCK_SIZE, static_cast<unsigned long>(m_sectorBytes)) == 0))
            return true;
        // A failed status or block size leaves the file bound, so it is cleared again, with errno
        // kept for the caller's message.
        const int failed = errno;
        ::ioctl(fd, LOOP_CLR_FD);
        errno = failed;
        return false;
    };
    // Finding a free number and attaching are two steps: another process
    // may take the number between them, and the attach is then refused.
    std::string dev;
    int fd = -1, error = 0;
    // Up to 100 tries, retrying only when a number fetched from loop-control turned out busy; an
    // explicit node gets one try.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        dev = node;
        if (dev.empty()) {
            const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            const int number = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
            // errno comes from the failed open or ioctl, taken before close can change it.
            error = errno;
            if (control >= 0)
                ::close(control);
            if (number < 0) {
                dev = "/dev/loop-control";
                break;
            }
            dev = "/dev/loop" + std::to_string(number);
        }
        fd = ::open(dev.c_str(), mode);
        if (fd < 0) {
            error = errno;
            break;
        }
        if (configure(fd))
            break;
        error = errno;
        ::close(fd);
        fd = -1;
        if (error != EBUSY || !node.empty())
            break;
    }
    ::close(file);
    // The image's own descriptor was closed just above in every case; a configured device keeps
    // its own reference to the file.
    if (fd < 0) {
        m_error = dev + ": " + std::strerror(error);
        return false;
    }
    m_fd = fd;
    m_dev = dev;
    Identify();
    return true;
}

void LoopDevice::Identify()
{
    // Read while the node is held open: the attach is still this object's.
    uint64_t medium = 0;
    // BLKGETDISKSEQ fails on kernels without disk sequence numbers; m_medium then stays 0 and
    // IsAttached compares backing paths.
    m_medium = ::ioctl(m_fd, BLKGETDISKSEQ, &medium) == 0 ? medium : 0;
    // The sysfs name is the node's file name: /dev/loop7 reads /sys/block/loop7/loop/backing_file.
    std::ifstream backing("/sys/block/" + fs::path(m_dev).filename().string() + "/loop/backing_file");
    std::getline(backing, m_backing);
}

bool LoopDevice::IsAttached() const
{
    if (m_dev.empty())
        return false;
    const fs::path sys = "/sys/block/" + fs::path(m_dev).filename().string();
    std::error_code ec;
    // No loop folder means no backing file is attached under the number now.
    if (!fs::exists(sys / "loop", ec))
        return false;
    if (m_medium) {
        uint64_t medium = 0;
        // A diskseq other than the one read at attach means a later attach holds the number, even
        // with the same file.
        std::ifstream(sys / "diskseq") >> medium;
        return medium == m_medium;
    }
    std::ifstream backing(sys / "loop" / "backing_file");
    std::string path;
    // Only the path is compared here, so any attach of the same file under this number counts as
    // this one.
    return std::getline(backing, path) && path == m_backing;
}

bool LoopDevice::Detach()
{
    if (m_fd < 0)
        return true;
    // Only the object's own handle: no detach by number, which another
    // process may have taken by the time the request arrives. The kernel
    // detaches at the last close; a reader that still holds the node
    // delays that.
    ::ioctl(m_fd, LOOP_CLR_FD);
    ::close(m_fd);
    m_fd = -1;
    // Polled every 10 ms for up to 60 s, since a reader holding the node keeps the attach alive
    // after LOOP_CLR_FD.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (IsAttached() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool gone = !IsAttached();
    // m_dev is cleared even when the wait ran out, so ok() turns false and no later call uses the
    // number again.
    m_dev.clear();
    return gone;
}

bool LoopDevice::AttachAgain(const fs::path& image)
{
    const std::string node = m_dev;
    // The number is saved before Detach clears m_dev; Attach with a node makes one try, so EBUSY
    // there returns false.
    return !node.empty() && Detach() && Attach(image, node);
}

bool LoopDevice::SwapImage(const fs::path& image)
{
    const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // Any failure (no device, unopenable file, refused ioctl) returns false without setting
    // m_error.
    const bool swapped = m_fd >= 0 && file >= 0 && ::ioctl(m_fd, LOOP_CHANGE_FD, file) == 0;
    if (file >= 0)
        ::close(file);
    // Identify runs again so IsAttached compares against the new medium number, not the one from
    // before the swap.
    if (swapped)
        Identify();
    return swapped;
}

// Detach's result is dropped: a device still held by a reader is left to the kernel's autoclear.
LoopDevice::~LoopDevice() { Detach(); }

} // namespace kvtest
