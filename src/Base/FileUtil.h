// Whole-file reading and writing, and the MD5 digest (OpenSSL libcrypto).
#pragma once

#include "platform/Utf.h"

#include <cstdint>
#include <string>

inline constexpr uint32_t kReadWholeFileMax = 0x40000000; // 1 GiB

// 1 with the file in a tracked block (tag 31; the caller frees it with
// FreeMem); an empty file gives size 0 and a null buffer. 0 (outputs
// untouched) when the file cannot be opened, is longer than 1 GiB or cannot
// be read whole.
int ReadWholeFile(WStringView path, uint8_t*& buffer, uint32_t& size);
// Creates or truncates the file and writes the bytes. 1 only when every byte
// was written and the file flushed and closed.
int WriteWholeFile(WStringView path, const void* data, uint32_t size);
// Writes all bytes to an open descriptor; 1 when all were written.
int WriteFileSafe(int fd, const void* data, uint64_t size);
// Replaces the file at path (a settings file) with the bytes: they go into a
// fresh file beside it, created exclusively without following links, synced
// and then renamed over the old one. Nothing that lies at path or at a
// guessable name beside it (a link planted there) is ever opened, and a
// reader sees the old file or the new one whole. 1 on success.
int ReplaceFileContents(const std::string& path, const void* data, uint64_t size);

// A file written whole or not at all: the bytes go into a fresh temporary
// file beside the target (created exclusively, links not followed), which
// Commit syncs and renames over the target. Dropped without Commit, the
// temporary file is removed and the target stays as it was.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();
    bool Create(const std::string& path, int mode = 0644);
    int Fd() const { return m_fd; }
    bool Commit();
    void Abort();

private:
    int m_fd = -1;
    int m_dirFd = -1;
    std::string m_name, m_temp;
};

class CMd5 {
public:
    // 32 upper-case hex digits. Ends the program (FatalExit 0) when the
    // library offers no MD5.
    std::string Calc(const void* data, uint32_t length);
};

// 16 digest bytes as 32 upper-case hex digits.
std::string Md5ToHex(const uint8_t* digest);
// The hex digest as wide text. Returns 1.
int GetMd5Text(const void* data, uint32_t length, WString& out);
