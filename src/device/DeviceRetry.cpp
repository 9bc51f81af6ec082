/*
 * Turns a read error and the device's path into a language key, for the retry question and for the
 * stop cause. A silent or verdict error gets its own key only while the path still names an
 * attached device; anything else reads as a removal.
 */
#include "device/DeviceRetry.h"

#include "config/CfgTable.h"
#include "device/DevHandle.h"
#include "device/DeviceIo.h"

#include <sys/stat.h>

#include <string>

namespace {

// The path still names the device: a file that exists, or a block device
// whose kernel node is there with a size.
bool Attached(const WString& path)
{
    struct stat st {};
    // A file counts once stat succeeds; a block node also needs BlockDevicePresent for its
    // st_rdev.
    return ::stat(kv::U8(path).c_str(), &st) == 0 && (!S_ISBLK(st.st_mode) || kv::BlockDevicePresent(st.st_rdev));
}

} // namespace

bool IsSilentButAttached(const WString& path, uint32_t error)
{
    return error == uint32_t(kv::kDeviceSilentError) && Attached(path);
}

const char* DeviceRetryKey(const WString& path, uint32_t error)
{
    if (IsSilentButAttached(path, error))
        return "DevNotAnswering";
    if (kv::IsVerdictError(error) && Attached(path))
        return error == uint32_t(kv::kDeviceDeadError) ? "DevReadsNothing" : "DevFailsReads";
    return "UsbNeedRetry";
}

WString DeviceRetryText(const WString& name, const WString& path, uint32_t error)
{
    return name + u" " + GetLangText(kv::W(DeviceRetryKey(path, error)));
}

WString DeviceStopCause(const WString& path, uint32_t error)
{
    const std::string key = DeviceRetryKey(path, error);
    // Goes by the retry key, so a verdict on a detached path gives "DevStopGone".
    return GetLangText(key == "DevNotAnswering"   ? u"DevStopSilent"
                       : key == "DevFailsReads"   ? u"DevStopFailing"
                       : key == "DevReadsNothing" ? u"DevStopDead"
                                                  : u"DevStopGone");
}
