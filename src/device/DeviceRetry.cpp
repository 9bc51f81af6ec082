#include "device/DeviceRetry.h"

#include "config/CfgTable.h"
#include "device/DevHandle.h"
#include "device/DeviceIo.h"

#include <sys/stat.h>

namespace {

// The path still names the device: a file that exists, or a block device
// whose kernel node is there with a size.
bool Attached(const WString& path)
{
    struct stat st {};
    return ::stat(kv::U8(path).c_str(), &st) == 0 && (!S_ISBLK(st.st_mode) || kv::BlockDevicePresent(st.st_rdev));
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
