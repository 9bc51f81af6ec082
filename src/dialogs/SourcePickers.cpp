/*
 * Turns the device page's source choices into PartInfo records. Pickers get a path through
 * replaceable hooks, whose defaults use file dialogs, standard locations and the saved-scan
 * manager. They then resolve the path to the known volume that holds it, or open it as an image,
 * and store the result in m_records before the item text is set. ResolveSelection later turns the
 * selected item back into a record: through FindRecordForItem, or, for saved scans, by reloading
 * the index and matching the saved device. Refusals show either the plain system box or the
 * skinned one.
 */
#include "dialogs/SourcePickers.h"

#include "Base/TextUtil.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "ScanSave/ScanSaveIndex.h"
#include "device/DevEnum.h"
#include "dialogs/DevicePanel.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ScanSaveDlg.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kAllRecycleBin[] = "AllRecycleBin";

// Refusals while a selection is resolved use the system's plain box; the
// others the skinned one.
void SystemNotice(QWidget* parent, const char* key)
{
    // The box title is the configured LocalName text.
    QMessageBox box(QMessageBox::NoIcon, kv::SoftCfg(u"LocalName"), kv::Lang(key), QMessageBox::Ok, parent);
    box.exec();
}

void SkinnedNotice(QWidget* parent, const char* key) { CMessageDlg::Show(kv::Lang(key), QString(), QString(), parent); }

// Whether a mount point holds a path (both absolute, cleaned).
bool MountHolds(const QString& mount, const QString& path)
{
    if (mount.isEmpty())
        return false;
    // The root mount holds every absolute path; other mounts need an exact match or a following
    // slash, so /media/a does not hold /media/ab.
    if (mount == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == mount || path.startsWith(mount + QLatin1Char('/'));
}

QString CleanAbsolute(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so the cleaned absolute form is
    // used instead.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

SourcePickerHooks DefaultSourcePickerHooks()
{
    SourcePickerHooks h;
    h.browseFolder = [](const QString& title) {
        QString folder;
        // An empty string means nothing was chosen, and every picker treats empty as no pick.
        return BrowseForFolder(folder, title, kv::MainWindow()) ? folder : QString();
    };
    h.pickImageFile = [] { return QFileDialog::getOpenFileName(kv::MainWindow()); };
    h.desktopFolder = [] { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); };
    // This path is used only to find which volume holds the trash.
    h.trashFolder = [] {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    };
    h.pickSavedScan = [](const PartInfoList& records) {
        CScanSaveDlg dlg(records, kv::MainWindow());
        if (dlg.exec() != QDialog::Accepted)
            return QString();
        const ScanSaveIdxEntry& e = dlg.ChosenEntry();
        // Only the date text is passed on; LoadSavedScanSource finds the entry again by that text.
        return kv::Q(PackedText(e.dateText, sizeof e.dateText));
    };
    return h;
}

int CCtrlDev::RunPicker(int kind)
{
    int picked = 0;
    // Recycle bin and desktop return directly, so only saved-scan, folder and image picks post
    // CTRL_NOTIFY_SOURCE_PICKED, and only when they succeed with a host set.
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
    // Only the first record of the same kind is overwritten, so picking a second folder replaces
    // the first. The record is stored even when SetTextByKind fails and 0 is returned.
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
    // The record starts as a copy of the holding volume; only its kind and source path change.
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
    // The fixed name is not a real path: ResolvePathToVolume recognises it and resolves the trash
    // folder instead.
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
    // A saved scan gets no record here; only its date text becomes the item text, which is
    // resolved when the item is selected.
    const QString dateText = m_hooks.pickSavedScan ? m_hooks.pickSavedScan(m_records) : QString();
    return !dateText.isEmpty() && SetTextByKind(PART_KIND_SCAN_SAVE, dateText) ? 1 : 0;
}

int CCtrlDev::ResolvePathToVolume(const QString& path, PartInfo& out)
{
    QWidget* parent = m_host;
    // Paths of two characters or fewer are refused outright.
    if (path.size() <= 2) {
        SystemNotice(parent, "SelInvalidScanDir");
        return 0;
    }
    const PartInfo* found = nullptr;
    // Example: with volumes mounted at / and /home, /home/u/docs is held by both, and /home wins
    // as the longer mount point.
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
        // When the trash folder is unknown or lies on no known volume, the first volume record is
        // used.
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
    // The file is opened read-only only to check that it is a regular file or a block device, and
    // it is closed before its size is read.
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
    // The size shifted right by 20 must reach 8; for example, 7,000,000 gives 6 and is refused as
    // too small.
    if ((DevHandle::GetSize(wpath) >> 20) < 8) {
        SkinnedNotice(parent, "ImgTooSmall");
        return 0;
    }
    if (!MakeImageFilePartInfo(wpath, out)) {
        SkinnedNotice(parent, "OpenFileFailed");
        return 0;
    }
    const QString fileName = path.section(QLatin1Char('/'), -1);
    // The name and disk name become the last path segment, and usable is set to 0.
    out.name = out.diskName = kv::ToW(fileName);
    out.usable = 0;
    return 1;
}

int CCtrlDev::LoadSavedScanSource(const QString& dateText, PartInfo& out)
{
    ScanSaveIdxEntries entries;
    LoadScanSaveIdxEntries(entries);
    // The first entry with this date text whose source is found wins; an entry whose source is
    // missing is passed over in favour of any later entry with the same text.
    for (const ScanSaveIdxEntry& e : entries) {
        if (kv::Q(PackedText(e.dateText, sizeof e.dateText)) != dateText)
            continue;
        const WString devicePath = PackedText(e.symLink, sizeof e.symLink);
        const WString volumePath = PackedText(e.volumePath, sizeof e.volumePath);
        PartInfo record;
        bool found = false;
        if (e.partKind == PART_KIND_IMAGE_FILE) {
            found = OpenImageSource(kv::Q(devicePath), record);
        } else if (e.partKind == PART_KIND_FOLDER) {
            // Folder scans resolve their saved path to its holding volume again, which shows the
            // system notice when no volume holds it.
            found = ResolvePathToVolume(kv::Q(PackedText(e.sourcePath, sizeof e.sourcePath)), record);
        } else {
            for (const PartInfo& p : m_records) {
                if (p.kind != e.partKind)
                    continue;
                // Volumes match on volume path, ignoring case; raw regions and partitions also
                // need the same first sector and length; any other kind matches on device path
                // alone.
                const bool match =
                    e.partKind == PART_KIND_VOLUME ? IsSameTextNoCase(p.volumePath, volumePath) != 0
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
            // The record carries the path of the saved data file alongside the device.
            out.savedScanPath = kv::W(ScanSaveDataPath(e));
            return 1;
        }
    }
    // Reached only when no entry both matches the text and resolves.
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
        // Recycle-bin items match the first record of that kind, whatever the path.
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
    // An item with no path has had nothing picked, so the prompt names what to pick for that kind.
    if (key.path.isEmpty()) {
        SystemNotice(parent, kind == PART_KIND_SCAN_SAVE      ? "PleaseSelSchedule"
                             : kind == PART_KIND_FOLDER       ? "PleaseSelScanDir"
                             : kind == PART_KIND_IMAGE_FILE   ? "PleaseSelImg"
                                                              : "PleaseSelScanDev");
        return 0;
    }
    // Saved scans are resolved from the index by date text; every other kind is matched against
    // m_records.
    const int found = kind == PART_KIND_SCAN_SAVE ? LoadSavedScanSource(key.path, out) : FindRecordForItem(key, out);
    if (!found)
        SystemNotice(parent, "PleaseSelScanDev");
    return found;
}
