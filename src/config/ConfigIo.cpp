/*
 * Thin wrappers that give the configuration code file reading, MD5 text, tracked memory blocks,
 * program paths and tracing through the foundation library. Text is converted between UTF-8
 * std::string and WString at this boundary.
 */
#include "config/ConfigIo.h"

#include <cstring>

#include "Base/FileUtil.h"
#include "Base/MemAlloc.h"
#include "Base/PathUtil.h"
#include "Base/Trace.h"

namespace kv {

void ConfigTrace(const WString& text)
{
    TraceText(text);
}

bool ReadConfigFile(const std::string& path, std::vector<uint8_t>& out)
{
    // Cleared first, so a failed read leaves out empty; a successful read that yields no buffer
    // also gives an empty out.
    out.clear();
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    if (!ReadWholeFile(Utf8ToUtf16(path), buffer, size))
        return false;
    if (buffer != nullptr) {
        out.assign(buffer, buffer + size);
        FreeMem(buffer);
    }
    return true;
}

WString Md5HexText(const uint8_t* data, size_t size)
{
    WString text;
    GetMd5Text(data, uint32_t(size), text);
    return text;
}

uint8_t* AllocConfigBlock(uint64_t size, uint16_t tag)
{
    return static_cast<uint8_t*>(AllocMem(size, tag));
}

void FreeConfigBlock(void* block)
{
    FreeMem(block);
}

std::string ConfigProgramDir()
{
    return U8(GetProgramDir());
}

std::string JoinConfigPath(const std::string& folder, const std::string& name)
{
    return U8(JoinPath(Utf8ToUtf16(folder), Utf8ToUtf16(name)));
}

} // namespace kv
