// The $LogFile analysis that runs after the MFT pass and before the tree is
// built. It does nothing yet: the log reader and its replay land later and
// replace this definition.
#pragma once

#include <atomic>

#include "device/PartInfo.h"

void AnalyseLogFile(std::atomic<int>* runState, PartInfo& part);
