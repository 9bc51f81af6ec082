/*
 * Gives system identity texts and remembered values on Linux. The machine id joins CPUID words
 * with a hashed machine-id, and the OS text comes from the kernel release or the distribution's
 * version. Disk serial bytes are turned into clean text. Registry-style keys of the form
 * SOFTWARE\<a>\<b> map to ini files under the config directory, with every read and write done
 * under one mutex. The software's own values (run count, detail, serve code) live in the key built
 * from the Company and LocalName soft settings, so the soft config must be loaded before they are
 * used.
 */
#include "config/SysIdentity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/utsname.h>
#include <vector>

#include <openssl/evp.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "config/CfgTable.h"
#include "config/IniFile.h"
#include "platform/Paths.h"

namespace {

constexpr size_t kMaxRegValueUnits = 130; // the 260-byte read buffer
const WString kValuesSection = u"Values";

// Reads and writes of the remembered values come from the window thread and
// the start-up thread; each read-modify-write of the file is one step.
std::mutex g_regLock;

// Returns the first line with surrounding spaces, tabs and a trailing CR removed; a missing file
// or empty file gives an empty string.
std::string FirstLine(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line))
        return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t'))
        ++b;
    return line.substr(b);
}

// Rejects names that would leave or escape the directory, or that hold control characters.
bool SafeName(const WString& name)
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    for (char16_t c : name)
        if (c < 0x20 || c == u'/' || c == u'\\' || c == 0x7F)
            return false;
    return true;
}

bool Printable(unsigned char c)
{
    return c >= 0x20 && c <= 0x7E;
}

} // namespace

namespace kv {

// Only a path with exactly three parts, the first "software" in any ASCII case, maps to a file.
// For example, "SOFTWARE\Acme\Tool" gives "<ConfigDir>/Acme/Tool.ini". Any other shape, including
// an empty part, gives an empty path, which callers treat as failure.
std::string RegistryIniPath(const WString& keyPath)
{
    std::vector<WString> parts;
    size_t start = 0;
    while (true) {
        const size_t sep = keyPath.find(u'\\', start);
        parts.push_back(keyPath.substr(start, sep == WString::npos ? WString::npos : sep - start));
        if (sep == WString::npos)
            break;
        start = sep + 1;
    }
    if (parts.size() != 3 || LowerAscii(parts[0]) != u"software" || !SafeName(parts[1]) || !SafeName(parts[2]))
        return {};
    return ConfigDir() + "/" + U8(parts[1]) + "/" + U8(parts[2]) + ".ini";
}

// The DMI UUID is used only when machine-id is missing or empty. The result is the first 16 bytes
// of the SHA-256, as 32 upper-case hex characters, or empty when neither file has a line.
WString MachinePartFrom(const std::string& machineIdFile, const std::string& dmiUuidFile)
{
    std::string raw = FirstLine(machineIdFile);
    if (raw.empty())
        raw = FirstLine(dmiUuidFile);
    if (raw.empty())
        return {};
    // The raw machine id is meant to stay on the machine: the identifier
    // carries an application-specific digest of it instead.
    const std::string input = "korvane machine identifier\n" + raw;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16)
        return {};
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return Utf8ToUtf16(std::string(hex, 32));
}

WString OsTextFromRelease(const std::string& release)
{
    unsigned major = 0, minor = 0;
    // Reads at least the major number: "6.8.0-generic" gives "6.8.64", and "5" gives "5.0.64".
    // Text not starting with a number gives empty.
    if (std::sscanf(release.c_str(), "%u.%u", &major, &minor) < 1)
        return {};
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, 64u);
    return Utf8ToUtf16(text);
}

} // namespace kv

// EDX then EAX of CPUID leaf 1, as 16 hex digits; off x86, or when the call fails, it is
// "0000000000000000".
void GetCpuIdText(WString& out)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        eax = edx = 0;
#endif
    char text[24];
    std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
    out = kv::Utf8ToUtf16(text);
}

int32_t GetMachineId(WString& out)
{
    WString cpu;
    GetCpuIdText(cpu);
    if (cpu.size() > 45)
        cpu.resize(45);
    WString machine = kv::MachinePartFrom("/etc/machine-id", "/sys/class/dmi/id/product_uuid");
    // The caps keep the CPU part at most 45 and both parts at most 60 units. The usual case is 16
    // + 3 + 32 = 51 units; with no machine part the text ends in "-_-".
    if (cpu.size() + machine.size() > 60)
        machine.resize(60 - cpu.size());
    out = cpu + u"-_-" + machine;
    for (char16_t& c : out)
        if (c == u' ')
            c = u'-';
    if (out.size() > 64)
        out.resize(64);
    return 1;
}

// Reads bytes from offset up to a zero byte. If the count is even and every pair is hex (spaces
// read as 0) decoding to printable or zero bytes, it decodes them; otherwise the raw text is kept
// only if all of it is printable. Pairs are then swapped and whitespace trimmed. For example,
// "BADC" fails decoding because 0xBA is not printable, stays raw, and swaps to "ABCD".
std::string FixDiskSerialText(const uint8_t* bytes, size_t size, uint32_t offset)
{
    std::string chars;
    for (size_t i = offset; bytes != nullptr && i < size && bytes[i] != 0; ++i)
        chars.push_back(char(bytes[i]));

    std::string result;
    bool hex = !chars.empty() && chars.size() % 2 == 0;
    for (size_t i = 0; hex && i < chars.size(); i += 2) {
        int value = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = char(std::tolower(static_cast<unsigned char>(chars[k])));
            if (c == ' ')
                c = '0';
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else {
                hex = false;
                break;
            }
            value = value * 16 + digit;
        }
        if (!hex)
            break;
        if (value != 0 && !Printable(static_cast<unsigned char>(value)))
            hex = false;
        else
            result.push_back(char(value));
    }
    if (hex) {
        // A zero byte ends the text.
        result.resize(std::min(result.size(), result.find('\0')));
    } else {
        result.clear();
        bool printable = true;
        for (char c : chars)
            printable = printable && Printable(static_cast<unsigned char>(c));
        if (printable)
            result = chars;
    }
    // Swap each pair; an odd last character trades places with the
    // terminator and is lost.
    for (size_t i = 0; i + 1 < result.size(); i += 2)
        std::swap(result[i], result[i + 1]);
    if (result.size() % 2 == 1)
        result.pop_back();
    size_t b = 0, e = result.size();
    while (b < e && std::isspace(static_cast<unsigned char>(result[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(result[e - 1])))
        --e;
    return result.substr(b, e - b);
}

void GetOsVersionText(WString& out)
{
    utsname info{};
    if (uname(&info) == 0)
        out = kv::OsTextFromRelease(info.release);
    else
        out.clear();
    // Used when uname fails or its release does not start with a number.
    if (out.empty()) {
        // No kernel release: the distribution's version stands in.
        std::ifstream f("/etc/os-release");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("VERSION_ID=", 0) == 0) {
                std::string v = line.substr(11);
                // Quotes are removed, so VERSION_ID="22.04" gives "22.4.64".
                std::erase(v, '"');
                out = kv::OsTextFromRelease(v);
                break;
            }
        }
    }
}

int32_t ReadHklmString(const WString& keyPath, const WString& name, WString& out)
{
    const std::string path = kv::RegistryIniPath(keyPath);
    if (path.empty())
        return 0;
    std::lock_guard lock(g_regLock);
    kv::IniFile ini;
    WString value;
    // A value longer than the limit is refused outright rather than cut.
    if (!ini.Load(path) || !ini.Get(kValuesSection, name, value) || value.size() > kMaxRegValueUnits)
        return 0;
    out = value;
    return 1;
}

int32_t WriteHklmString(const WString& keyPath, const WString& name, const WString& data)
{
    const std::string path = kv::RegistryIniPath(keyPath);
    if (path.empty() || name.empty())
        return 0;
    std::lock_guard lock(g_regLock);
    kv::IniFile ini;
    ini.Load(path); // a missing file is created
    ini.Set(kValuesSection, name, data);
    return ini.Save(path) ? 1 : 0;
}

namespace {

WString SoftRegKey()
{
    // If Company or LocalName is empty or unsafe, RegistryIniPath rejects the key and every read
    // and write returns 0.
    return u"SOFTWARE\\" + GetSoftCfg(u"Company") + u"\\" + GetSoftCfg(u"LocalName");
}

} // namespace

int32_t GetSoftRegValue(const WString& name, WString& out)
{
    WString value;
    const int32_t ok = ReadHklmString(SoftRegKey(), name, value);
    out = value;
    // An existing but empty value counts as absent.
    return ok && !value.empty() ? 1 : 0;
}

int32_t SetSoftRegValue(const WString& name, const WString& text)
{
    return WriteHklmString(SoftRegKey(), name, text);
}

uint32_t IncRunNum()
{
    WString value;
    uint32_t count = 1;
    // The first character holds the count as text, and '0' + n means n. The first run stores "1"
    // and returns 1; the next run reads '1', returns 2 and stores "2". At '~' it stops advancing,
    // so every later call returns 79.
    if (GetSoftRegValue(u"RunNum", value)) {
        const char16_t c = value[0];
        count = uint32_t(c) - 47;
        if (c < u'~')
            value[0] = char16_t(c + 1);
    } else {
        value = u"1";
    }
    SetSoftRegValue(u"RunNum", value);
    return count;
}

int32_t IsJoinImproveSoft()
{
    WString value;
    return GetSoftRegValue(u"JoinImproveSoft", value) && value == u"1" ? 1 : 0;
}

void GetDetailValue(WString& out)
{
    // Any character outside 0-9, a-z or A-Z makes the whole value "0", as does a missing one.
    if (!GetSoftRegValue(u"Detail", out)) {
        out = u"0";
        return;
    }
    for (char16_t c : out) {
        const bool alnum = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (!alnum) {
            out = u"0";
            return;
        }
    }
}

// Seven random digits fill positions 0-3 and 5-7, and the last holds their sum mod 10. Digits
// 1,2,3,4,5,6,7 sum to 28, giving "1234-5678".
void MakeServeCode(WString& out)
{
    out = u"XXXX-XXXX";
    int sum = 0;
    for (int pos : {0, 1, 2, 3, 5, 6, 7}) {
        const int digit = std::rand() % 10;
        sum += digit;
        out[pos] = char16_t(u'0' + digit);
    }
    out[8] = char16_t(u'0' + sum % 10);
}

void GetServeCode(WString& out)
{
    // Any stored value of length 9 is accepted without checking its digits; otherwise a new code
    // is made and saved.
    if (GetSoftRegValue(u"ServeCode", out) && out.size() == 9)
        return;
    MakeServeCode(out);
    SetSoftRegValue(u"ServeCode", out);
}

// True only for an exact, case-sensitive match with one of the listed brand names.
int32_t IsPomrelGroupBrand()
{
    const WString brand = GetBaseCfg(u"Brand");
    return brand == u"Pomrel" || brand == u"Nesdral" || brand == u"Ulvaran" || brand == u"Istrak" ? 1 : 0;
}

int32_t IsTavrelGroupBrand()
{
    const WString brand = GetBaseCfg(u"Brand");
    return brand == u"Tavrel" || brand == u"Quinsor" ? 1 : 0;
}

int32_t IsDrevikBrand()
{
    return GetBaseCfg(u"Brand") == u"Drevik" ? 1 : 0;
}
