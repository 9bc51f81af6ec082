// The device panel of the device page: one window (CDevWnd) that draws a
// small tree of owner-drawn items: groups of tiles for the volumes, the
// partitions and free regions, the disks, and a row of source buttons
// (saved scan, folder, disk image, recycle bin, desktop). The root item
// (CCtrlDev) keeps the shown records, the selection and the source pickers
// that turn a button into a scan source, and resolves the selection into
// the record that the scan start uses. The items are in DeviceTiles, the
// pickers in SourcePickers.
#pragma once

#include "CkCtrl/FocusCue.h"
#include "dialogs/DeviceTiles.h"
#include "dialogs/SourcePickers.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class CCtrlDev : public CCtrlBase {
public:
    CCtrlDev();
    void Draw(QPainter& p) override;
    int OnMouse(PanelMouse message, QPoint point) override;
    void Notify(int code, uint32_t id) override;
    void SetItemRect(const QRect& rect) override;
    void InvalidateItemRect(const QRect& rect) override;

    // Rebuilds the whole tree from the page's list.
    void SetPartList(const PartInfoList& records);
    // Rebuilds the tree for a new list of devices while the user works on
    // it (a listing that goes on): the picked sources, the selection, the
    // keyboard's place and the folded groups stay.
    void UpdateDevices(const PartInfoList& devices);
    const PartInfoList& Records() const { return m_records; }
    // Makes an item the selection; a source button then runs its picker.
    void SelectItem(uint32_t id);
    uint32_t SelectedId() const { return m_selectedId; }
    // The items a user can reach, in order: each group's header and, while
    // it is open, its tiles.
    std::vector<uint32_t> ReachableItems() const;
    // The item the keyboard is on (0: none yet); the last one clicked.
    uint32_t FocusedId() const { return m_focusedId; }
    void SetFocusedId(uint32_t id) { m_focusedId = id; }
    // The record of the selected item; 0 after a message.
    int ResolveSelection(PartInfo& out);

    void SetPickerHooks(SourcePickerHooks hooks) { m_hooks = std::move(hooks); }
    // The pickers: 1 when a source was picked and its button named.
    int PickSavedScanSource();
    int PickFolderSource();
    int PickImageSource();
    int PickRecycleBinSource();
    int PickDesktopSource();
    // The volume record whose mount point holds the path ("AllRecycleBin":
    // the volume of the user's trash, else the first volume); 0 after the
    // message "SelInvalidScanDir".
    int ResolvePathToVolume(const QString& path, PartInfo& out);
    // A disk-image record of a file; 0 after "OpenFileFailed" or "ImgTooSmall".
    int OpenImageSource(const QString& path, PartInfo& out);
    int FindRecordForItem(const SourceKey& key, PartInfo& out) const;
    // The record of the saved scan of that date: its device (an image opened
    // again, a folder's volume, a listed record) with the scan's data file;
    // 0 after "LoadScanSaveFailed".
    int LoadSavedScanSource(const QString& dateText, PartInfo& out);
    // The group of the source buttons and the groups of the records.
    CCtrlGroup* Group(int kind) const;

private:
    int RunPicker(int kind);
    int StoreSource(PartInfo record);
    // The item that stands for a source (a header: its group's kind); 0 when none.
    uint32_t FindIdByKey(const SourceKey& key, int headerKind) const;

    uint32_t m_selectedId = 0;
    uint32_t m_focusedId = 0;
    PartInfoList m_records;
    SourcePickerHooks m_hooks;
};

// The panel window: white, framed, double-buffered; feeds the root with the
// mouse and the keyboard (arrows move among the items, Enter and Space
// choose) and hands the scan-starting notifications to its owner.
class CDevWnd : public QWidget {
    Q_OBJECT
public:
    explicit CDevWnd(QWidget* parent = nullptr);
    ~CDevWnd() override;
    CCtrlDev& Root() { return m_root; }
    // Lays the tree out in the client area when it is at least 400 x 300.
    void LayoutItems();
    // Queues a notification for the owner (delivered after the mouse call).
    void PostNotify(int code, uint32_t id);
    // Runs a step after the current mouse call has returned.
    void Post(std::function<void()> step);
    // The item tree was rebuilt or emptied: screen readers read it anew.
    void OnItemsRebuilt();

signals:
    // CTRL_NOTIFY_DBLCLK or CTRL_NOTIFY_SOURCE_PICKED, from the event loop.
    void DevWndNotify(int code, uint32_t id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Puts the keyboard on an item and tells screen readers.
    void MoveFocus(uint32_t id);
    // The item in the next row down (1) or up (-1): the one in the same
    // column, else the nearest; the item itself at the last or first row.
    int RowNeighbour(const std::vector<uint32_t>& ids, int from, int direction);
    CCtrlDev m_root;
    CFocusCue m_focusCue;
};
