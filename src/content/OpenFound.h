// Opening a found file with the desktop's default program: the file is
// copied out of the device (the copy-out engine's one-file copy, in a
// worker behind the progress dialog) into a private temporary folder of
// this run (mode 0700, files 0600) and handed to the desktop's URL handler
// as a file URL. Programs, scripts and launchers are never handed over:
// their names, and copies whose first bytes show one, are refused with a
// message. Earlier copies are deleted before each new one unless another
// program still holds them; the folder goes at exit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "content/CopyOut.h"

enum OpenFileResult : int {
    OPEN_FAILED = 0,  // nothing opened; the caller says so ("OpenFileFailed")
    OPEN_DONE = 1,    // the copy was handed to the desktop
    OPEN_REFUSED = 2, // nothing opened; the user has already been told why
};

// The desktop's side (the Qt program implements it).
class OpenHost {
public:
    virtual ~OpenHost() = default;
    // Hands a local file to the default program; false when nothing took it.
    virtual bool OpenLocalFile(const std::string& path) = 0;
    // True when the desktop would run the file rather than show it (its
    // content type is a program, script or launcher).
    virtual bool IsLaunchable(const std::string& path) { (void)path; return false; }
};
// null restores the default, which opens nothing.
void SetOpenHost(OpenHost* host);

// Copies more than these (in number or bytes) still held by other programs
// block the next open.
constexpr uint32_t kMaxTempOpenFiles = 10;
constexpr uint64_t kMaxTempOpenBytes = 0x20000000;

int OpenFoundFile(uint32_t entry, uint32_t id);
int OpenFoundFileFrom(const CopySource& source, uint32_t entry, uint32_t id);
// The worker of an open: the one-file copy into job->folder.
int QuickOpenFileThread(SaveJob* job);
// Deletes the earlier copies no other program holds; 0 (after the message
// "CloseTempFileToOpenNew") when too many are still held.
int CloseTempFiles();
void AddTempFile(const std::string& path, uint64_t size);
// This run's temporary folder, made on first use (empty when it cannot be).
std::string TempOpenFolder();
// Removes the folder with every copy (at exit).
void RemoveTempOpenFolder();

// Names of programs, scripts and launchers, by their extension.
bool IsRefusedOpenName(WStringView name);
// First bytes of a program (ELF, PE), a script ("#!") or a desktop launcher.
bool IsRefusedOpenContent(std::span<const uint8_t> head);
// True while another open file description of the file exists (a program
// has it open or mapped).
bool IsFileInUse(const std::string& path);
