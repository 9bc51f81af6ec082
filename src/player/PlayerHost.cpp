#include "player/PlayerHost.h"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>

std::string PlayerLibraryPath()
{
    // The file holding this very function: the program itself. dladdr names
    // the main program as it was started (maybe relative, maybe bare), so
    // only an absolute name is taken; else the kernel's link to it.
    std::filesystem::path file;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PlayerLibraryPath), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
        file = info.dli_fname;
    } else {
        std::error_code ec;
        file = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    if (file.empty())
        return kPlayerLibraryName; // the loader's search order finds it, or not
    return (file.parent_path() / kPlayerLibraryName).string();
}

bool PlayerFactory::LoadPlayerLibrary()
{
    if (m_started)
        return true;
    if (!m_module)
        // Never unmapped: the media library's own threads and cached state
        // may outlive the player's stop, and code must not vanish under them.
        m_module = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m_module)
        return false;
    m_start = reinterpret_cast<PlayerStartFn>(dlsym(m_module, "start"));
    m_get = reinterpret_cast<PlayerGetFn>(dlsym(m_module, "get"));
    m_stop = reinterpret_cast<PlayerStopFn>(dlsym(m_module, "stop"));
    m_fetch = reinterpret_cast<PlayerFetchFn>(dlsym(m_module, "fetch"));
    if (!m_start || !m_get || !m_stop || !m_fetch) {
        Unload();
        return false;
    }
    m_start(nullptr);
    m_started = true;
    return true;
}

MediaPlayer* PlayerFactory::GetPlayer()
{
    return LoadPlayerLibrary() ? m_get() : nullptr;
}

void* PlayerFactory::Fetch()
{
    return LoadPlayerLibrary() ? m_fetch() : nullptr;
}

void PlayerFactory::Unload()
{
    if (m_started) {
        m_started = false;
        m_stop();
    }
    if (m_module)
        dlclose(m_module);
    m_module = nullptr;
    m_start = nullptr;
    m_get = nullptr;
    m_stop = nullptr;
    m_fetch = nullptr;
}

void PlayerFactory::SetLibraryPath(std::string path)
{
    Unload();
    m_path = std::move(path);
}

PlayerFactory& ThePlayerFactory()
{
    static PlayerFactory factory;
    return factory;
}

bool SetMediaPath(MediaOpenParams* record, const char16_t* name)
{
    if (!record || !name)
        return false;
    const size_t length = std::char_traits<char16_t>::length(name);
    if (length >= std::size(record->name))
        return false;
    std::memcpy(record->name, name, (length + 1) * sizeof(char16_t));
    struct stat st;
    if (::stat(kv::U8(WStringView(name, length)).c_str(), &st) != 0)
        return false;
    record->fileSize = int64_t(st.st_size);
    return true;
}

bool FillMediaOpenParams(MediaOpenParams& r, WStringView name, int32_t extentCount, const MediaExtent* extents,
                         const std::string& devicePath, uint64_t dataSize)
{
    r = MediaOpenParams{};
    r.reserved4 = -1;
    r.reserved8 = -1;
    r.fileSize = -1;
    r.reserved24 = -1;
    r.reserved40 = -1.0;
    r.reserved104 = -1;
    const WString terminated(name);
    SetMediaPath(&r, terminated.c_str());
    if (extentCount <= 0 || !extents)
        return true;
    if (devicePath.size() >= sizeof r.devicePath || devicePath.find('\0') != std::string::npos)
        return false;
    r.extentCount = extentCount;
    r.extents = extents;
    r.dataSize = dataSize;
    std::memcpy(r.devicePath, devicePath.c_str(), devicePath.size() + 1);
    return true;
}
