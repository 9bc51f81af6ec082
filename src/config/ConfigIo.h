// The few foundation services the configuration code needs, in one place so
// that the rest of the folder does not care where they come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Utf.h"

namespace kv {

// Hands a diagnostic line to the debug trace.
void ConfigTrace(const WString& text);

// Reads a whole file (at most 1 GiB); false when it cannot be read whole.
bool ReadConfigFile(const std::string& path, std::vector<uint8_t>& out);

// MD5 of the bytes as 32 upper-case hexadecimal digits.
WString Md5HexText(const uint8_t* data, size_t size);

// Tracked memory blocks (AllocMem/FreeMem): zero-filled, never null.
uint8_t* AllocConfigBlock(uint64_t size, uint16_t tag);
void FreeConfigBlock(void* block);

// The folder of the program's read-only files (Base.dat, Recovery.dat).
std::string ConfigProgramDir();
std::string JoinConfigPath(const std::string& folder, const std::string& name);

} // namespace kv
