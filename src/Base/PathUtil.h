// Paths and folders. On Linux the separator is '/'; folder texts from the
// program end in '/'. SplitPath also reads Windows paths found on disks.
#pragma once

#include "platform/Utf.h"

#include <vector>

// The program's folder with a trailing '/' (KV_PROGRAM_DIR overrides it);
// empty when it cannot be found.
WString GetProgramDir();
// folder + '/' + name, without the '/' when the folder is empty or already
// ends in '/' or '\'. The name is taken as it is: clean names from a device
// first (kv::CleanFileName).
WString JoinPath(WStringView folder, WStringView name);
// "C:\dir\sub\file.txt" -> dir, sub, file.txt and 1 ('\' and '/' both
// separate; everything up to the first ':' is dropped). A path ending in a
// separator returns 0 after listing its folders.
int SplitPath(WStringView path, std::vector<WString>& parts);
// 1 when a file or folder exists at the path.
int IsPathExist(WStringView path);
// 1 when the folder exists or its last level could be created (parents must
// exist); when creating fails, retries once with the last level repaired by
// FixFileNameChars and writes the repaired path back.
int MakeSureDirExists(WString& path);
