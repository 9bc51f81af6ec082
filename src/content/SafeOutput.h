// The only way recovered data reaches the file system. Names and folder paths
// come from a scanned device and are hostile: every component is cleaned on
// its own, and every folder and file is created relative to the descriptor
// of its parent folder (mkdirat/openat with O_NOFOLLOW), so nothing can leave
// the chosen folder through "..", an absolute path, a separator inside a
// name or a symbolic link planted in the output tree. Files are created with
// O_EXCL: an existing file is never truncated or overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "platform/Utf.h"

namespace kv {

// Longest component in bytes (Linux NAME_MAX).
constexpr size_t kMaxNameBytes = 255;

// One output name from a found name: UTF-8 (broken UTF-16 becomes U+FFFD);
// NUL, '/', '\', control characters and :*?"<>| become '_'; trailing dots
// and blanks are dropped; "", "." and ".." become "_"; at most 255 bytes, cut
// at a character boundary keeping the extension.
std::string SanitizeComponent(WStringView name);

// The " (n)" form of a name: the extension (after the last '.' that is not
// the first character) is lower-cased: "A.JPG" -> "A (1).jpg",
// "x.tar.gz" -> "x.tar (1).gz", "README" -> "README (1)". The stem is cut so
// the result stays within 255 bytes.
std::string NumberedName(const std::string& name, uint32_t n);

// Whom recovered files and folders are handed to. The program usually runs
// as root (raw disks need it): what it creates is readable by its owner only
// (files 0600, folders 0700) and, when root was reached through sudo or
// pkexec, is given to that user (SUDO_UID/SUDO_GID, PKEXEC_UID) so the
// person who asked for it can use it.
struct OutputOwner {
    bool handOver = false;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};
// From the environment; nobody unless the program runs as root and one of
// the variables names a user other than root.
OutputOwner OutputOwnerFromEnvironment();

// An open folder of the output tree.
class OutputFolder {
public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The folder the user chose (a trusted path; symbolic links in it are the
    // user's own). 0 with errno when it cannot be opened as a folder.
    int OpenRoot(const std::string& path);
    // A child folder, created when missing; an existing entry that is not a
    // real folder (a file, a symbolic link) is refused. 0 with errno.
    int OpenChild(const std::string& cleanName, OutputFolder& out) const;
    // Creates a new file: the name, else a free " (n)" name, counting on
    // from the last number this folder gave that name (the first free one
    // when it gave none). 0 when creation fails (errno; EEXIST only when
    // every number is taken).
    int CreateUniqueFile(const std::string& cleanName, int& fd, std::string& finalName) const;
    // Takes over an open folder descriptor (a tool's own walk); the path is
    // for messages only.
    void AdoptFd(int fd, const std::string& path);
    // Whom folders and files made below this one are handed to (children
    // inherit it); OpenRoot and AdoptFd take it from the environment.
    void SetOwner(const OutputOwner& owner) { m_owner = owner; }
    // Removes a file this run created (a failed copy).
    void RemoveFile(const std::string& finalName) const;

    // Bytes an unprivileged write may still use on the folder's volume; the
    // largest value when that cannot be told. unitBytes, when given, gets the
    // volume's unit of allocation (0 when unknown).
    uint64_t FreeBytes(uint64_t* unitBytes = nullptr) const;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; } // for messages only

private:
    // Hands a descriptor this run created to the owner.
    void HandOver(int fd) const;

    int m_fd = -1;
    std::string m_path;
    OutputOwner m_owner;
    // Per name that needed a number: the number to try first (a hint; the
    // exclusive create decides).
    mutable std::unordered_map<std::string, uint32_t> m_nextNumber;
};

// Writes every byte (EINTR and short writes retried); 0 with errno set on
// failure (ENOSPC, EIO, EFBIG, ...).
int WriteAllBytes(int fd, const void* data, size_t size);
// Sets access and modification time to the Unix time (whole seconds).
int SetFileTimes(int fd, int64_t unixSeconds);

} // namespace kv
