// USB storage arrival and removal for the main window. The program's monitor
// reads the kernel's device events through libudev's netlink monitor (block
// disks only) on the window thread; tests drive a fake that emits the same
// signals. Without a udev daemon the monitor stays silent or cannot open:
// the program then works without it (Refresh still lists the devices).
#pragma once

#include <QObject>

#include <memory>
#include <string>

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void UsbStorageArrived();
    void UsbStorageRemoved();
};

enum class DeviceEventKind { None, UsbArrival, UsbRemoval };

// What one block-disk event means for the window: only disks on a USB bus
// count (their device path runs through a USB controller), only when added
// or removed.
DeviceEventKind ClassifyDeviceEvent(const std::string& action, const std::string& devPath);

// The libudev monitor; null when it cannot be opened.
std::unique_ptr<DeviceMonitor> CreateUdevDeviceMonitor();
