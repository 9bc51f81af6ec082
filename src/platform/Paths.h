// Where the program's files live on Linux. Every folder can be overridden by
// an environment variable so tests run in scratch folders:
//   KV_PROGRAM_DIR  the folder of read-only resources (Base.dat, Recovery.dat)
//   KV_DATA_DIR     where files "beside the program" go when that is read-only
//   KV_CONFIG_DIR   the folder of the remembered-values INI file
//   KV_RUNTIME_DIR  the folder of the single-instance lock files
//   KV_TEMP_DIR     the folder of temporary files (copies opened by other programs)
#pragma once

#include <string>

namespace kv {

// Folder of the running executable (/proc/self/exe), or KV_PROGRAM_DIR.
// Always ends without a slash.
std::string ProgramDir();

// The folder for files the program writes beside itself: the program folder
// when writable, else $XDG_DATA_HOME/korvane (default ~/.local/share/korvane),
// or KV_DATA_DIR. Created on first use.
std::string WritableDataDir();

// The user's data folder: $XDG_DATA_HOME/korvane (default
// ~/.local/share/korvane), or KV_DATA_DIR; never the program folder. Saved
// scans and the last clone path live here. Created on first use.
std::string UserDataDir();

// $XDG_CONFIG_HOME (default ~/.config), or KV_CONFIG_DIR.
std::string ConfigDir();

// The user's runtime folder (single-instance locks): KV_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR, else (usual under sudo or pkexec) <home>/.cache/korvane/run
// of the process's user, made private with MakePrivateDir. Empty when no
// private folder can be had.
std::string RuntimeDir();
// The fallback runtime folder below a home folder, made private; empty when
// that fails.
std::string PrivateRuntimeDir(const std::string& home);

// Creates a folder (and its parents) that only this user can enter: the last
// level is created with mode 0700; an existing one must be a real folder
// (not a link) owned by the process's user and is narrowed to 0700. False
// when the folder cannot be had that way.
bool MakePrivateDir(const std::string& dir);

// The folder of temporary files: KV_TEMP_DIR, else $TMPDIR, else /tmp.
std::string TempDir();

// Value of an environment variable, or empty.
std::string EnvOr(const char* name, const std::string& fallback = {});

// Creates a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& dir);

} // namespace kv
