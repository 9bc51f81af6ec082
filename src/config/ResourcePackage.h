// Base.dat (brand, edition, language, owner) and Recovery.dat, the scrambled
// zip archive holding the brand settings, the language files and the skin
// images; plus reading one zip member from memory, which the document
// readers use as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "platform/Utf.h"

// An archive held in memory, handed to the zip reader in place of a file
// name. The reader only reads: writes are refused and seeks stay inside.
struct MemZipFile {
    int32_t size = 0;
    uint32_t position = 0;
    const uint8_t* data = nullptr;
};

void FillMemZipFuncs(zlib_filefunc64_def* funcs);

// The whole uncompressed member (1 byte to 1 GiB) in a tracked buffer the
// caller releases with FreeMem; names compare without regard to case.
// 1 on success; 0 with *out null otherwise.
int32_t ReadZipMember(MemZipFile* archive, zlib_filefunc64_def* funcs, const WString& name,
                      uint8_t** out, uint32_t* size);

// One value of section "Setting" of Base.dat; an empty or missing value is
// read once more after a second, then gives 0.
int32_t ReadBaseDat(const WString& key, WString& out);
int32_t ReadBaseCfg(WString& error);

void GetSoftCfgKeys(std::vector<WString>& keys);
int32_t LoadVerCfgFile(const uint8_t* data, uint32_t size);
int32_t LoadLangFile(const uint8_t* data, uint32_t size);
int32_t GetSoftCfgFromFile(WString& error);
int32_t InitSoftCfg(WString& error);

namespace kv {

// The constants a package must match: the scrambling mask, its byte count and
// the upper-case MD5 text of its stored bytes.
struct PackageCheck {
    uint16_t mask = 0;
    uint32_t size = 0;
    std::string digest;
};

// The constants of the package built with this program.
PackageCheck BuiltInPackageCheck();

// As GetSoftCfgFromFile and InitSoftCfg, against given constants. On success
// GetSoftCfgFromFile also hands back the verified, descrambled archive.
int32_t GetSoftCfgFromFile(WString& error, const PackageCheck& check, std::vector<uint8_t>* archive);
int32_t InitSoftCfg(WString& error, const PackageCheck& check);

// The pause before Base.dat is read a second time (1000 ms).
void SetBaseDatRetryDelay(int milliseconds);

// Empties the tables, flags, skin images and the chosen edition (tests load
// configurations anew).
void ResetConfigState();

} // namespace kv
