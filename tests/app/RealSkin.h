// The real skin and language texts of the built Recovery.dat (KV_BIN_DIR),
// for the screenshot tests, the folder the screenshots go to, and the main
// window the scan screenshots show.
#pragma once

#include <QString>

#include <memory>
#include <string>

class CKorvaneDlg;

// False when there is no built package to load. A non-empty edition is the
// "Version" a command line picked (SetEditionVersion).
bool LoadRealSkin(const std::u16string& edition = {});
// KV_SCREENSHOT_DIR (made when missing), else the build tree's screenshots
// folder beside KV_BIN_DIR, else ./screenshots: never the temporary folder,
// where nothing of a test may stay.
QString ShotDir();
// The main window at the found-file page's screenshot size, without its
// timer and device monitor and with an empty device page: the test starts
// the scans itself.
std::unique_ptr<CKorvaneDlg> MakeFoundPageShotWindow();
