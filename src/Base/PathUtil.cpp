/*
 * Path helpers for Linux: the program folder, joining and splitting paths (Windows paths
 * included), and checking or creating folders through stat and mkdir.
 */
#include "Base/PathUtil.h"

#include "Base/TextUtil.h"
#include "platform/Paths.h"

#include <cerrno>
#include <sys/stat.h>

WString GetProgramDir()
{
    const std::string dir = kv::ProgramDir();
    if (dir.empty())
        return {};
    WString out = kv::W(dir);
    // The '/' is added only when the folder text lacks it.
    if (out.back() != u'/')
        out += u'/';
    return out;
}

WString JoinPath(WStringView folder, WStringView name)
{
    WString out(folder);
    if (!out.empty() && out.back() != u'/' && out.back() != u'\\')
        out += u'/';
    out += name;
    return out;
}

// Example: "C:\dir\sub\file.txt" loses "C:", then each pass drops one separator and takes the text
// up to the next one. A remainder shorter than 2 characters, such as a trailing "\", returns 0
// with the folders already listed.
int SplitPath(WStringView pathIn, std::vector<WString>& parts)
{
    WString path(pathIn);
    TrimBlanks(path);
    if (const size_t colon = path.find(u':'); colon != WString::npos)
        path.erase(0, colon + 1);
    const auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    WStringView rest(path);
    for (;;) {
        if (rest.size() < 2)
            return 0;
        if (isSep(rest.front()))
            rest.remove_prefix(1);
        size_t sep = WStringView::npos;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (isSep(rest[i])) {
                sep = i;
                break;
            }
        }
        if (sep == WStringView::npos)
            break;
        // A doubled separator leaves one at the front; the next pass drops it.
        if (sep == 0)
            continue; // doubled separator
        parts.emplace_back(rest.substr(0, sep));
        rest.remove_prefix(sep);
    }
    parts.emplace_back(rest);
    return 1;
}

int IsPathExist(WStringView path)
{
    if (path.empty())
        return 0;
    struct stat st;
    return ::stat(kv::U8(path).c_str(), &st) == 0 ? 1 : 0;
}

static bool MakeOneDir(const WString& path)
{
    // The mode 0777 is reduced by the process umask.
    return ::mkdir(kv::U8(path).c_str(), 0777) == 0;
}

int MakeSureDirExists(WString& path)
{
    if (IsPathExist(path) || MakeOneDir(path))
        return 1;
    WString fixed = path;
    // Only the repaired form is tried as a fallback, and it replaces the caller's path only when
    // that folder is made.
    if (FixFileNameChars(fixed) && MakeOneDir(fixed)) {
        path = fixed;
        return 1;
    }
    return 0;
}
