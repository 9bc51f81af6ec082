/*
 * An empty AnalyseLogFile: the call leaves the partition untouched.
 */
#include "ParseFileSystem/ParseNtfs/NtfsLogSeam.h"

void AnalyseLogFile(std::atomic<int>* /*runState*/, PartInfo& /*part*/) {}
