// Saving and resuming a deep scan: the saved-scan hooks of the scan, the
// save behind the progress dialog, and the wiring of this folder (saved
// scans and the disk clone) into the engine.
#pragma once

#include <string>

#include "Base/RunState.h"
#include "platform/Utf.h"

// Installs the scan's saved-scan hooks and, when the base setting Version is
// "DiskClone", the clone worker (InstallEngine calls it).
void InstallScanSave();

// Runs a save behind the progress display: the Qt program installs its
// progress dialog (called from any thread, it must show the dialog on the
// interface thread and return when the word is stop or done); the default
// waits.
using ScanSaveProgressRunner = void (*)(RunState& resultWord);
void SetScanSaveProgressRunner(ScanSaveProgressRunner runner);

// Saves the current scan (its store must not change meanwhile: the scan is
// paused or its blocks are done). True when the data file and its index
// entry were written.
bool SaveDiskScanData();
// The save itself, on the calling thread: the data file (whole or not at
// all) in the saved-scan folder, then its index entry. Refused when that
// folder lies on the device being scanned.
bool SaveScanDataToFile();
// Loads a saved scan into the run; false with the reason in why.
bool LoadSavedScan(RunState& runState, const std::string& dataPath, WString& why);
