#include "dialogs/DevicePanel.h"

#include "Base/TextUtil.h"
#include "ScanSave/ScanSaveIndex.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "device/DevEnum.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ScanSaveDlg.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStandardPaths>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint32_t g_NextCtrlItemId = 1;

constexpr int kTileWidth = 253;
constexpr int kTileHeight = 60;
constexpr char kAllRecycleBin[] = "AllRecycleBin";

int Right(const QRect& r) { return r.x() + r.width(); }
int Bottom(const QRect& r) { return r.y() + r.height(); }
// A rectangle from its four edges (right and bottom exclusive).
QRect Edges(int l, int t, int r, int b) { return QRect(l, t, std::max(0, r - l), std::max(0, b - t)); }

QFont PanelFont(int height) { return kv::MakeFont(GetUiFontFace(), height); }

void DrawLine(QPainter& p, const QFont& font, const QRect& rect, const QString& text)
{
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.width()));
}

// The frame every tile draws first.
void DrawTileFrame(QPainter& p, const CCtrlBase& item)
{
    const char* name = item.MouseState() == 2 || item.IsSelected() ? "Dev/DevSel.bmp"
                       : item.MouseState() == 1                     ? "Dev/DevOver.bmp"
                                                                    : "Dev/DevNormal.bmp";
    const QImage frame = kv::SkinPicture(QLatin1String(name));
    if (!frame.isNull())
        p.drawImage(item.Rect().topLeft(), frame);
}

void DrawIcon(QPainter& p, const QImage& icon, QPoint at)
{
    if (!icon.isNull())
        p.drawImage(at, icon);
}

QString SectorSize(uint64_t sectors) { return kv::Q(FormatSectorSize(sectors)); }

// Refusals while a selection is resolved use the system's plain box; the
// others the skinned one.
void SystemNotice(QWidget* parent, const char* key)
{
    QMessageBox box(QMessageBox::NoIcon, kv::SoftCfg(u"LocalName"), kv::Lang(key), QMessageBox::Ok, parent);
    box.exec();
}

void SkinnedNotice(QWidget* parent, const char* key) { CMessageDlg::Show(kv::Lang(key), QString(), QString(), parent); }

// Whether a mount point holds a path (both absolute, cleaned).
bool MountHolds(const QString& mount, const QString& path)
{
    if (mount.isEmpty())
        return false;
    if (mount == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == mount || path.startsWith(mount + QLatin1Char('/'));
}

QString CleanAbsolute(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

// ---------------------------------------------------------------- base item

CCtrlBase::CCtrlBase(CCtrlBase* parent) : m_parent(parent), m_id(g_NextCtrlItemId++) {}

int CCtrlBase::Create(CDevWnd* host)
{
    m_host = host;
    m_id = g_NextCtrlItemId++;
    return 0;
}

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
    if (m_mouseState != old)
        InvalidateItemRect(m_rect);
    return released;
}

int CCtrlBase::OnMouse(PanelMouse message, QPoint point)
{
    if (!m_visible)
        return 0;
    if (TrackMouse(message, point)) {
        Activate();
    } else if (message == PanelMouse::DblClk && m_rect.contains(point)) {
        Notify(CTRL_NOTIFY_DBLCLK, m_id);
    }
    return 0;
}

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

void CCtrlShowDevBtn::Measure(int cx, int) { m_wantedSize = QSize(cx, 27); }

QString CCtrlShowDevBtn::Caption() const
{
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
    return 1;
}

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
        const int sx = (hot ? 10 : 0) + (m_expanded ? 0 : 20);
        p.drawImage(QPoint(l + 10, t + 8), m_glyphs, QRect(sx, 0, 10, 10));
    }
    // The English captions are wider.
    const int captionRight = l + (kv::BaseCfg(u"language") == u"EN" ? 220 : 120);
    const QString caption = Caption();
    DrawLine(p, m_font, Edges(l + 30, t, captionRight, b), caption);
    const int mid = (t + b) / 2;
    p.setPen(line);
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
    m_key = {record.kind, kv::Q(m_isVolume ? record.volumePath : record.devicePath), record.firstSector};
    m_text = m_key.path;
    m_title = kv::Q(record.name);
    m_firstSector = record.firstSector;
    m_sectorCount = record.sectorCount;
    m_freeSectors = record.freeSectors;
}

QString CCtrlPartInfo::InfoLine() const
{
    if (m_isVolume || m_isPartition)
        return kv::LangFill("PartCapacityInfo", {SectorSize(m_freeSectors), SectorSize(m_sectorCount)});
    return kv::LangFill("LostPart", {SectorSize(m_firstSector), SectorSize(m_sectorCount)});
}

int CCtrlPartInfo::UsedBarWidth() const
{
    if (m_freeSectors >= m_sectorCount)
        return -1;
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
    DrawLine(p, m_infoFont, Edges(l + 56, t + 36, r, b), InfoLine());
    const int used = UsedBarWidth();
    if (used >= 0) {
        DrawIcon(p, kv::SkinPicture(QStringLiteral("Dev/PartSize.bmp")), QPoint(l + 56, t + 21));
        const QRect bar(l + 58, t + 23, used, 11);
        if (m_isVolume || m_isPartition) {
            const QImage use = kv::SkinPicture(QStringLiteral("Dev/PartUse.bmp"), kKeyGreen);
            if (!use.isNull() && used > 0)
                p.drawImage(bar, use);
        } else {
            p.fillRect(bar, FromColorRef(0xDADADA));
        }
    }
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
    m_text = kv::Q(record.devicePath);
    m_title = kv::Q(record.name);
    m_diskSectors = record.deviceSectors;
}

QString CCtrlDiskInfo::InfoLine() const
{
    // The disk's own name ("sdb", "nvme0n1") stands where the drive number stood.
    const QString device = m_text.isEmpty() ? QStringLiteral("0") : m_text.section(QLatin1Char('/'), -1);
    return QStringLiteral("%1 %2     %3").arg(kv::Lang("Disk"), device, SectorSize(m_diskSectors));
}

QString CCtrlDiskInfo::AccessibleText() const { return m_title + QStringLiteral(". ") + InfoLine(); }

void CCtrlDiskInfo::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    const int l = m_rect.x(), t = m_rect.y(), r = Right(m_rect), b = Bottom(m_rect);
    DrawTileFrame(p, *this);
    DrawLine(p, m_titleFont, Edges(l + 56, t + 12, r, t + 33), m_title);
    DrawLine(p, m_infoFont, Edges(l + 56, t + 31, r, b - 7), InfoLine());
    DrawIcon(p, kv::SkinPicture(QStringLiteral("Dev/DiskIco.png")), QPoint(l + 4, t + 9));
}

CCtrlBtnInfo::CCtrlBtnInfo(CCtrlBase* parent, int kind)
    : CCtrlBase(parent), m_titleFont(PanelFont(15)), m_infoFont(PanelFont(14))
{
    m_wantedSize = QSize(kTileWidth, kTileHeight);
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
    DrawLine(p, m_titleFont, Edges(l + 56, t + 12, r, detail.isEmpty() ? t + 43 : t + 33), Label());
    if (!detail.isEmpty())
        DrawLine(p, m_infoFont, Edges(l + 56, t + 31, r, b - 7), detail);
    DrawIcon(p, m_icon, QPoint(l + 4, t + 8));
}

// ---------------------------------------------------------------- group

CCtrlGroup::CCtrlGroup(CCtrlBase* parent) : CCtrlBase(parent)
{
    AddChild(std::make_unique<CCtrlShowDevBtn>(this));
}

CCtrlShowDevBtn* CCtrlGroup::Header() const { return static_cast<CCtrlShowDevBtn*>(m_children.front().get()); }

void CCtrlGroup::SetKind(int kind)
{
    m_kind = kind;
    Header()->SetKind(kind);
    if (kind != CTRL_KIND_BUTTON)
        return;
    // The desktop and folder buttons are left out while the last scan ran
    // in the formatted or lost-partition mode.
    const int op = g_CurrentDevice.scanOp;
    const bool folders = op != 3 && op != 6;
    for (int k : {PART_KIND_DESKTOP, PART_KIND_RECYCLE_BIN, PART_KIND_FOLDER, PART_KIND_SCAN_SAVE, PART_KIND_IMAGE_FILE}) {
        if (!folders && (k == PART_KIND_DESKTOP || k == PART_KIND_FOLDER))
            continue;
        AddChild(std::make_unique<CCtrlBtnInfo>(this, k))->SetKind(k);
    }
}

void CCtrlGroup::AddRecord(const PartInfo& record)
{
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
int TilesPerRow(int width) { return std::max(1, (width - 18) / kTileWidth); }
} // namespace

void CCtrlGroup::Measure(int cx, int cy)
{
    Header()->Measure(cx, cy);
    const int tiles = TileCount();
    if (!Header()->IsExpanded() || tiles == 0) {
        m_wantedSize = QSize(cx, 30);
        return;
    }
    const int n = TilesPerRow(cx);
    m_wantedSize = QSize(cx, 30 + kTileHeight * ((tiles + n - 1) / n));
}

void CCtrlGroup::SetItemRect(const QRect& rect)
{
    m_rect = rect;
    const int l = rect.x(), t = rect.y();
    Header()->SetItemRect(Edges(l, t, Right(rect), t + 27));
    // Tiles are placed even while the group is collapsed.
    const int n = TilesPerRow(rect.width());
    for (int i = 0; i < TileCount(); ++i)
        Tile(i)->SetItemRect(QRect(l + 18 + (i % n) * kTileWidth, t + 30 + (i / n) * kTileHeight, kTileWidth, kTileHeight));
}

void CCtrlGroup::Draw(QPainter& p)
{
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
    Header()->OnMouse(message, point);
    if (Header()->IsExpanded())
        for (int i = 0; i < TileCount(); ++i)
            Tile(i)->OnMouse(message, point);
    return 0;
}

// ---------------------------------------------------------------- root

SourcePickerHooks DefaultSourcePickerHooks()
{
    SourcePickerHooks h;
    h.browseFolder = [](const QString& title) {
        QString folder;
        return BrowseForFolder(folder, title, kv::MainWindow()) ? folder : QString();
    };
    h.pickImageFile = [] { return QFileDialog::getOpenFileName(kv::MainWindow()); };
    h.desktopFolder = [] { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); };
    h.trashFolder = [] {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    };
    h.pickSavedScan = [](const PartInfoList& records) {
        CScanSaveDlg dlg(records, kv::MainWindow());
        return dlg.exec() == QDialog::Accepted ? kv::Q(FieldText(dlg.ChosenEntry().dateText)) : QString();
    };
    return h;
}

CCtrlDev::CCtrlDev() : CCtrlBase(nullptr), m_hooks(DefaultSourcePickerHooks()) {}

void CCtrlDev::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    for (auto& child : m_children)
        child->Draw(p);
}

int CCtrlDev::OnMouse(PanelMouse message, QPoint point)
{
    if (!m_visible)
        return 0;
    for (auto& child : m_children)
        child->OnMouse(message, point);
    return 0;
}

void CCtrlDev::SetItemRect(const QRect& rect)
{
    m_rect = rect;
    const QRect inner = rect.adjusted(3, 3, -3, -3);
    for (auto& child : m_children)
        child->Measure(inner.width(), inner.height());
    int y = inner.y();
    for (auto& child : m_children) {
        const QSize size = child->GetSize();
        child->SetItemRect(QRect(inner.x(), y, size.width(), size.height()));
        y += size.height();
    }
    InvalidateItemRect(rect);
}

void CCtrlDev::InvalidateItemRect(const QRect& rect)
{
    if (m_host)
        m_host->update(rect);
}

void CCtrlDev::Notify(int code, uint32_t id)
{
    switch (code) {
    case CTRL_NOTIFY_CLICK:
        m_focusedId = id;
        SelectItem(id);
        break;
    case CTRL_NOTIFY_DBLCLK: {
        SelectItem(id);
        // A picked saved scan, folder or image starts the scan itself.
        const int kind = FindKindById(m_selectedId);
        if (m_host && kind != PART_KIND_SCAN_SAVE && kind != PART_KIND_FOLDER && kind != PART_KIND_IMAGE_FILE)
            m_host->PostNotify(CTRL_NOTIFY_DBLCLK, m_selectedId);
        break;
    }
    case CTRL_NOTIFY_RELAYOUT:
        m_focusedId = id;
        SetItemRect(m_rect);
        break;
    default: break;
    }
}

std::vector<uint32_t> CCtrlDev::ReachableItems() const
{
    std::vector<uint32_t> ids;
    for (const auto& child : m_children) {
        const auto* group = static_cast<const CCtrlGroup*>(child.get());
        if (group->TileCount() == 0)
            continue;
        ids.push_back(group->Header()->Id());
        if (group->Header()->IsExpanded())
            for (int i = 0; i < group->TileCount(); ++i)
                ids.push_back(group->Tile(i)->Id());
    }
    return ids;
}

CCtrlGroup* CCtrlDev::Group(int kind) const
{
    for (const auto& child : m_children)
        if (child->Kind() == kind)
            return static_cast<CCtrlGroup*>(child.get());
    return nullptr;
}

void CCtrlDev::SetPartList(const PartInfoList& records)
{
    if (&records != &m_records)
        m_records = records;
    DeleteAllChildren();
    m_selectedId = 0;
    m_focusedId = 0;
    std::vector<int> kinds = {CTRL_KIND_PART, CTRL_KIND_REGIONS, CTRL_KIND_DISK};
    if (kv::BaseCfg(u"Version") != u"DiskClone")
        kinds.push_back(CTRL_KIND_BUTTON);
    for (int kind : kinds)
        static_cast<CCtrlGroup*>(AddChild(std::make_unique<CCtrlGroup>(this)))->SetKind(kind);
    for (const PartInfo& record : m_records) {
        const int group = record.kind == PART_KIND_VOLUME                                              ? CTRL_KIND_PART
                          : record.kind == PART_KIND_RAW_REGION || record.kind == PART_KIND_PARTITION ? CTRL_KIND_REGIONS
                          : record.kind == PART_KIND_DISK                                              ? CTRL_KIND_DISK
                                                                                                       : 0;
        if (group)
            Group(group)->AddRecord(record);
    }
    if (m_rect.width() >= 1 && m_rect.width() < 999999)
        SetItemRect(m_rect);
    if (m_host)
        m_host->OnItemsRebuilt();
}

void CCtrlDev::SelectItem(uint32_t id)
{
    if (id != m_selectedId) {
        m_selectedId = id;
        SelectById(id);
    }
    const int kind = FindKindById(id);
    if (kind < PART_KIND_SCAN_SAVE || kind > PART_KIND_DESKTOP || !m_host)
        return;
    // The picker's dialog opens after the mouse call has returned: a rebuild
    // of the tree meanwhile must not free the items being walked.
    m_host->Post([this, id, kind] {
        if (FindKindById(id) == kind)
            RunPicker(kind);
    });
}

int CCtrlDev::RunPicker(int kind)
{
    int picked = 0;
    switch (kind) {
    case PART_KIND_SCAN_SAVE: picked = PickSavedScanSource(); break;
    case PART_KIND_FOLDER: picked = PickFolderSource(); break;
    case PART_KIND_IMAGE_FILE: picked = PickImageSource(); break;
    case PART_KIND_RECYCLE_BIN: return PickRecycleBinSource();
    case PART_KIND_DESKTOP: return PickDesktopSource();
    default: return 0;
    }
    if (picked && m_host)
        m_host->PostNotify(CTRL_NOTIFY_SOURCE_PICKED, m_selectedId);
    return picked;
}

int CCtrlDev::StoreSource(PartInfo record)
{
    const QString text = kv::Q(record.sourcePath);
    const int kind = record.kind;
    const auto same = std::find_if(m_records.begin(), m_records.end(), [&](const PartInfo& p) { return p.kind == kind; });
    if (same != m_records.end())
        *same = std::move(record);
    else
        m_records.push_back(std::move(record));
    return SetTextByKind(kind, text) ? 1 : 0;
}

int CCtrlDev::PickFolderSource()
{
    const QString folder = m_hooks.browseFolder ? m_hooks.browseFolder(kv::Lang("SelScanDir")) : QString();
    PartInfo record;
    if (folder.isEmpty() || !ResolvePathToVolume(folder, record))
        return 0;
    record.kind = PART_KIND_FOLDER;
    record.sourcePath = kv::ToW(CleanAbsolute(folder));
    return StoreSource(std::move(record));
}

int CCtrlDev::PickDesktopSource()
{
    const QString desktop = m_hooks.desktopFolder ? m_hooks.desktopFolder() : QString();
    PartInfo record;
    if (!ResolvePathToVolume(desktop, record))
        return 0;
    record.name = kv::ToW(kv::Lang("Desktop"));
    record.kind = PART_KIND_DESKTOP;
    record.sourcePath = kv::ToW(CleanAbsolute(desktop));
    return StoreSource(std::move(record));
}

int CCtrlDev::PickRecycleBinSource()
{
    PartInfo record;
    if (!ResolvePathToVolume(QLatin1String(kAllRecycleBin), record))
        return 0;
    record.name = kv::ToW(kv::Lang("RecycleBin"));
    record.kind = PART_KIND_RECYCLE_BIN;
    record.sourcePath = kv::W(kAllRecycleBin);
    return StoreSource(std::move(record));
}

int CCtrlDev::PickImageSource()
{
    const QString path = m_hooks.pickImageFile ? m_hooks.pickImageFile() : QString();
    PartInfo record;
    if (path.isEmpty() || !OpenImageSource(path, record))
        return 0;
    return StoreSource(std::move(record));
}

int CCtrlDev::PickSavedScanSource()
{
    const QString dateText = m_hooks.pickSavedScan ? m_hooks.pickSavedScan(m_records) : QString();
    return !dateText.isEmpty() && SetTextByKind(PART_KIND_SCAN_SAVE, dateText) ? 1 : 0;
}

int CCtrlDev::ResolvePathToVolume(const QString& path, PartInfo& out)
{
    QWidget* parent = m_host;
    if (path.size() <= 2) {
        SystemNotice(parent, "SelInvalidScanDir");
        return 0;
    }
    const PartInfo* found = nullptr;
    const auto holder = [&](const QString& target) -> const PartInfo* {
        // The volume mounted deepest above the path holds it.
        const QString clean = CleanAbsolute(target);
        const PartInfo* best = nullptr;
        for (const PartInfo& p : m_records)
            if (p.kind == PART_KIND_VOLUME && MountHolds(kv::Q(p.mountPoint), clean) &&
                (!best || p.mountPoint.size() > best->mountPoint.size()))
                best = &p;
        return best;
    };
    if (path.compare(QLatin1String(kAllRecycleBin), Qt::CaseInsensitive) == 0) {
        const QString trash = m_hooks.trashFolder ? m_hooks.trashFolder() : QString();
        found = trash.isEmpty() ? nullptr : holder(trash);
        if (!found)
            for (const PartInfo& p : m_records)
                if (p.kind == PART_KIND_VOLUME) {
                    found = &p;
                    break;
                }
    } else {
        found = holder(path);
    }
    if (!found) {
        SystemNotice(parent, "SelInvalidScanDir");
        return 0;
    }
    out = *found;
    return 1;
}

int CCtrlDev::OpenImageSource(const QString& path, PartInfo& out)
{
    QWidget* parent = m_host;
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    const bool readable = fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    if (fd >= 0)
        ::close(fd);
    const WString wpath = kv::ToW(path);
    if (!readable) {
        SkinnedNotice(parent, "OpenFileFailed");
        return 0;
    }
    if ((DevHandle::GetSize(wpath) >> 20) < 8) {
        SkinnedNotice(parent, "ImgTooSmall");
        return 0;
    }
    if (!MakeImageFilePartInfo(wpath, out)) {
        SkinnedNotice(parent, "OpenFileFailed");
        return 0;
    }
    const QString fileName = path.section(QLatin1Char('/'), -1);
    out.name = out.diskName = kv::ToW(fileName);
    out.usable = 0;
    return 1;
}

int CCtrlDev::LoadSavedScanSource(const QString& dateText, PartInfo& out)
{
    ScanSaveIdxEntries entries;
    LoadScanSaveIdxEntries(entries);
    for (const ScanSaveIdxEntry& e : entries) {
        if (kv::Q(FieldText(e.dateText)) != dateText)
            continue;
        const WString devicePath = FieldText(e.symLink);
        PartInfo record;
        bool found = false;
        if (e.partKind == PART_KIND_IMAGE_FILE) {
            found = OpenImageSource(kv::Q(devicePath), record);
        } else if (e.partKind == PART_KIND_FOLDER) {
            found = ResolvePathToVolume(kv::Q(FieldText(e.sourcePath)), record);
        } else {
            for (const PartInfo& p : m_records) {
                if (p.kind != e.partKind)
                    continue;
                const bool match =
                    e.partKind == PART_KIND_VOLUME ? IsSameTextNoCase(p.volumePath, FieldText(e.volumePath)) != 0
                    : e.partKind == PART_KIND_RAW_REGION || e.partKind == PART_KIND_PARTITION
                        ? IsSameTextNoCase(p.devicePath, devicePath) && p.firstSector == e.rangeStart &&
                              p.sectorCount == e.rangeLength
                        : IsSameTextNoCase(p.devicePath, devicePath) != 0;
                if (match) {
                    record = p;
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            out = record;
            out.savedScanPath = kv::W(ScanSaveDataPath(e));
            return 1;
        }
    }
    SkinnedNotice(m_host, "LoadScanSaveFailed");
    return 0;
}

int CCtrlDev::FindRecordForItem(const SourceKey& key, PartInfo& out) const
{
    const WString path = kv::ToW(key.path);
    for (const PartInfo& p : m_records) {
        if (p.kind != key.kind)
            continue;
        bool match = false;
        switch (key.kind) {
        case PART_KIND_VOLUME: match = p.volumePath == path; break;
        case PART_KIND_RAW_REGION:
        case PART_KIND_PARTITION: match = p.devicePath == path && p.firstSector == key.firstSector; break;
        case PART_KIND_DISK:
        case PART_KIND_IMAGE_FILE: match = p.devicePath == path; break;
        case PART_KIND_FOLDER:
        case PART_KIND_DESKTOP: match = p.sourcePath == path; break;
        case PART_KIND_RECYCLE_BIN: match = true; break;
        default: break;
        }
        if (match) {
            out = p;
            return 1;
        }
    }
    return 0;
}

int CCtrlDev::ResolveSelection(PartInfo& out)
{
    QWidget* parent = m_host;
    const int kind = FindKindById(m_selectedId);
    SourceKey key;
    FindKeyById(m_selectedId, key);
    if (key.path.isEmpty()) {
        SystemNotice(parent, kind == PART_KIND_SCAN_SAVE      ? "PleaseSelSchedule"
                             : kind == PART_KIND_FOLDER       ? "PleaseSelScanDir"
                             : kind == PART_KIND_IMAGE_FILE   ? "PleaseSelImg"
                                                              : "PleaseSelScanDev");
        return 0;
    }
    const int found = kind == PART_KIND_SCAN_SAVE ? LoadSavedScanSource(key.path, out) : FindRecordForItem(key, out);
    if (!found)
        SystemNotice(parent, "PleaseSelScanDev");
    return found;
}

// ---------------------------------------------------------------- accessibility

namespace {

// One item of the panel as screen readers see it: its two lines as the
// name, pressing it as a click does.
class DevItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    DevItemAccessible(CDevWnd* panel, uint32_t id) : m_panel(panel), m_id(id) {}
    bool isValid() const override { return m_panel && Item(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_panel ? m_panel->window()->windowHandle() : nullptr; }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_panel.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        const CCtrlBase* item = Item();
        return item && t == QAccessible::Name ? item->AccessibleText() : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        const CCtrlBase* item = Item();
        return item ? QRect(m_panel->mapToGlobal(item->Rect().topLeft()), item->Rect().size()) : QRect();
    }
    QAccessible::Role role() const override
    {
        const CCtrlBase* item = Item();
        return item && item->Kind() >= CTRL_KIND_BUTTON ? QAccessible::Button : QAccessible::ListItem;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        const CCtrlBase* item = Item();
        s.invisible = !item || !m_panel->isVisible();
        s.selectable = true;
        s.selected = item && item->IsSelected();
        s.focusable = true;
        s.focused = item && m_panel->hasFocus() && m_panel->Root().FocusedId() == m_id;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        if (CCtrlBase* item = Item(); item && name == pressAction())
            item->Activate();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    CCtrlBase* Item() const { return m_panel ? m_panel->Root().FindById(m_id) : nullptr; }
    QPointer<CDevWnd> m_panel;
    uint32_t m_id;
};

class DevPanelAccessible : public QAccessibleWidget {
public:
    explicit DevPanelAccessible(CDevWnd* panel) : QAccessibleWidget(panel, QAccessible::List) {}
    int childCount() const override { return int(Panel()->Root().ReachableItems().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const std::vector<uint32_t> ids = Panel()->Root().ReachableItems();
        if (index < 0 || size_t(index) >= ids.size())
            return nullptr;
        return ItemInterface(Panel(), ids[size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const std::vector<uint32_t> ids = Panel()->Root().ReachableItems();
        for (size_t i = 0; i < ids.size(); ++i)
            if (ItemInterface(Panel(), ids[i]) == child)
                return int(i);
        return -1;
    }
    QAccessibleInterface* focusChild() const override
    {
        const uint32_t id = Panel()->Root().FocusedId();
        return Panel()->hasFocus() && id && Panel()->Root().FindById(id) ? ItemInterface(Panel(), id) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QPoint local = Panel()->mapFromGlobal(QPoint(x, y));
        for (uint32_t id : Panel()->Root().ReachableItems())
            if (const CCtrlBase* item = Panel()->Root().FindById(id); item && item->Rect().contains(local))
                return ItemInterface(Panel(), id);
        return nullptr;
    }

    // One registered interface per item id, kept while the item lives.
    static QAccessibleInterface* ItemInterface(CDevWnd* panel, uint32_t id)
    {
        auto& cache = Cache()[panel];
        auto it = cache.find(id);
        if (it == cache.end())
            it = cache.emplace(id, QAccessible::registerAccessibleInterface(new DevItemAccessible(panel, id))).first;
        return QAccessible::accessibleInterface(it->second);
    }
    static void Forget(CDevWnd* panel)
    {
        auto found = Cache().find(panel);
        if (found == Cache().end())
            return;
        for (const auto& [id, accessibleId] : found->second)
            QAccessible::deleteAccessibleInterface(accessibleId);
        Cache().erase(found);
    }

private:
    CDevWnd* Panel() const { return static_cast<CDevWnd*>(widget()); }
    static std::map<CDevWnd*, std::map<uint32_t, QAccessible::Id>>& Cache()
    {
        static std::map<CDevWnd*, std::map<uint32_t, QAccessible::Id>> cache;
        return cache;
    }
};

QAccessibleInterface* DevPanelFactory(const QString& key, QObject* object)
{
    if (key == QLatin1String("CDevWnd") && object && object->isWidgetType())
        return new DevPanelAccessible(static_cast<CDevWnd*>(object));
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- host window

CDevWnd::CDevWnd(QWidget* parent) : QWidget(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&DevPanelFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(kv::Lang("DevicePanel"));
    m_root.Create(this);
}

CDevWnd::~CDevWnd() { DevPanelAccessible::Forget(this); }

void CDevWnd::LayoutItems()
{
    if (width() >= 400 && height() >= 300)
        m_root.SetItemRect(rect());
}

void CDevWnd::PostNotify(int code, uint32_t id)
{
    QMetaObject::invokeMethod(this, [this, code, id] { emit DevWndNotify(code, id); }, Qt::QueuedConnection);
}

void CDevWnd::Post(std::function<void()> step)
{
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void CDevWnd::OnItemsRebuilt()
{
    DevPanelAccessible::Forget(this);
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
    update();
}

void CDevWnd::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(FromColorRef(0xCFCCCA));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    m_root.Draw(p);
    const uint32_t focused = m_root.FocusedId();
    const std::vector<uint32_t> reachable = m_root.ReachableItems();
    if (m_keyboardFocus && hasFocus() && std::find(reachable.begin(), reachable.end(), focused) != reachable.end()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(FromColorRef(0x42403F), 1, Qt::DotLine));
        p.drawRect(m_root.FindById(focused)->Rect().adjusted(4, 4, -5, -5));
    }
}

void CDevWnd::mouseMoveEvent(QMouseEvent* event)
{
    m_root.OnMouse(PanelMouse::Move, event->position().toPoint());
    QWidget::mouseMoveEvent(event);
}

void CDevWnd::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A press without a move before it (a touch) still finds its item.
        m_root.OnMouse(PanelMouse::Move, event->position().toPoint());
        m_root.OnMouse(PanelMouse::Down, event->position().toPoint());
    }
    QWidget::mousePressEvent(event);
}

void CDevWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_root.OnMouse(PanelMouse::Up, event->position().toPoint());
    QWidget::mouseReleaseEvent(event);
}

void CDevWnd::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_root.OnMouse(PanelMouse::DblClk, event->position().toPoint());
    QWidget::mouseDoubleClickEvent(event);
}

void CDevWnd::leaveEvent(QEvent* event)
{
    m_root.OnMouse(PanelMouse::Move, QPoint(-1, -1));
    QWidget::leaveEvent(event);
}

void CDevWnd::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayoutItems();
}

void CDevWnd::MoveFocus(uint32_t id)
{
    m_root.SetFocusedId(id);
    update();
    const std::vector<uint32_t> ids = m_root.ReachableItems();
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end() || !hasFocus())
        return;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(int(at - ids.begin()));
    QAccessible::updateAccessibility(&event);
}

void CDevWnd::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // A click shows no focus frame; Tab does.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    // The keyboard starts on the selection, else on the first item.
    const std::vector<uint32_t> ids = m_root.ReachableItems();
    uint32_t id = m_root.FocusedId();
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        id = std::find(ids.begin(), ids.end(), m_root.SelectedId()) != ids.end() ? m_root.SelectedId()
             : ids.empty()                                                   ? 0
                                                                             : ids.front();
    MoveFocus(id);
}

void CDevWnd::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    m_keyboardFocus = false;
    update();
}

void CDevWnd::keyPressEvent(QKeyEvent* event)
{
    if (!m_keyboardFocus) {
        m_keyboardFocus = true;
        update();
    }
    const std::vector<uint32_t> ids = m_root.ReachableItems();
    const auto at = std::find(ids.begin(), ids.end(), m_root.FocusedId());
    const int count = int(ids.size());
    const int i = at == ids.end() ? -1 : int(at - ids.begin());
    int to = i;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: to = std::max(0, i - 1); break;
    case Qt::Key_Right:
    case Qt::Key_Down: to = std::min(count - 1, i + 1); break;
    case Qt::Key_Home: to = 0; break;
    case Qt::Key_End: to = count - 1; break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        // A held key chooses once (a picker would open again and again).
        if (i >= 0 && !event->isAutoRepeat())
            m_root.FindById(ids[size_t(i)])->Activate();
        event->accept();
        return;
    default: QWidget::keyPressEvent(event); return;
    }
    if (count > 0 && to >= 0 && to != i)
        MoveFocus(ids[size_t(to)]);
    event->accept();
}
