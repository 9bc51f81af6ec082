// USB storage arrival and removal, and changes of any disk, for the main
// window. The program's monitor reads the kernel's device events through
// libudev's netlink monitor (block disks only) on the window thread; tests
// drive a fake that emits the same signals. Without a udev daemon the
// monitor stays silent or cannot open: the program then works without it
// (Refresh still lists the devices, and a scan start sees a swapped medium).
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
    // The kernel reports a change of the disk at node ("/dev/sdb"): another
    // medium in its reader, another file behind a loop device.
    void DiskChanged(const QString& node);
};

enum class DeviceEventKind { None, UsbArrival, UsbRemoval, DiskChange };

// What one block-disk event means for the window: disks on a USB bus
// (their device path runs through a USB controller) when added or removed,
// and any disk when changed.
DeviceEventKind ClassifyDeviceEvent(const std::string& action, const std::string& devPath);

// The libudev monitor; null when it cannot be opened.
std::unique_ptr<DeviceMonitor> CreateUdevDeviceMonitor();
