// The real skin and language texts of the built Recovery.dat (KV_BIN_DIR),
// for the screenshot tests, and the folder the screenshots go to.
#pragma once

#include <QString>

// False when there is no built package to load.
bool LoadRealSkin();
// KV_SCREENSHOT_DIR (made when missing), else the temporary folder.
QString ShotDir();
