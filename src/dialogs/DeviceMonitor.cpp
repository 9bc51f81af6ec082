/*
 * Turns the kernel's block-disk events from libudev into the monitor's three signals.
 * CreateUdevDeviceMonitor opens a netlink monitor filtered to block disks and hands it, with its
 * udev context, to UdevDeviceMonitor, which owns both and releases them in its destructor. A
 * socket notifier on the monitor's descriptor calls ReadEvents on the window thread. ReadEvents
 * classifies each event with ClassifyDeviceEvent and emits at most one signal per event.
 */
#include "dialogs/DeviceMonitor.h"

#include <QSocketNotifier>

#include <libudev.h>

// The order of the tests matters. "change" is checked before the USB test, so a changed USB disk
// is DiskChange, not a USB event. An "add" or "remove" whose path has no "/usb" is None; for
// example, ("add", a path containing "/usb") gives UsbArrival.
DeviceEventKind ClassifyDeviceEvent(const std::string& action, const std::string& devPath)
{
    if (action == "change")
        return DeviceEventKind::DiskChange;
    if (devPath.find("/usb") == std::string::npos)
        return DeviceEventKind::None;
    if (action == "add")
        return DeviceEventKind::UsbArrival;
    if (action == "remove")
        return DeviceEventKind::UsbRemoval;
    return DeviceEventKind::None;
}

namespace {

class UdevDeviceMonitor : public DeviceMonitor {
public:
    UdevDeviceMonitor(udev* context, udev_monitor* monitor)
        : m_udev(context), m_monitor(monitor),
          m_notifier(udev_monitor_get_fd(monitor), QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { ReadEvents(); });
    }
    ~UdevDeviceMonitor() override
    {
        // The notifier is switched off before the monitor is released, so the descriptor is no
        // longer watched once udev_monitor_unref has run.
        m_notifier.setEnabled(false);
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
    }

private:
    void ReadEvents()
    {
        // The socket is non-blocking: take every event that is waiting.
        while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
            const char* action = udev_device_get_action(device);
            const char* path = udev_device_get_devpath(device);
            const char* node = udev_device_get_devnode(device);
            const DeviceEventKind kind = ClassifyDeviceEvent(action ? action : "", path ? path : "");
            // The action and path are classified, and the node is copied into a QString, before
            // udev_device_unref. The char pointers belong to the device record.
            const QString changed =
                kind == DeviceEventKind::DiskChange && node ? QString::fromLocal8Bit(node) : QString();
            udev_device_unref(device);
            if (kind == DeviceEventKind::UsbArrival)
                emit UsbStorageArrived();
            else if (kind == DeviceEventKind::UsbRemoval)
                emit UsbStorageRemoved();
            else if (!changed.isEmpty())
                emit DiskChanged(changed);
        }
    }

    udev* m_udev;
    udev_monitor* m_monitor;
    QSocketNotifier m_notifier;
};

} // namespace

std::unique_ptr<DeviceMonitor> CreateUdevDeviceMonitor()
{
    udev* context = udev_new();
    if (!context)
        return nullptr;
    // On any failure after udev_new, the monitor (when one was made) and the context are both
    // released. Null then tells the caller to work without a monitor.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor)
            udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<UdevDeviceMonitor>(context, monitor);
}
