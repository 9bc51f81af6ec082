/*
 * Runs The Sleuth Kit's fls, icat and mmls on an image through the shell, with stderr discarded,
 * and parses their text output into FlsEntry and MmlsRow values that tests compare against the
 * engine. If a tool fails, its empty output yields an empty listing or byte vector.
 */
#include "support/Oracle.h"

#include <regex>
#include <sstream>

namespace kvtest {

static std::string OffsetArg(uint64_t offsetSectors)
{
    // A zero offset omits -o altogether.
    return offsetSectors ? " -o " + std::to_string(offsetSectors) : std::string();
}

std::vector<FlsEntry> FlsListing(const fs::path& image, uint64_t offsetSectors)
{
    const CmdResult r =
        Run("TZ=UTC fls -r -p" + OffsetArg(offsetSectors) + " " + Quote(image.string()) + " 2>/dev/null");
    std::vector<FlsEntry> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // "r/r * 70-128-2:<TAB>docs/gone.bin", "d/d 5(realloc):<TAB>...",
        // "r/r 64-128-4:<TAB>ext:user.stream"
        const size_t tab = line.find('\t');
        // The tab < 4 check keeps head[2] in range for "r/r"-style heads.
        if (tab == std::string::npos || tab < 4)
            continue;
        const std::string head = line.substr(0, tab);
        FlsEntry e;
        e.path = line.substr(tab + 1);
        const size_t slash = e.path.rfind('/');
        // Only a colon after the last slash splits a stream off, so "ext:user.stream" becomes path
        // "ext" with stream "user.stream".
        if (const size_t colon = e.path.find(':', slash == std::string::npos ? 0 : slash);
            colon != std::string::npos) {
            e.stream = e.path.substr(colon + 1);
            e.path.resize(colon);
        }
        // The character after the slash is the metadata type ('d' in "d/d").
        e.dir = head[2] == 'd';
        e.deleted = head.find('*') != std::string::npos;
        e.virtualEntry = head[0] == 'v' || head[0] == 'V';
        // The address is the token between the last space and the last colon. "5(realloc)" loses
        // its parenthesis, and strtoull stops at the first '-', so "70-128-2" gives inode 70.
        const size_t colon = head.rfind(':');
        const size_t space = head.rfind(' ', colon);
        e.address = head.substr(space + 1, colon - space - 1);
        if (const size_t paren = e.address.find('('); paren != std::string::npos)
            e.address.resize(paren);
        e.inode = std::strtoull(e.address.c_str(), nullptr, 10);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<uint8_t> IcatBytes(const fs::path& image, const std::string& address, uint64_t offsetSectors)
{
    const CmdResult r = Run("icat" + OffsetArg(offsetSectors) + " " + Quote(image.string()) + " " + Quote(address) +
                            " 2>/dev/null");
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

std::vector<uint8_t> IcatBytes(const fs::path& image, uint64_t inode, uint64_t offsetSectors)
{
    return IcatBytes(image, std::to_string(inode), offsetSectors);
}

std::vector<MmlsRow> MmlsListing(const fs::path& image)
{
    const CmdResult r = Run("TZ=UTC mmls " + Quote(image.string()) + " 2>/dev/null");
    std::vector<MmlsRow> out;
    std::istringstream lines(r.output);
    // "002:  000:000   0000002048   0000206847   0000204800   NTFS / exFAT (0x07)"
    const std::regex row(R"(^\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            out.push_back({m[1], std::stoull(m[2]), std::stoull(m[4]), m[5]});
    }
    return out;
}

} // namespace kvtest
