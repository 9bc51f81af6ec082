/*
 * Works out the program's folders (program, data, config, runtime, temp) in a fixed order: a KV_
 * override variable first, then the XDG variable, then a folder under the user's home, with
 * trailing slashes trimmed. The data folders are created when asked for. If no variable names the
 * runtime folder, it is a private folder under the effective user's home, which MakePrivateDir
 * creates and checks.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    // An empty value counts as unset, so a variable set to nothing falls back like a missing one.
    return v && *v ? std::string(v) : fallback;
}

static std::string StripSlash(std::string s)
{
    // Stops at one character so "/" stays the root; for example "a//" becomes "a".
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
    // If the link cannot be read, "." (the working directory) is used.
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
        // The program folder is used when it is writable; otherwise the XDG data folder under
        // "korvane" is used.
        if (access(prog.c_str(), W_OK) == 0)
            return prog;
        dir = EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share") + "/korvane";
    }
    dir = StripSlash(dir);
    MakeDirs(dir);
    return dir;
}

std::string UserDataDir()
{
    std::string dir = EnvOr("KV_DATA_DIR");
    if (dir.empty())
        dir = EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share") + "/korvane";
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

bool MakePrivateDir(const std::string& dir)
{
    if (dir.empty())
        return false;
    const std::filesystem::path path(dir);
    // Parent folders get default modes; only the last folder is made with mode 0700.
    if (path.has_parent_path() && path.parent_path() != path && !MakeDirs(path.parent_path().string()))
        return false;
    // EEXIST is accepted, so a folder that already exists goes on to the owner and mode checks.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // Opened without following a link, so the checks and the mode change act
    // on the folder itself, never on what a planted link points to.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // Fails for anything that is not a folder owned by the effective user.
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // Group and other bits are removed, for example 0755 becomes 0700.
    if (ok && (st.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

std::string PrivateRuntimeDir(const std::string& home)
{
    if (home.empty())
        return {};
    // For example, home "/home/u/" gives "/home/u/.cache/korvane/run"; the result is empty when
    // the folder cannot be made private.
    const std::string dir = StripSlash(home) + "/.cache/korvane/run";
    return MakePrivateDir(dir) ? dir : std::string();
}

std::string RuntimeDir()
{
    if (std::string o = EnvOr("KV_RUNTIME_DIR"); !o.empty())
        return StripSlash(o);
    if (std::string xdg = EnvOr("XDG_RUNTIME_DIR"); !xdg.empty())
        return StripSlash(xdg);
    // Never a shared folder such as /tmp, where another user could create
    // the lock first: the home of the user the process runs as (not $HOME,
    // which sudo may leave pointing at the caller's home).
    const passwd* pw = getpwuid(geteuid());
    return PrivateRuntimeDir(pw && pw->pw_dir ? pw->pw_dir : "");
}

std::string TempDir()
{
    if (std::string o = EnvOr("KV_TEMP_DIR"); !o.empty())
        return StripSlash(o);
    // An empty TMPDIR falls back to /tmp.
    return StripSlash(EnvOr("TMPDIR", "/tmp"));
}

} // namespace kv
