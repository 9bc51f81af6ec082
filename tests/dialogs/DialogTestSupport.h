// Shared by the dialog tests: answering the modal dialogs a test provokes,
// finding controls a screen reader could not name, and a device page and a
// USB monitor that only count.
#pragma once

#include "device/PartInfo.h"
#include "dialogs/DeviceMonitor.h"
#include "dialogs/MainPages.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>
#include <string>

class QWidget;

namespace kvtest {

// Records the URLs handed to the desktop (QDesktopServices::setUrlHandler
// with the slot "Open").
class UrlSpy : public QObject {
    Q_OBJECT
public slots:
    void Open(const QUrl& url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

// Acts on every modal dialog that opens while it lives (the window under
// test is shown, not run modally, so it is never one of them). A dialog
// whose act failed an assertion is rejected, so the test goes on to fail
// instead of waiting in it.
class ModalHandler {
public:
    explicit ModalHandler(std::function<void(QDialog*)> act);
    int count = 0;

private:
    std::function<void(QDialog*)> m_act;
    // Dialogs acted on that still exist (a new dialog may reuse the address
    // of one that is gone).
    std::vector<QPointer<QDialog>> m_seen;
    QTimer m_timer;
};

// Acts once on each modal dialog that opens, as a person at the keyboard
// would (after waiting a moment for it to become active); whatever is still
// open after the deadline is rejected, so a dialog that takes no key cannot
// hold a test.
class KeyDriver {
public:
    explicit KeyDriver(std::function<void(QDialog*)> act, int deadlineMs = 20000);
    QStringList seen; // class names, in the order the dialogs opened
    bool timedOut = false;

private:
    ModalHandler m_handler;
    QTimer m_late;
};

// Tab in the window until the focus is on the widget; false when it never
// gets there.
bool TabTo(QWidget* window, QWidget* target);

// Presses the first (1) or second (2) button of each skinned message box;
// any other dialog is rejected.
std::function<void(QDialog*)> Press(int button);

// The text a message box shows (skinned or plain); empty for other dialogs.
QString MessageText(QDialog* dlg);

// Every control a person can press or type into, shown and without a name,
// by class.
std::string UnnamedControls(QWidget* w);

// The texts a window shows (labels, buttons, edits, the rows and headers
// of its lists in view, texts its dialogs draw themselves) that no shown
// node of its accessible tree holds in a name, description or value: what
// a screen reader could not read ("" when none), joined by " | ".
std::string TextsMissingFromAccessibleTree(QWidget* top);

class FakeDevicePage : public CDevicePageBase {
public:
    using CDevicePageBase::CDevicePageBase;
    void AttachPanel() override { ++attaches; }
    void RefillPanel() override { ++refills; }
    void DetachPanelItems() override { ++detaches; }
    void RefreshDeviceList() override { ++refreshes; }
    bool ListsDevice(const QString& path) const override { return listed.contains(path); }
    int attaches = 0, refills = 0, detaches = 0, refreshes = 0;
    QStringList listed; // device paths of its records
};

// Usable volumes of 30 GB with a third free, "Volume 1" and on.
PartInfoList SampleVolumes(int count);
// The main window (its timer and device monitor off, 1130 x 820) on the
// program's device page in a recovery mode, listing the records; not shown.
std::unique_ptr<CKorvaneDlg> DevicePageWindow(const PartInfoList& records, int mode);

class FakeMonitor : public DeviceMonitor {
public:
    void Arrive() { emit UsbStorageArrived(); }
    void Remove() { emit UsbStorageRemoved(); }
    void Change(const QString& node) { emit DiskChanged(node); }
};

} // namespace kvtest
