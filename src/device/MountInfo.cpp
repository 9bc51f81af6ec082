/*
 * Turns Linux mountinfo text into MountEntry records. ReadMountInfo loads a whole file into one
 * string and hands it to ParseMountInfo, which splits each line on whitespace, finds the "-" that
 * separates the mount's own fields from the file-system ones, and decodes the \ooo escapes of the
 * mount point and the source with UnescapeMountField. A line without enough fields, without the
 * separator or without a "major:minor" device number is dropped, so one bad line never stops the
 * rest.
 */
#include "device/MountInfo.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kv {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

} // namespace

std::string UnescapeMountField(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash is decoded only when three octal digits follow it; "a\040b" becomes "a b"
        // since 0*64 + 4*8 + 0 = 32, while a shorter or non-octal sequence is copied as written.
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
            IsOctal(text[i + 3])) {
            out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<MountEntry> ParseMountInfo(const std::string& text)
{
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::vector<std::string> fields;
        std::string w;
        while (f >> w)
            fields.push_back(w);
        // id, parent, major:minor, root, mount point, options, optional
        // fields, "-", file system type, source, super options.
        auto sep = std::find(fields.begin(), fields.end(), "-");
        // At least six fields and, after the separator, both a type and a source are needed; the
        // super options after them are optional.
        if (fields.size() < 6 || sep == fields.end() || fields.end() - sep < 3)
            continue;
        MountEntry m;
        if (std::sscanf(fields[2].c_str(), "%u:%u", &m.major, &m.minor) != 2)
            continue;
        m.mountPoint = UnescapeMountField(fields[4]);
        m.fsType = *(sep + 1);
        m.source = UnescapeMountField(*(sep + 2));
        if (fields.end() - sep > 3)
            m.superOptions = *(sep + 3);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::vector<MountEntry> ReadMountInfo(const std::string& path)
{
    // A file that cannot be opened gives empty text and so no mounts.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

} // namespace kv
