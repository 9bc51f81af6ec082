// Small pieces the FAT and exFAT parsers share: the ParseFileSys gate, the
// code page of 8-bit names and the count of found nodes that the scan shows
// as progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "Base/RunState.h"

namespace kv {

// The brand setting ParseFileSys is exactly "1".
bool FileSysParsingEnabled();

// Takes the base setting CodePage (an iconv name such as "CP437" or "CP936")
// into kv::SetLegacyCodePage when it is set; the default stays CP437.
void ApplyCodePageSetting();

// Found nodes are counted by kind for the scan's progress. The scan sits
// above the parsers and installs its counter (CountFoundNodeKind) here; no
// counter, no count.
using FoundNodeCounter = void (*)(uint16_t nodeFlags);
void SetFoundNodeCounter(FoundNodeCounter counter);
FoundNodeCounter GetFoundNodeCounter();
void CountFoundNode(uint16_t nodeFlags);

} // namespace kv
