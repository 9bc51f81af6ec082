// What the user is told of a device that a read could not reach: it went
// away (the user may reconnect it), or it is still attached and has stopped
// answering (a failing disk that retries a damaged sector for minutes), or
// fails every read (a stick that died, a disk pulled behind a hub that keeps
// its node). Telling the last two as a removal sends the user to unplug a
// disk that is there.
#pragma once

#include <cstdint>

#include "platform/Utf.h"

// A read refused because the device has been silent past the limit
// (kv::kDeviceSilentError) while its node is still there.
bool IsSilentButAttached(const WString& path, uint32_t error);

// The language key of the retry question: "DevNotAnswering" for a device
// silent but attached, "DevFailsReads" for one attached that fails every
// read ("DevReadsNothing" when nothing of it has read), else "UsbNeedRetry".
const char* DeviceRetryKey(const WString& path, uint32_t error);
// The retry question: "<name> " and the text of that key.
WString DeviceRetryText(const WString& name, const WString& path, uint32_t error);
// Why reads of the device ended, for the end messages of a run that it
// ended: "the device fails every read ..." ("DevStopFailing", and
// "DevStopDead" when nothing of it has read), "... stopped answering"
// ("DevStopSilent") or "... went away" ("DevStopGone").
WString DeviceStopCause(const WString& path, uint32_t error);
