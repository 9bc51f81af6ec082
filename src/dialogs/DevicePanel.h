// The device panel of the device page: one window (CDevWnd) that draws a
// small tree of owner-drawn items: groups of tiles for the volumes, the
// partitions and free regions, the disks, and a row of source buttons
// (saved scan, folder, disk image, recycle bin, desktop). The root item
// (CCtrlDev) keeps the shown records, the selection and the source pickers
// that turn a button into a scan source, and resolves the selection into
// the record that the scan start uses.
#pragma once

#include "device/PartInfo.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QPainter;
class CDevWnd;

// Notifications passed up the item tree; the last two also reach the host.
enum CtrlNotify : int {
    CTRL_NOTIFY_CLICK = 1145,
    CTRL_NOTIFY_DBLCLK = 1146,
    CTRL_NOTIFY_RELAYOUT = 1147,
    CTRL_NOTIFY_SOURCE_PICKED = 1148,
};

// Item kinds: partition tile 1, disk tile 4, source button 5 until its
// creator names it, then the PartKind of its source (6-10). A group has the
// kind of the records it holds (1, 2, 4) or 5 for the source buttons.
enum CtrlKind : int { CTRL_KIND_PART = 1, CTRL_KIND_REGIONS = 2, CTRL_KIND_DISK = 4, CTRL_KIND_BUTTON = 5 };

enum class PanelMouse { Move, Down, Up, DblClk };

// What a tile or button stands for: the record kind, its path (volume path,
// device path, source path, or a saved scan's date text) and first sector.
struct SourceKey {
    int kind = 0;
    QString path;
    uint64_t firstSector = 0;
};

class CCtrlBase {
public:
    explicit CCtrlBase(CCtrlBase* parent = nullptr);
    virtual ~CCtrlBase() = default;
    CCtrlBase(const CCtrlBase&) = delete;
    CCtrlBase& operator=(const CCtrlBase&) = delete;

    virtual int Create(CDevWnd* host);
    virtual void Draw(QPainter& p) { Q_UNUSED(p); }
    // The tiles' state machine; 1 when the call was taken.
    virtual int OnMouse(PanelMouse message, QPoint point);
    // What a completed click does (also Enter, Space and a screen reader's
    // press): a tile or button becomes the selection and tells its parent.
    virtual void Activate();
    // Passes the call to the parent item.
    virtual void Notify(int code, uint32_t id);
    // Clears the selection of every item but the one with this id.
    virtual void SelectById(uint32_t id);
    virtual void Measure(int cx, int cy) { Q_UNUSED(cx); Q_UNUSED(cy); }
    virtual QSize GetSize() const { return m_visible ? m_wantedSize : QSize(0, 0); }
    virtual void SetItemRect(const QRect& rect) { m_rect = rect; }
    virtual void InvalidateItemRect(const QRect& rect);
    // Frees the whole subtree: nothing is drawn or hit until it is rebuilt.
    virtual void DeleteAllChildren() { m_children.clear(); }
    virtual void SetKind(int kind) { m_kind = kind; }
    // Two lines a screen reader reads for the item (empty: not announced).
    virtual QString AccessibleText() const { return {}; }

    // The kind of the item with that id in this subtree (this item first), 0 when none.
    int FindKindById(uint32_t id) const;
    bool FindKeyById(uint32_t id, SourceKey& out) const;
    // Sets the text of the first item of that kind; false when none.
    bool SetTextByKind(int kind, const QString& text);
    CCtrlBase* FindById(uint32_t id);

    uint32_t Id() const { return m_id; }
    int Kind() const { return m_kind; }
    const QString& Text() const { return m_text; }
    const QRect& Rect() const { return m_rect; }
    int MouseState() const { return m_mouseState; }
    bool IsSelected() const { return m_selected; }
    const std::vector<std::unique_ptr<CCtrlBase>>& Children() const { return m_children; }

protected:
    // The source a tile or button stands for (kind 0: none).
    virtual SourceKey Key() const { return {}; }
    // One step of the hover and press states (redrawn when they change);
    // true when a press was released on the item.
    bool TrackMouse(PanelMouse message, QPoint point);
    CCtrlBase* AddChild(std::unique_ptr<CCtrlBase> child);

    bool m_visible = true;
    CDevWnd* m_host = nullptr;
    CCtrlBase* m_parent;
    uint32_t m_id;
    QRect m_rect;
    int m_mouseState = 0; // 0 normal, 1 hover, 2 pressed
    bool m_selected = false;
    QSize m_wantedSize;
    std::vector<std::unique_ptr<CCtrlBase>> m_children;
    int m_kind = 0;
    QString m_text;
};

// A group's header: the expand glyph and the group's caption.
class CCtrlShowDevBtn : public CCtrlBase {
public:
    explicit CCtrlShowDevBtn(CCtrlBase* parent);
    void Draw(QPainter& p) override;
    int OnMouse(PanelMouse message, QPoint point) override;
    // Opens or closes the group.
    void Activate() override;
    void Measure(int cx, int cy) override;
    QString AccessibleText() const override;
    bool IsExpanded() const { return m_expanded; }
    QString Caption() const;

private:
    QFont m_font;
    QImage m_glyphs, m_left, m_right;
    bool m_expanded = true;
};

// The tile of a volume, a partition or a free region.
class CCtrlPartInfo : public CCtrlBase {
public:
    explicit CCtrlPartInfo(CCtrlBase* parent);
    void SetInfo(const PartInfo& record);
    void Draw(QPainter& p) override;
    QString AccessibleText() const override;
    QString InfoLine() const;
    // Width of the used part of the capacity bar; -1 when no bar is drawn.
    int UsedBarWidth() const;

protected:
    SourceKey Key() const override { return m_key; }

private:
    SourceKey m_key;
    bool m_isVolume = false;
    bool m_isPartition = false;
    uint64_t m_freeSectors = 0, m_firstSector = 0, m_sectorCount = 0;
    QString m_title;
    QFont m_titleFont, m_infoFont;
};

// The tile of a whole disk.
class CCtrlDiskInfo : public CCtrlBase {
public:
    explicit CCtrlDiskInfo(CCtrlBase* parent);
    void SetInfo(const PartInfo& record);
    void Draw(QPainter& p) override;
    QString AccessibleText() const override;
    QString InfoLine() const;

protected:
    SourceKey Key() const override { return {CTRL_KIND_DISK, m_text, 0}; }

private:
    QString m_title;
    uint64_t m_diskSectors = 0;
    QFont m_titleFont, m_infoFont;
};

// A source button: saved scan, folder, disk image, recycle bin or desktop.
class CCtrlBtnInfo : public CCtrlBase {
public:
    CCtrlBtnInfo(CCtrlBase* parent, int kind);
    void Draw(QPainter& p) override;
    QString AccessibleText() const override;
    QString Label() const;
    // The shown part of the text: after its last path separator (none for
    // the recycle bin and the desktop).
    QString DetailLine() const;

protected:
    SourceKey Key() const override { return {m_kind, m_text, 0}; }

private:
    QFont m_titleFont, m_infoFont;
    QImage m_icon;
};

class CCtrlGroup : public CCtrlBase {
public:
    explicit CCtrlGroup(CCtrlBase* parent);
    void Draw(QPainter& p) override;
    int OnMouse(PanelMouse message, QPoint point) override;
    void Measure(int cx, int cy) override;
    void SetItemRect(const QRect& rect) override;
    void SetKind(int kind) override;
    // Appends the tile of a usable record.
    void AddRecord(const PartInfo& record);
    CCtrlShowDevBtn* Header() const;
    int TileCount() const { return int(m_children.size()) - 1; }
    CCtrlBase* Tile(int i) const { return m_children[size_t(i) + 1].get(); }
};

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
    CCtrlDev m_root;
    bool m_keyboardFocus = false;
};
