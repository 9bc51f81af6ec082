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

#include "platform/Utf.h"

namespace kv {

// Longest component in bytes (Linux NAME_MAX).
constexpr size_t kMaxNameBytes = 255;
// " (n)" candidates tried before a file fails for want of a free name.
constexpr uint32_t kMaxUniqueSuffix = 1023;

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
    // Creates a new file: the name, else the first free " (n)" name. 0 when no
    // free name is left (errno EEXIST) or creation fails (errno).
    int CreateUniqueFile(const std::string& cleanName, int& fd, std::string& finalName) const;
    // Takes over an open folder descriptor (a tool's own walk); the path is
    // for messages only.
    void AdoptFd(int fd, const std::string& path);
    // Removes a file this run created (a failed copy).
    void RemoveFile(const std::string& finalName) const;
    // The mode new files are created with (default 0644, less the umask).
    void SetFileMode(unsigned mode) { m_fileMode = mode; }

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; } // for messages only

private:
    int m_fd = -1;
    std::string m_path;
    unsigned m_fileMode = 0644;
};

// Writes every byte (EINTR and short writes retried); 0 with errno set on
// failure (ENOSPC, EIO, EFBIG, ...).
int WriteAllBytes(int fd, const void* data, size_t size);
// Sets access and modification time to the Unix time (whole seconds).
int SetFileTimes(int fd, int64_t unixSeconds);

} // namespace kv
