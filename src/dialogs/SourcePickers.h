// What the device panel's source buttons ask of the desktop when they turn
// into a scan source (saved scan, folder, disk image, recycle bin, desktop).
// The pickers themselves are members of the panel's root item (CCtrlDev,
// dialogs/DevicePanel.h), which keeps the records they choose from.
#pragma once

#include "device/PartInfo.h"

#include <QString>

#include <functional>

// What the source pickers ask of the desktop. The defaults open the
// system's dialogs; tests give scripted ones.
struct SourcePickerHooks {
    // The chosen folder, or empty when cancelled.
    std::function<QString(const QString& title)> browseFolder;
    // The chosen disk image file, or empty when cancelled.
    std::function<QString()> pickImageFile;
    std::function<QString()> desktopFolder;
    // The user's trash folder, whose volume the recycle-bin source scans.
    std::function<QString()> trashFolder;
    // The saved-scan manager: the date text of the saved scan to load, or
    // empty.
    std::function<QString(const PartInfoList& records)> pickSavedScan;
};
SourcePickerHooks DefaultSourcePickerHooks();
