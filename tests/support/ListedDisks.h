// The device listing sees the test's own disks alone: a folder of links to
// their sysfs folders stands in for /sys/block, so disks of other tests
// running beside it (some of which hang, others fail every read and count
// each try) never reach it and are never read by it. The partition nodes
// made for the disks by `partx -a` go with it; the folder listed before comes
// back.
#pragma once

#include <string>
#include <vector>

#include "device/DevEnum.h"
#include "support/TestSupport.h"

namespace kvtest {

class ListedDisks {
public:
    // devices: "/dev/loopN" each; partitioned: those whose nodes `partx -a`
    // made, deleted at the end.
    ListedDisks(const fs::path& folder, const std::vector<std::string>& devices,
                std::vector<std::string> partitioned = {})
        : m_partitioned(std::move(partitioned)), m_previous(Current())
    {
        fs::create_directories(folder);
        for (const std::string& dev : devices) {
            const std::string name = fs::path(dev).filename().string();
            fs::create_directory_symlink("/sys/block/" + name, folder / name);
        }
        Current() = folder.string();
        SetDevEnumBlockFolder(Current());
    }
    ~ListedDisks()
    {
        Current() = m_previous;
        SetDevEnumBlockFolder(m_previous);
        for (const std::string& dev : m_partitioned)
            Run("partx -d " + dev);
    }
    ListedDisks(const ListedDisks&) = delete;
    ListedDisks& operator=(const ListedDisks&) = delete;

private:
    // The folder the listing walks now; empty: the system's.
    static std::string& Current()
    {
        static std::string folder;
        return folder;
    }

    std::vector<std::string> m_partitioned;
    std::string m_previous;
};

} // namespace kvtest
