// kv_mkpackage: builds the resource package Recovery.dat from a folder.
//
//   kv_mkpackage --src DIR --out FILE [--header FILE] [--mask HEX]
//                [--skins LIST --skin-folder NAME] [--raw]
//
// Every file in the subfolders of DIR becomes a member named by its path
// below DIR ("Korvane/VerCfg.txt"); files directly in DIR are not packed.
// Text members (*.txt) are authored as UTF-8 and stored as the program reads
// them, UTF-16LE with a byte-order mark and CR LF line ends, unless --raw is
// given or they already start with a UTF-16 mark. --skins names a list of
// placeholder pictures ("name width height RRGGBB" per line) drawn into the
// folder --skin-folder. The archive is scrambled with the mask; --header
// writes the mask, size and MD5 the program checks. The result is
// reproducible: members are sorted and carry a fixed time.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include "config/PackageScramble.h"
#include "platform/Utf.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file into out as raw bytes; it returns false only when the file cannot be
// opened, so a read that stops partway still returns true.
bool ReadFile(const fs::path& path, Bytes& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const fs::path& path, const void* data, size_t size)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(f);
}

// Drops a leading UTF-8 byte-order mark, puts a CR before every LF not already after one, then
// writes FF FE and each UTF-16 unit low byte first; "a\nb" becomes FF FE 61 00 0D 00 0A 00 62 00,
// and an existing "\r\n" is left as it is.
Bytes Utf8TextToUtf16(const Bytes& in)
{
    std::string text(in.begin(), in.end());
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    std::string crlf;
    for (size_t i = 0; i < text.size(); ++i) {
        // The i == 0 test lets an LF at the very start get its CR without reading before the
        // string.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            crlf.push_back('\r');
        crlf.push_back(text[i]);
    }
    const WString wide = kv::Utf8ToUtf16(crlf);
    Bytes out{0xFF, 0xFE};
    for (char16_t c : wide) {
        out.push_back(uint8_t(c & 0xFF));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

struct Rgb {
    uint8_t r, g, b;
};

// A tidy placeholder: the colour with a darker one-pixel frame and a
// lighter band across the top third.
Rgb PixelAt(int x, int y, int w, int h, Rgb c)
{
    // Scales a channel by num/den and caps it at 255, so the frame's 3/5 turns 200 into 120.
    auto scale = [](uint8_t v, int num, int den) { return uint8_t(std::min(255, v * num / den)); };
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1)
        return {scale(c.r, 3, 5), scale(c.g, 3, 5), scale(c.b, 3, 5)};
    // The band moves each channel a fifth of the way towards 255: 100 becomes 100 + 155/5 = 131.
    if (y < h / 3)
        return {uint8_t(c.r + (255 - c.r) / 5), uint8_t(c.g + (255 - c.g) / 5), uint8_t(c.b + (255 - c.b) / 5)};
    return c;
}

// Only the low 16 bits of v are written; PutLe32 relies on this by passing each half in turn.
void PutLe16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void PutLe32(Bytes& b, uint32_t v)
{
    PutLe16(b, v & 0xFFFF);
    PutLe16(b, v >> 16);
}
void PutBe32(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

Bytes MakeBmp(int w, int h, Rgb c)
{
    // Each BMP row is padded to a multiple of four bytes: w = 5 gives 15 bytes, and (15 + 3) & ~3
    // = 16.
    const uint32_t stride = (uint32_t(w) * 3 + 3) & ~3u;
    const uint32_t pixels = stride * uint32_t(h);
    Bytes b;
    b.push_back('B');
    b.push_back('M');
    // The file size is the 14-byte file header plus the 40-byte info header, 54 in all, plus the
    // padded pixel rows.
    PutLe32(b, 54 + pixels);
    PutLe32(b, 0);
    // Pixel data starts right after the two headers; the next field is the info header's own size.
    PutLe32(b, 54);
    PutLe32(b, 40);
    PutLe32(b, uint32_t(w));
    PutLe32(b, uint32_t(h));
    // One plane, 24 bits per pixel, then 0 for no compression.
    PutLe16(b, 1);
    PutLe16(b, 24);
    PutLe32(b, 0);
    PutLe32(b, pixels);
    PutLe32(b, 2835);
    PutLe32(b, 2835);
    PutLe32(b, 0);
    PutLe32(b, 0);
    // BMP stores the bottom row first, and PixelAt gets the true row number, so the lighter band
    // still ends up at the top of the picture.
    for (int row = h - 1; row >= 0; --row) { // bottom-up
        const size_t start = b.size();
        for (int x = 0; x < w; ++x) {
            const Rgb p = PixelAt(x, row, w, h, c);
            // Each 24-bit BMP pixel is stored blue, green, red.
            b.push_back(p.b);
            b.push_back(p.g);
            b.push_back(p.r);
        }
        // Fills the rest of the row with zero bytes up to the stride.
        b.resize(start + stride, 0);
    }
    return b;
}

// Writes one PNG chunk: a big-endian length, the four-letter type, the data, and then a CRC-32
// taken over the type and data but not the length.
void PngChunk(Bytes& png, const char* type, const Bytes& data)
{
    PutBe32(png, uint32_t(data.size()));
    const size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const uLong crc = crc32(0, png.data() + typeAt, uInt(png.size() - typeAt));
    PutBe32(png, uint32_t(crc));
}

bool MakePng(int w, int h, Rgb c, Bytes& png)
{
    // Icons get transparent corners so they read as shapes.
    Bytes raw;
    // Every PNG scanline starts with a filter-type byte, which is why raw is h * (4w + 1) bytes
    // long.
    for (int y = 0; y < h; ++y) {
        raw.push_back(0); // filter: none
        for (int x = 0; x < w; ++x) {
            const Rgb p = PixelAt(x, y, w, h, c);
            // Makes a 2x2 block at each corner fully transparent; every other pixel is opaque.
            const bool corner = (x < 2 || x >= w - 2) && (y < 2 || y >= h - 2);
            raw.insert(raw.end(), {p.r, p.g, p.b, uint8_t(corner ? 0 : 255)});
        }
    }
    // compressBound gives zlib's worst-case output size, and compress2 then overwrites packedSize
    // with the real length, which the resize below keeps.
    uLongf packedSize = compressBound(uLong(raw.size()));
    Bytes packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packedSize);
    png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    PutBe32(ihdr, uint32_t(w));
    PutBe32(ihdr, uint32_t(h));
    // Bit depth 8 and colour type 6 (RGBA), followed by compression, filter and interlace methods,
    // all 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA
    PngChunk(png, "IHDR", ihdr);
    PngChunk(png, "IDAT", packed);
    PngChunk(png, "IEND", {});
    return true;
}

// Adds each member deflated at level 9 with the same fixed date; the entry is closed even after a
// failed write, and any failed step makes the result false.
bool AddMember(zipFile zip, const std::string& name, const Bytes& data)
{
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2024; // fixed time: the package is reproducible
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9) != ZIP_OK)
        return false;
    // An empty member is opened and closed with no write.
    const bool ok = data.empty() || zipWriteInFileInZip(zip, data.data(), unsigned(data.size())) == ZIP_OK;
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

// Returns the MD5 of data as uppercase hex, two characters per digest byte.
std::string Md5Hex(const Bytes& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

// Prints the message with the tool's prefix and returns exit status 1, which main passes on.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "kv_mkpackage: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string src, out, header, skins, skinFolder;
    unsigned long mask = 0x6B3D;
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns an empty string when the option is the last argument, so a bare "--src" or
        // "--out" ends in the usage message.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--src")
            src = next();
        else if (arg == "--out")
            out = next();
        else if (arg == "--header")
            header = next();
        else if (arg == "--mask")
            mask = std::stoul(next(), nullptr, 16);
        else if (arg == "--skins")
            skins = next();
        else if (arg == "--skin-folder")
            skinFolder = next();
        else if (arg == "--raw")
            raw = true;
        else
            return Fail("unknown argument " + arg);
    }
    // The mask is passed to ScramblePackage as a uint16_t, so anything above 0xFFFF is refused
    // here instead of being cut short.
    if (src.empty() || out.empty() || mask > 0xFFFF)
        return Fail("usage: --src DIR --out FILE [--header FILE] [--mask HEX] [--skins LIST --skin-folder NAME] [--raw]");

    // The map orders members by name no matter what order the directory listing gives them, which
    // keeps the archive byte-for-byte reproducible.
    std::map<std::string, Bytes> members; // sorted by name
    std::error_code ec;
    // A listing error ends the loop through ec, and the check after the loop reports it.
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        const std::string rel = fs::relative(it->path(), src).generic_string();
        // A relative path with no '/' is a file directly in DIR, which is not packed.
        if (rel.find('/') == std::string::npos)
            continue;
        Bytes data;
        if (!ReadFile(it->path(), data))
            return Fail("cannot read " + it->path().string());
        // Only the FF FE mark counts as UTF-16; such files are stored as they are.
        const bool utf16 = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE;
        if (!raw && !utf16 && it->path().extension() == ".txt")
            data = Utf8TextToUtf16(data);
        members[rel] = std::move(data);
    }
    if (ec)
        return Fail("cannot list " + src);

    if (!skins.empty()) {
        std::ifstream list(skins);
        if (!list)
            return Fail("cannot read " + skins);
        std::string line;
        while (std::getline(list, line)) {
            // Blank lines and lines starting with '#' are skipped.
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            std::string name, colour;
            int w = 0, h = 0;
            if (!(fields >> name >> w >> h >> colour) || w <= 0 || h <= 0 || w > 4096 || h > 4096)
                return Fail("bad skin line: " + line);
            // The colour is read as hexadecimal RRGGBB: "3366CC" gives r = 0x33, g = 0x66, b =
            // 0xCC.
            const unsigned long rgb = std::stoul(colour, nullptr, 16);
            const Rgb c{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
            // With no --skin-folder the picture goes to the top level of the archive.
            const std::string member = skinFolder.empty() ? name : skinFolder + "/" + name;
            if (members.count(member))
                continue; // an authored picture wins over the placeholder
            Bytes image;
            // A name ending in ".png" gets a PNG; any other name gets a BMP.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
                if (!MakePng(w, h, c, image))
                    return Fail("cannot compress " + name);
            } else {
                image = MakeBmp(w, h, c);
            }
            members[member] = std::move(image);
        }
    }

    // The process id keeps concurrent runs from sharing one temporary archive.
    const std::string tmp = out + ".zip.tmp" + std::to_string(getpid());
    zipFile zip = zipOpen64(tmp.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr)
        return Fail("cannot create " + tmp);
    bool ok = true;
    // Once a member fails, ok stays false and the && skips adding the rest.
    for (const auto& [name, data] : members)
        ok = ok && AddMember(zip, name, data);
    // The archive is closed even after a failure, and a failed close fails the run as well.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    Bytes package;
    ok = ok && ReadFile(tmp, package);
    // The temporary archive is removed whether the run succeeded or not.
    fs::remove(tmp, ec);
    if (!ok)
        return Fail("cannot write the archive");

    // The archive is scrambled in place, so the size and MD5 below describe the scrambled bytes
    // that are written to out.
    kv::ScramblePackage(package.data(), package.size(), uint16_t(mask));
    if (!WriteFile(out, package.data(), package.size()))
        return Fail("cannot write " + out);
    const std::string md5 = Md5Hex(package);
    char text[512];
    std::snprintf(text, sizeof text,
                  "// Generated by kv_mkpackage: the constants of the resource package.\n"
                  "#pragma once\n"
                  "#define KV_PACKAGE_MASK 0x%04lX\n"
                  "#define KV_PACKAGE_SIZE %zuu\n"
                  "#define KV_PACKAGE_MD5 \"%s\"\n",
                  mask, package.size(), md5.c_str());
    if (!header.empty()) {
        Bytes old;
        // Left alone when unchanged, so nothing recompiles needlessly.
        if (!ReadFile(header, old) || std::string(old.begin(), old.end()) != text) {
            // A failure to create the folder is not reported here; WriteFile then fails and gives
            // the error.
            fs::create_directories(fs::path(header).parent_path(), ec);
            if (!WriteFile(header, text, std::strlen(text)))
                return Fail("cannot write " + header);
        }
    }
    // The summary goes to standard output, while errors go to standard error through Fail.
    std::printf("mask=0x%04lX size=%zu md5=%s members=%zu\n", mask, package.size(), md5.c_str(), members.size());
    return 0;
}
