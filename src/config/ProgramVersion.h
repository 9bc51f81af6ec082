// The program's version, build number and build date, as the reports, the
// start-up texts and the About dialog show them.
#pragma once

inline constexpr const char* kProgramVersion = "1.0.0";
inline constexpr unsigned kProgramBuild = 1000;
inline constexpr const char* kProgramBuildDate = "2026.12.1"; // year.month.day
