// The machine identifier and system text of the reports, the remembered
// values (an INI file in place of the registry) and the brand predicates.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Utf.h"

int32_t GetMachineId(WString& out);
void GetCpuIdText(WString& out);
// Decodes a storage serial text as disks report it (hexadecimal text or
// plain characters, byte pairs swapped), from the offset to the first zero
// byte or the end of the bytes.
std::string FixDiskSerialText(const uint8_t* bytes, size_t size, uint32_t offset);
void GetOsVersionText(WString& out);

// The remembered values: "SOFTWARE\<Company>\<LocalName>" becomes the file
// <ConfigDir>/<Company>/<LocalName>.ini, section [Values].
int32_t ReadHklmString(const WString& keyPath, const WString& name, WString& out);
int32_t WriteHklmString(const WString& keyPath, const WString& name, const WString& data);
int32_t GetSoftRegValue(const WString& name, WString& out);
int32_t SetSoftRegValue(const WString& name, const WString& text);

uint32_t IncRunNum();
int32_t IsJoinImproveSoft();
void GetDetailValue(WString& out);
void GetServeCode(WString& out);
void MakeServeCode(WString& out);

int32_t IsPomrelGroupBrand();
int32_t IsTavrelGroupBrand();
int32_t IsDrevikBrand();

namespace kv {

// The INI file of a key path, or empty when a name in it could leave the
// configuration folder (a separator, "." or "..", an empty name).
std::string RegistryIniPath(const WString& keyPath);

// The machine part of the identifier from these files (tests give their own).
WString MachinePartFrom(const std::string& machineIdFile, const std::string& dmiUuidFile);

// "major.minor.64" from a kernel release text such as "6.1.0-18-amd64".
WString OsTextFromRelease(const std::string& release);

} // namespace kv
