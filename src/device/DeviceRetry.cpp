#include "device/DeviceRetry.h"

#include "config/CfgTable.h"
#include "device/DevHandle.h"
#include "device/DeviceIo.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The path still names the device: a file that exists, or a block device
// whose kernel node is there with a size.
bool Attached(const WString& path)
{
    struct stat st {};
    if (::stat(kv::U8(path).c_str(), &st) != 0)
        return false;
    if (!S_ISBLK(st.st_mode))
        return true;
    std::string size;
    if (!kv::ReadSysfsLine(kv::SysfsRoot() + "/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                               std::to_string(minor(st.st_rdev)) + "/size",
                           size))
        return false;
    return std::strtoull(size.c_str(), nullptr, 10) != 0;
}

} // namespace

bool IsSilentButAttached(const WString& path, uint32_t error)
{
    return error == uint32_t(kv::kDeviceSilentError) && Attached(path);
}

WString DeviceRetryText(const WString& name, const WString& path, uint32_t error)
{
    return name + u" " + GetLangText(IsSilentButAttached(path, error) ? u"DevNotAnswering" : u"UsbNeedRetry");
}
