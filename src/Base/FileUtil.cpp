/*
 * Reads and writes files through POSIX descriptors and computes MD5 texts. ReadWholeFile loads a
 * file of at most kReadWholeFileMax bytes into an AllocMem buffer that the caller owns.
 * WriteFileSafe loops over write until every byte is out, and WriteWholeFile truncates and
 * rewrites a path in place. ReplaceFileContents goes through AtomicFile instead: a hidden
 * temporary in the same directory, then fsync, rename over the target and fsync of the directory,
 * so readers see either the old bytes or the new ones. CMd5 hashes through OpenSSL EVP and ends
 * the program when MD5 is unavailable.
 */
#include "Base/FileUtil.h"

#include "Base/BaseServices.h"
#include "Base/MemAlloc.h"
#include "Base/UiHooks.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

int ReadWholeFile(WStringView path, uint8_t*& buffer, uint32_t& size)
{
    const int fd = ::open(kv::U8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    // The size is checked against the limit before the cast, so length always fits in 32 bits.
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kReadWholeFileMax) {
        ::close(fd);
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(st.st_size);
    // An empty file succeeds with a null buffer, so callers must not take a null buffer as
    // failure.
    if (length == 0) {
        ::close(fd);
        buffer = nullptr;
        size = 0;
        return 1;
    }
    auto* block = static_cast<uint8_t*>(AllocMem(length, 31));
    uint32_t done = 0;
    // Short reads continue, and EINTR retries. End of file or an error stops the loop, so a file
    // that shrank while being read fails below.
    while (done < length) {
        const ssize_t n = ::read(fd, block + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    if (done < length) {
        FreeMem(block);
        buffer = nullptr;
        size = 0;
        return 0;
    }
    buffer = block;
    size = length;
    return 1;
}

int WriteFileSafe(int fd, const void* data, uint64_t size)
{
    // Null data is accepted only with a size of 0, which returns 1 without writing.
    if (fd < 0 || (!data && size))
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin forever on a descriptor
        // that takes nothing.
        if (n <= 0)
            return 0;
        done += static_cast<uint64_t>(n);
    }
    return 1;
}

int WriteWholeFile(WStringView path, const void* data, uint32_t size)
{
    // O_TRUNC empties the file before anything is written, so a failed write leaves it short;
    // ReplaceFileContents is the path that keeps the old contents on failure.
    const int fd = ::open(kv::U8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    int ok = 1;
    if (data && size != 0)
        ok = WriteFileSafe(fd, data, size);
    // Devices and pipes cannot be synced (EINVAL); for a file a failed sync
    // means the bytes may not be there.
    if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        ok = 0;
    // A close error can report a deferred write failure, so it fails the call too.
    if (::close(fd) != 0)
        ok = 0;
    return ok;
}

AtomicFile::~AtomicFile() { Abort(); }

bool AtomicFile::Create(const std::string& path, int mode)
{
    // Abort first, so reusing an object drops a temporary from an earlier Create.
    Abort();
    const size_t slash = path.rfind('/');
    // For example, "a.txt" uses ".", "/a" uses "/", and "x/y/a" uses "x/y".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    m_name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (m_name.empty() || m_name == "." || m_name == "..")
        return false;
    // The directory descriptor is held until Commit or Abort, so openat, renameat and the
    // directory fsync all act on the same directory.
    m_dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0)
        return false;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        char suffix[24];
        // The temporary is "." plus the name plus 16 random hex digits. O_EXCL retries on EEXIST
        // up to 100 times, and any other error stops at once.
        std::snprintf(suffix, sizeof suffix, ".%08x%08x", random(), random());
        m_temp = "." + m_name + suffix;
        m_fd = ::openat(m_dirFd, m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd < 0 && errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        ::close(m_dirFd);
        m_dirFd = -1;
        return false;
    }
    return true;
}

bool AtomicFile::Commit()
{
    if (m_fd < 0)
        return false;
    // fsync and close are both attempted and their results combined, and m_fd is cleared first, so
    // Abort never closes it again.
    bool ok = ::fsync(m_fd) == 0;
    ok = ::close(m_fd) == 0 && ok;
    m_fd = -1;
    // The rename stays inside one directory and replaces the target in one step; on any failure
    // the temporary is unlinked instead.
    ok = ok && ::renameat(m_dirFd, m_temp.c_str(), m_dirFd, m_name.c_str()) == 0;
    if (!ok)
        ::unlinkat(m_dirFd, m_temp.c_str(), 0);
    else
        ::fsync(m_dirFd); // the rename itself reaches the disk
    ::close(m_dirFd);
    m_dirFd = -1;
    return ok;
}

void AtomicFile::Abort()
{
    // The temporary is unlinked only while its descriptor is still open, that is after Create and
    // before Commit.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlinkat(m_dirFd, m_temp.c_str(), 0);
    }
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
        m_dirFd = -1;
    }
}

int ReplaceFileContents(const std::string& path, const void* data, uint64_t size)
{
    AtomicFile file;
    if (!file.Create(path))
        return 0;
    // Returning here leaves the temporary to the AtomicFile destructor, whose Abort unlinks it.
    if (size != 0 && !WriteFileSafe(file.Fd(), data, size))
        return 0;
    return file.Commit() ? 1 : 0;
}

std::string Md5ToHex(const uint8_t* digest)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        // Upper-case hex, high nibble first: a byte 0xA3 gives "A3".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

std::string CMd5::Calc(const void* data, uint32_t length)
{
    // The library may come without MD5 (a FIPS-only provider): the program
    // cannot verify its resources then and ends, as without the functions.
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A zero length hashes "" so EVP_Digest never gets a null pointer; anything but a 16-byte
    // digest counts as failure.
    const bool ok = md && EVP_Digest(length ? data : "", length, digest, &len, md, nullptr) == 1 && len == 16;
    EVP_MD_free(md);
    if (!ok) {
        ShowMessageDlg(kv::BaseLangText(u"LoadAdvapiFailed"), {}, {});
        FatalExit(0, u"Load advapi32 failed!");
    }
    return Md5ToHex(digest);
}

int GetMd5Text(const void* data, uint32_t length, WString& out)
{
    CMd5 md5;
    // Always 1, since Calc either returns a digest or ends the program.
    out = kv::W(md5.Calc(data, length));
    return 1;
}
