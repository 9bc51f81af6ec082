// The items of the device panel: the base item with its hover, press and
// selection states, the tiles of volumes, partitions, free regions and
// disks, the source buttons, and the groups that hold them under a header.
// The panel (dialogs/DevicePanel.h) owns the tree and its window.
#pragma once

#include "device/PartInfo.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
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
    // Marks the item selected without acting on it (no picker runs).
    void SetSelected(bool selected) { m_selected = selected; }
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
    // Opens or closes the group without telling it (a rebuilt panel keeps
    // what the user folded).
    void SetExpanded(bool expanded) { m_expanded = expanded; }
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
    bool m_notAnswering = false;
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
    bool m_notAnswering = false;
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
