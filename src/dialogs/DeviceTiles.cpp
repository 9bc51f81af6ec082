/*
 * Builds, lays out, draws and drives the owner-drawn items of the device panel. Mouse events go
 * down the tree: each item runs TrackMouse and turns a completed click into Activate, which sends
 * a notification up through the Notify chain of its parents. Redraw requests climb the same chain
 * through InvalidateItemRect. A group holds its header as child 0 and its tiles after it. The
 * owner calls Measure for a group's height and SetItemRect to place its tiles on a grid of 253 x
 * 60 cells. Tiles copy what they show from a PartInfo record in SetInfo and draw skin pictures and
 * elided text lines.
 */
#include "dialogs/DeviceTiles.h"

#include "Base/SizeText.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DevicePanel.h"
#include "dialogs/DlgText.h"

#include <QPainter>

namespace {

// One counter shared by every item. It only counts up here, so ids stay distinct after the tree is
// rebuilt.
uint32_t g_NextCtrlItemId = 1;

// Every tile cell has this size. Measure, SetItemRect and TilesPerRow all use it for the grid.
constexpr int kTileWidth = 253;
constexpr int kTileHeight = 60;

int Right(const QRect& r) { return r.x() + r.width(); }
int Bottom(const QRect& r) { return r.y() + r.height(); }
// A rectangle from its four edges (right and bottom exclusive).
QRect Edges(int l, int t, int r, int b) { return QRect(l, t, std::max(0, r - l), std::max(0, b - t)); }

QFont PanelFont(int height) { return kv::MakeFont(GetUiFontFace(), height); }

// The text is cut with an ellipsis to the rectangle's width and centred on one line.
void DrawLine(QPainter& p, const QFont& font, const QRect& rect, const QString& text, QColor color = Qt::black)
{
    p.setFont(font);
    p.setPen(color);
    p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.width()));
}

// The frame every tile draws first.
void DrawTileFrame(QPainter& p, const CCtrlBase& item)
{
    // A pressed or selected tile uses the selected frame, which wins over hover; hover alone uses
    // the hover frame.
    const char* name = item.MouseState() == 2 || item.IsSelected() ? "Dev/DevSel.bmp"
                       : item.MouseState() == 1                     ? "Dev/DevOver.bmp"
                                                                    : "Dev/DevNormal.bmp";
    const QImage frame = kv::SkinPicture(QLatin1String(name));
    // A missing skin picture draws no frame, and the text is still drawn.
    if (!frame.isNull())
        p.drawImage(item.Rect().topLeft(), frame);
}

void DrawIcon(QPainter& p, const QImage& icon, QPoint at)
{
    if (!icon.isNull())
        p.drawImage(at, icon);
}

QString SectorSize(uint64_t sectors) { return kv::Q(FormatSectorSize(sectors)); }

// The info line of a record whose device does not answer: said first, in the
// tips' red, and read out with the tile.
QString NotAnsweringLine(const QString& rest) { return kv::Lang("NotAnswering") + QStringLiteral("     ") + rest; }
QColor NotAnsweringColor() { return FromColorRef(0x0000FF); }

} // namespace

// ---------------------------------------------------------------- base item

CCtrlBase::CCtrlBase(CCtrlBase* parent) : m_parent(parent), m_id(g_NextCtrlItemId++) {}

// Replaces the id given by the constructor with a fresh one and keeps the host window.
int CCtrlBase::Create(CDevWnd* host)
{
    m_host = host;
    m_id = g_NextCtrlItemId++;
    return 0;
}

// Move inside sets hover but keeps a press. Move outside drops even a press, so a press dragged
// out and back is not released as a click. Down only counts from hover. Example: Move inside (0 to
// 1), Down (1 to 2), Up (2 to 1) returns true.
bool CCtrlBase::TrackMouse(PanelMouse message, QPoint point)
{
    const int old = m_mouseState;
    bool released = false;
    switch (message) {
    case PanelMouse::Move: m_mouseState = m_rect.contains(point) ? (m_mouseState == 0 ? 1 : m_mouseState) : 0; break;
    case PanelMouse::Down:
        if (m_mouseState == 1)
            m_mouseState = 2;
        break;
    case PanelMouse::Up:
        if (m_mouseState == 2) {
            m_mouseState = 1;
            released = true;
        }
        break;
    case PanelMouse::DblClk: break;
    }
    // Only a change of state costs a redraw.
    if (m_mouseState != old)
        InvalidateItemRect(m_rect);
    return released;
}

int CCtrlBase::OnMouse(PanelMouse message, QPoint point)
{
    // A hidden item ignores every message, and this version never claims a call.
    if (!m_visible)
        return 0;
    if (TrackMouse(message, point)) {
        Activate();
    } else if (message == PanelMouse::DblClk && m_rect.contains(point)) {
        Notify(CTRL_NOTIFY_DBLCLK, m_id);
    }
    return 0;
}

// Sets this item's flag only. Other items keep theirs until someone calls SelectById.
void CCtrlBase::Activate()
{
    m_selected = true;
    InvalidateItemRect(m_rect);
    Notify(CTRL_NOTIFY_CLICK, m_id);
}

void CCtrlBase::Notify(int code, uint32_t id)
{
    if (m_parent)
        m_parent->Notify(code, id);
}

// Walks the whole subtree and clears every other selected item. It never sets the flag of the
// matching item.
void CCtrlBase::SelectById(uint32_t id)
{
    if (m_id != id && m_selected) {
        m_selected = false;
        InvalidateItemRect(m_rect);
    }
    for (auto& child : m_children)
        child->SelectById(id);
}

void CCtrlBase::InvalidateItemRect(const QRect& rect)
{
    if (m_parent)
        m_parent->InvalidateItemRect(rect);
}

// Depth first, this item before its children; the first match wins.
CCtrlBase* CCtrlBase::FindById(uint32_t id)
{
    if (m_id == id)
        return this;
    for (auto& child : m_children)
        if (CCtrlBase* found = child->FindById(id))
            return found;
    return nullptr;
}

int CCtrlBase::FindKindById(uint32_t id) const
{
    // FindById changes nothing, so calling it from a const method through const_cast leaves the
    // tree as it was.
    const CCtrlBase* item = const_cast<CCtrlBase*>(this)->FindById(id);
    return item ? item->m_kind : 0;
}

bool CCtrlBase::FindKeyById(uint32_t id, SourceKey& out) const
{
    const CCtrlBase* item = const_cast<CCtrlBase*>(this)->FindById(id);
    if (!item)
        return false;
    out = item->Key();
    return true;
}

// Stops at the first item of that kind in depth-first order, so only one item gets the text.
bool CCtrlBase::SetTextByKind(int kind, const QString& text)
{
    if (m_kind == kind) {
        m_text = text;
        InvalidateItemRect(m_rect);
        return true;
    }
    for (auto& child : m_children)
        if (child->SetTextByKind(kind, text))
            return true;
    return false;
}

// The vector owns the child. The returned pointer stays valid until the children are cleared.
CCtrlBase* CCtrlBase::AddChild(std::unique_ptr<CCtrlBase> child)
{
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

// ---------------------------------------------------------------- group header

CCtrlShowDevBtn::CCtrlShowDevBtn(CCtrlBase* parent)
    : CCtrlBase(parent), m_font(PanelFont(16)), m_glyphs(kv::SkinPicture(QStringLiteral("Dev/ShowDev.bmp"))),
      m_left(kv::SkinPicture(QStringLiteral("Dev/ShowDevBtnLeft.bmp"))),
      m_right(kv::SkinPicture(QStringLiteral("Dev/ShowDevBtnRight.bmp")))
{
}

// The header always spans the full width and is 27 pixels high.
void CCtrlShowDevBtn::Measure(int cx, int) { m_wantedSize = QSize(cx, 27); }

QString CCtrlShowDevBtn::Caption() const
{
    // Kinds 2 and 3 share a caption. The button group (5) falls to the default caption.
    switch (m_kind) {
    case 1: return kv::Lang("NormalPart");
    case 2:
    case 3: return kv::Lang("OtherPart");
    case 4: return kv::Lang("Disk");
    default: return kv::Lang("SelLocale");
    }
}

QString CCtrlShowDevBtn::AccessibleText() const { return Caption(); }

int CCtrlShowDevBtn::OnMouse(PanelMouse message, QPoint point)
{
    // Taken even while hidden, so a collapsed group can be opened again;
    // double clicks do nothing.
    if (TrackMouse(message, point))
        Activate();
    // Returns 1 even when nothing changed, so the call always counts as taken.
    return 1;
}

// The header is never selected. It flips its state and asks for a relayout, in which Measure
// shrinks a closed group to 30 pixels.
void CCtrlShowDevBtn::Activate()
{
    m_expanded = !m_expanded;
    Notify(CTRL_NOTIFY_RELAYOUT, m_id);
}

void CCtrlShowDevBtn::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    const int l = m_rect.x(), t = m_rect.y(), r = Right(m_rect), b = Bottom(m_rect);
    // Both hover and press count as hot.
    const bool hot = m_mouseState != 0;
    const QColor line = FromColorRef(0xCFCCCA);
    if (hot) {
        DrawIcon(p, m_left, QPoint(l, t));
        DrawIcon(p, m_right, QPoint(r - 31, t));
        p.setPen(line);
        p.drawLine(l + 10, t, r - 10, t);
        p.drawLine(l + 10, b - 1, r - 10, b - 1);
    }
    if (!m_glyphs.isNull()) {
        // Picks a 10 x 10 cell of the glyph strip: x 0 for open, 10 for open and hot, 20 for
        // closed, 30 for closed and hot.
        const int sx = (hot ? 10 : 0) + (m_expanded ? 0 : 20);
        p.drawImage(QPoint(l + 10, t + 8), m_glyphs, QRect(sx, 0, 10, 10));
    }
    // The English captions are wider.
    const int captionRight = l + (kv::BaseCfg(u"language") == u"EN" ? 220 : 120);
    const QString caption = Caption();
    DrawLine(p, m_font, Edges(l + 30, t, captionRight, b), caption);
    const int mid = (t + b) / 2;
    p.setPen(line);
    // The rule starts 40 pixels after the caption's left edge plus its measured width, and runs to
    // 2 pixels short of the right edge.
    p.drawLine(l + QFontMetrics(m_font).horizontalAdvance(caption) + 40, mid, r - 2, mid);
}

// ---------------------------------------------------------------- tiles

CCtrlPartInfo::CCtrlPartInfo(CCtrlBase* parent) : CCtrlBase(parent), m_titleFont(PanelFont(15)), m_infoFont(PanelFont(14))
{
    m_wantedSize = QSize(kTileWidth, kTileHeight);
    m_kind = CTRL_KIND_PART;
}

void CCtrlPartInfo::SetInfo(const PartInfo& record)
{
    m_isVolume = record.kind == PART_KIND_VOLUME;
    m_isPartition = record.kind == PART_KIND_PARTITION;
    // Volumes are keyed by their volume path, and other records by the device path. The first
    // sector tells apart two regions on one device.
    m_key = {record.kind, kv::Q(m_isVolume ? record.volumePath : record.devicePath), record.firstSector};
    m_text = m_key.path;
    m_title = kv::Q(record.name);
    m_firstSector = record.firstSector;
    m_sectorCount = record.sectorCount;
    m_freeSectors = record.freeSectors;
    m_notAnswering = record.notAnswering != 0;
}

QString CCtrlPartInfo::InfoLine() const
{
    // Three cases: a device that does not answer shows only its size, volumes and partitions show
    // free and total, and free regions show their start and size.
    if (m_notAnswering)
        return NotAnsweringLine(SectorSize(m_sectorCount));
    if (m_isVolume || m_isPartition)
        return kv::LangFill("PartCapacityInfo", {SectorSize(m_freeSectors), SectorSize(m_sectorCount)});
    return kv::LangFill("LostPart", {SectorSize(m_firstSector), SectorSize(m_sectorCount)});
}

int CCtrlPartInfo::UsedBarWidth() const
{
    // No bar when free space is at least the total, which also covers a total of 0 and so avoids a
    // division by zero.
    if (m_notAnswering || m_freeSectors >= m_sectorCount)
        return -1;
    // The used share of a 185 pixel bar. Example: 1000 sectors with 250 free gives 750 * 185 /
    // 1000 = 138.
    return int((m_sectorCount - m_freeSectors) * 185 / m_sectorCount);
}

QString CCtrlPartInfo::AccessibleText() const { return m_title + QStringLiteral(". ") + InfoLine(); }

void CCtrlPartInfo::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    const int l = m_rect.x(), t = m_rect.y(), r = Right(m_rect), b = Bottom(m_rect);
    DrawTileFrame(p, *this);
    DrawLine(p, m_titleFont, Edges(l + 56, t, r, t + 21), m_title);
    DrawLine(p, m_infoFont, Edges(l + 56, t + 36, r, b), InfoLine(),
             m_notAnswering ? NotAnsweringColor() : Qt::black);
    const int used = UsedBarWidth();
    if (used >= 0) {
        DrawIcon(p, kv::SkinPicture(QStringLiteral("Dev/PartSize.bmp")), QPoint(l + 56, t + 21));
        const QRect bar(l + 58, t + 23, used, 11);
        // Volumes and partitions stretch the use picture over the bar. Free regions get a flat
        // grey bar.
        if (m_isVolume || m_isPartition) {
            const QImage use = kv::SkinPicture(QStringLiteral("Dev/PartUse.bmp"), kKeyGreen);
            if (!use.isNull() && used > 0)
                p.drawImage(bar, use);
        } else {
            p.fillRect(bar, FromColorRef(0xDADADA));
        }
    }
    // Only volumes get the volume icon; partitions and free regions get the space icon.
    DrawIcon(p, kv::SkinPicture(QLatin1String(m_isVolume ? "Dev/PartIco.png" : "Dev/PartSpace.png")),
             QPoint(l + 4, t + 9));
}

CCtrlDiskInfo::CCtrlDiskInfo(CCtrlBase* parent) : CCtrlBase(parent), m_titleFont(PanelFont(15)), m_infoFont(PanelFont(14))
{
    m_wantedSize = QSize(kTileWidth, kTileHeight);
    m_kind = CTRL_KIND_DISK;
}

void CCtrlDiskInfo::SetInfo(const PartInfo& record)
{
    // The device path becomes the text, and Key pairs it with the disk kind and first sector 0.
    m_text = kv::Q(record.devicePath);
    m_title = kv::Q(record.name);
    m_diskSectors = record.deviceSectors;
    m_notAnswering = record.notAnswering != 0;
}

QString CCtrlDiskInfo::InfoLine() const
{
    // The disk's own name ("sdb", "nvme0n1") stands where the drive number stood.
    const QString device = m_text.isEmpty() ? QStringLiteral("0") : m_text.section(QLatin1Char('/'), -1);
    const QString line = QStringLiteral("%1 %2     %3").arg(kv::Lang("Disk"), device, SectorSize(m_diskSectors));
    return m_notAnswering ? NotAnsweringLine(line) : line;
}

QString CCtrlDiskInfo::AccessibleText() const { return m_title + QStringLiteral(". ") + InfoLine(); }

void CCtrlDiskInfo::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    const int l = m_rect.x(), t = m_rect.y(), r = Right(m_rect), b = Bottom(m_rect);
    DrawTileFrame(p, *this);
    DrawLine(p, m_titleFont, Edges(l + 56, t + 12, r, t + 33), m_title);
    DrawLine(p, m_infoFont, Edges(l + 56, t + 31, r, b - 7), InfoLine(),
             m_notAnswering ? NotAnsweringColor() : Qt::black);
    DrawIcon(p, kv::SkinPicture(QStringLiteral("Dev/DiskIco.png")), QPoint(l + 4, t + 9));
}

CCtrlBtnInfo::CCtrlBtnInfo(CCtrlBase* parent, int kind)
    : CCtrlBase(parent), m_titleFont(PanelFont(15)), m_infoFont(PanelFont(14))
{
    m_wantedSize = QSize(kTileWidth, kTileHeight);
    // The creator renames the kind with SetKind. The icon comes from the constructor's argument,
    // but Label reads m_kind, so before SetKind it shows the folder label.
    m_kind = CTRL_KIND_BUTTON;
    const char* icon = nullptr;
    switch (kind) {
    case PART_KIND_SCAN_SAVE: icon = "Dev/LoadScanSaveIco.png"; break;
    case PART_KIND_FOLDER: icon = "Dev/SetScanLocalIco.png"; break;
    case PART_KIND_IMAGE_FILE: icon = "Dev/LoadImgIco.png"; break;
    case PART_KIND_RECYCLE_BIN: icon = "Dev/SetScanRecycleIco.png"; break;
    case PART_KIND_DESKTOP: icon = "Dev/SetScanDesktopIco.png"; break;
    default: break;
    }
    if (icon)
        m_icon = kv::SkinPicture(QLatin1String(icon));
}

QString CCtrlBtnInfo::Label() const
{
    switch (m_kind) {
    case PART_KIND_SCAN_SAVE: return kv::Lang("LoadScanSave");
    case PART_KIND_IMAGE_FILE: return kv::Lang("LoadDevImg");
    case PART_KIND_DESKTOP: return kv::Lang("Desktop");
    case PART_KIND_RECYCLE_BIN: return kv::Lang("RecycleBin");
    default: return kv::Lang("SetScanLocal");
    }
}

QString CCtrlBtnInfo::DetailLine() const
{
    // Both separators count, so "C:\img\d.img" and "/img/d.img" both give "d.img". Text with no
    // separator is shown whole.
    if (m_kind == PART_KIND_RECYCLE_BIN || m_kind == PART_KIND_DESKTOP || m_text.isEmpty())
        return {};
    const qsizetype cut = std::max(m_text.lastIndexOf(QLatin1Char('/')), m_text.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? m_text : m_text.mid(cut + 1);
}

QString CCtrlBtnInfo::AccessibleText() const
{
    const QString detail = DetailLine();
    return detail.isEmpty() ? Label() : Label() + QStringLiteral(": ") + detail;
}

void CCtrlBtnInfo::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    const int l = m_rect.x(), t = m_rect.y(), r = Right(m_rect), b = Bottom(m_rect);
    DrawTileFrame(p, *this);
    const QString detail = DetailLine();
    // Without a detail line the title gets the taller box, so it sits centred in the tile.
    DrawLine(p, m_titleFont, Edges(l + 56, t + 12, r, detail.isEmpty() ? t + 43 : t + 33), Label());
    if (!detail.isEmpty())
        DrawLine(p, m_infoFont, Edges(l + 56, t + 31, r, b - 7), detail);
    DrawIcon(p, m_icon, QPoint(l + 4, t + 8));
}

// ---------------------------------------------------------------- group

CCtrlGroup::CCtrlGroup(CCtrlBase* parent) : CCtrlBase(parent)
{
    // The header is always child 0. Header, TileCount and Tile rely on this.
    AddChild(std::make_unique<CCtrlShowDevBtn>(this));
}

CCtrlShowDevBtn* CCtrlGroup::Header() const { return static_cast<CCtrlShowDevBtn*>(m_children.front().get()); }

void CCtrlGroup::SetKind(int kind)
{
    m_kind = kind;
    Header()->SetKind(kind);
    // Only the button group gets children here. Record groups are filled through AddRecord.
    if (kind != CTRL_KIND_BUTTON)
        return;
    // The desktop and folder buttons are left out while the last scan ran
    // in the formatted or lost-partition mode.
    const int op = g_CurrentDevice.scanOp;
    const bool folders = op != 3 && op != 6;
    // The buttons come in this order. With the folder buttons left out, only the recycle bin,
    // saved scan and image buttons remain.
    for (int k : {PART_KIND_DESKTOP, PART_KIND_RECYCLE_BIN, PART_KIND_FOLDER, PART_KIND_SCAN_SAVE, PART_KIND_IMAGE_FILE}) {
        if (!folders && (k == PART_KIND_DESKTOP || k == PART_KIND_FOLDER))
            continue;
        AddChild(std::make_unique<CCtrlBtnInfo>(this, k))->SetKind(k);
    }
}

void CCtrlGroup::AddRecord(const PartInfo& record)
{
    // Records not marked usable get no tile. Source kinds fall to the default case and are dropped
    // too.
    if (!record.usable)
        return;
    switch (record.kind) {
    case PART_KIND_VOLUME:
    case PART_KIND_RAW_REGION:
    case PART_KIND_PARTITION: {
        auto tile = std::make_unique<CCtrlPartInfo>(this);
        tile->SetInfo(record);
        AddChild(std::move(tile));
        break;
    }
    case PART_KIND_DISK: {
        auto tile = std::make_unique<CCtrlDiskInfo>(this);
        tile->SetInfo(record);
        AddChild(std::move(tile));
        break;
    }
    default: break;
    }
}

namespace {
// The tiles sit 18 pixels in from the left, with at least one per row; a width of 800 gives 782 /
// 253 = 3.
int TilesPerRow(int width) { return std::max(1, (width - 18) / kTileWidth); }
} // namespace

void CCtrlGroup::Measure(int cx, int cy)
{
    Header()->Measure(cx, cy);
    const int tiles = TileCount();
    // A closed or empty group takes only the 30 pixel header band.
    if (!Header()->IsExpanded() || tiles == 0) {
        m_wantedSize = QSize(cx, 30);
        return;
    }
    const int n = TilesPerRow(cx);
    // Example: 7 tiles at 3 per row make 3 rows, so the height is 30 + 60 * 3 = 210.
    m_wantedSize = QSize(cx, 30 + kTileHeight * ((tiles + n - 1) / n));
}

void CCtrlGroup::SetItemRect(const QRect& rect)
{
    m_rect = rect;
    const int l = rect.x(), t = rect.y();
    Header()->SetItemRect(Edges(l, t, Right(rect), t + 27));
    // Tiles are placed even while the group is collapsed.
    const int n = TilesPerRow(rect.width());
    // Tile i goes to column i % n and row i / n. With n = 3, tile 4 lands at (l + 271, t + 90).
    for (int i = 0; i < TileCount(); ++i)
        Tile(i)->SetItemRect(QRect(l + 18 + (i % n) * kTileWidth, t + 30 + (i / n) * kTileHeight, kTileWidth, kTileHeight));
}

void CCtrlGroup::Draw(QPainter& p)
{
    // An empty group draws nothing, not even its header.
    if (!m_visible || TileCount() == 0)
        return;
    Header()->Draw(p);
    if (!Header()->IsExpanded())
        return;
    for (int i = 0; i < TileCount(); ++i)
        Tile(i)->Draw(p);
}

int CCtrlGroup::OnMouse(PanelMouse message, QPoint point)
{
    if (!m_visible || TileCount() == 0)
        return 0;
    // The header always gets the message. The tiles get it only while the group is open, so hidden
    // tiles, which still have rectangles, are never hit.
    Header()->OnMouse(message, point);
    if (Header()->IsExpanded())
        for (int i = 0; i < TileCount(); ++i)
            Tile(i)->OnMouse(message, point);
    return 0;
}
