// Crash reports. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT;
// an uncaught exception ends in abort) writes a short text report of our own
// into the data folder: the version and build, the signal, its code and
// address, and the backtrace of the crashing thread. The handler only writes
// that file, with calls that are safe in a signal handler (the folder is
// opened and the name prepared beforehand); the process then dies of the
// signal as it would have. The next start sends the report to the report
// server, and only when the user joined the improvement programme and a
// server is configured; otherwise it stays where it is, and only the newest
// few are kept.
//
// Report names: "<build><brand>6_0_<machine id>", cut to 54 bytes, and
// "_HHMM.dmp" with the local hour and minute of the crash.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Utf.h"

// Reports are sent only from 1 byte to below this size.
constexpr uint32_t kMaxDumpBytes = 0x40000;
// Reports kept in the folder at most; the oldest go first.
constexpr size_t kMaxKeptDumps = 5;
constexpr uint32_t kDumpNameOffset = 10; // in the dump packet
constexpr uint32_t kDumpNameBytes = 64;
constexpr uint32_t kDumpDataOffset = 74;

// Installs the handler, with reports going into folder. Call first in main,
// before any other thread exists. False when the folder cannot be opened
// (the handler then writes nothing).
bool InstallCrashHandler(const std::string& folder);
// The name's fixed part from the configuration; brands of the Pomrel group
// give only the first character of the brand. Separators and controls
// become '_'.
std::string MakeDumpFileStem(const WString& brand, bool pomrelGroup, const WString& machineId);
// Uses the stem for reports from now on (after the configuration loaded).
void SetCrashReportName(const std::string& stem);
// A crash while this flag is set (the program is closing) writes nothing.
void SetCrashExitingFlag(const std::atomic<int32_t>* exiting);

// True for a name the handler writes (the other files of the folder are not
// ours to send or delete).
bool IsDumpFileName(const std::string& name);
// Our reports in the folder (plain files, no links), oldest first.
std::vector<std::string> FindDumpFiles(const std::string& folder);
// Sends one report in a dump packet and deletes it once it went; a report of
// 0 bytes or of kMaxDumpBytes or more is deleted unsent. 1 when it was sent.
int32_t UploadDumpFile(const std::string& path);
// The start-up step: keeps the newest kMaxKeptDumps reports and sends the
// oldest one (one per start).
void UploadLeftoverDumps(const std::string& folder);
