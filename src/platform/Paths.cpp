#include "platform/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace kv {

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

static std::string StripSlash(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string ProgramDir()
{
    if (std::string o = EnvOr("KV_PROGRAM_DIR"); !o.empty())
        return StripSlash(o);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return ".";
    return StripSlash(exe.parent_path().string());
}

static std::string HomeDir()
{
    if (std::string h = EnvOr("HOME"); !h.empty())
        return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

bool MakeDirs(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::is_directory(dir, ec);
}

std::string WritableDataDir()
{
    std::string dir = EnvOr("KV_DATA_DIR");
    if (dir.empty()) {
        std::string prog = ProgramDir();
        if (access(prog.c_str(), W_OK) == 0)
            return prog;
        dir = EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share") + "/korvane";
    }
    dir = StripSlash(dir);
    MakeDirs(dir);
    return dir;
}

std::string ConfigDir()
{
    if (std::string o = EnvOr("KV_CONFIG_DIR"); !o.empty())
        return StripSlash(o);
    return StripSlash(EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config"));
}

std::string RuntimeDir()
{
    if (std::string o = EnvOr("KV_RUNTIME_DIR"); !o.empty())
        return StripSlash(o);
    return StripSlash(EnvOr("XDG_RUNTIME_DIR", "/tmp"));
}

} // namespace kv
