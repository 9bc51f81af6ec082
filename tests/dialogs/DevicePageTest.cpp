// The device page offscreen over a fake device source: two disk images made
// at test time, one removable and one fixed, each with a FAT32 volume (the
// fixed one with free space after it). Covers the lists of the modes, the
// panel's layout and mouse, every refusal and confirmation, the scan
// settings, and a scan that runs to its end with its results.
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "app/RealSkin.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/PartTable.h"
#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "device/DevEnum.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DeepScanSetDlg.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/DlgText.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/ScanProgressDlg.h"
#include "dialogs/ScanStartRules.h"
#include "ParseFileSystem/DevEnumFs.h"
#include "nodestore/NodeTable.h"
#include "results/ResultSet.h"
#include "scan/ScanParts.h"
#include "scan/ScanRun.h"
#include "support/DamagedDisk.h"
#include "support/FailingSectors.h"
#include "support/HangingDisk.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/Settings.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>

using namespace kvtest;

namespace {

struct DiskImage {
    fs::path path;
    const char* name;
    int removable;
    uint64_t partSectors;
    uint64_t diskSectors;
};

// The two disks, made once per test program; their folder goes when it
// ends.
class Images {
public:
    static Images* Get()
    {
        static const std::unique_ptr<Images> images = [] {
            auto made = std::make_unique<Images>();
            made->made = made->Make();
            return made;
        }();
        return images.get();
    }
    Made made;
    DiskImage usb, fixed;
    std::vector<uint8_t> fileA;

private:
    // A FAT32 volume of mkfs.fat in one partition at sector 2048, a.txt on it.
    Made Make()
    {
        usb = {m_dir / "usb.img", "Test USB stick", 1, 182272, 184320};
        fixed = {m_dir / "fixed.img", "Test fixed disk", 0, 163840, 409600};
        fileA = PatternBytes(5000, 1);
        WriteAll(m_dir / "a.txt", fileA);
        for (const DiskImage* d : {&usb, &fixed}) {
            if (Made m = MakeMbrDisk(d->path, d->diskSectors, {{2048, d->partSectors, 0x0C}}); !m.ok())
                return m;
            if (Made m = MakeFatIn(d->path, 2048, d->partSectors, "-F 32"); !m.ok())
                return m;
            if (Made m = Mtools(d->path, 2048)("mcopy", Quote((m_dir / "a.txt").string()) + " ::/"); !m.ok())
                return m;
        }
        return {};
    }
    TempDir m_dir{"devpage"};
};

// What the enumeration would list for the two images: each a disk with its
// volume, free space of the fixed disk as a raw region, filtered by kind.
struct FakeDevices {
    PartInfoList extraVolumes; // appended as they are (usable by the filter)
    std::function<PartInfoList()> liveVolumes; // appended too, made anew by each enumeration
    bool fail = false;
    int calls = 0;
    QString mountOfUsb;        // mount point given to the USB volume

    int operator()(PartInfoList& out, int kind)
    {
        ++calls;
        out.clear();
        if (fail)
            return 0;
        PartInfoList disks, volumes;
        const Images* images = Images::Get();
        int32_t number = 0;
        for (const DiskImage* d : {&images->usb, &images->fixed}) {
            PartInfo disk;
            EXPECT_TRUE(MakeImageFilePartInfo(kv::W(d->path.string()), disk));
            disk.kind = PART_KIND_DISK;
            disk.diskNumber = number++;
            disk.removable = d->removable;
            disk.name = disk.diskName = kv::W(d->name);
            PartInfoList regions = {disk}, parts;
            EXPECT_TRUE(ReadPartitionTable(disk, false, regions, parts));
            for (PartInfo& p : parts) {
                if (p.kind != PART_KIND_PARTITION)
                    continue;
                p.kind = PART_KIND_VOLUME;
                p.isVolume = 1;
                p.volumePath = disk.devicePath + u"1";
                p.firstSectorOnDisk = p.firstSector;
                p.removable = disk.removable;
                if (d == &images->usb)
                    p.mountPoint = kv::ToW(mountOfUsb);
                FormatPartName(p.name, p);
                volumes.push_back(p);
            }
            disks.push_back(disk);
        }
        volumes.insert(volumes.end(), extraVolumes.begin(), extraVolumes.end());
        if (liveVolumes)
            for (const PartInfo& p : liveVolumes())
                volumes.push_back(p);
        for (const PartInfo& disk : disks) {
            const PartInfoList found = DiskGapsAndTables(disk, volumes, 0);
            volumes.insert(volumes.end(), found.begin(), found.end());
        }
        AddBareDisks(disks, volumes);
        {
            std::lock_guard lock(g_DevListLock);
            g_DiskList = disks;
            g_VolumeList = volumes;
        }
        FilterDevList(out, kind);
        return std::any_of(out.begin(), out.end(), [](const PartInfo& p) { return p.usable != 0; }) ? 1 : 0;
    }
};

// Records the text of every message box and answers it from a script
// (1 first button, 2 second; OK when the script is empty).
class Answers {
public:
    Answers()
        : m_handler([this](QDialog* dlg) {
              // A progress dialog comes and goes with its work; a test that
              // looks for one says so.
              if (auto* progress = qobject_cast<CProgressDlg*>(dlg)) {
                  if (onProgress) {
                      texts << QStringLiteral("<progress>");
                      onProgress(progress);
                  }
                  return;
              }
              if (auto* settings = qobject_cast<CDeepScanSetDlg*>(dlg)) {
                  texts << QStringLiteral("<settings>");
                  if (onSettings)
                      onSettings(settings);
                  else
                      settings->reject();
                  return;
              }
              texts << MessageText(dlg);
              const int answer = script.empty() ? 1 : script.front();
              if (!script.empty())
                  script.pop_front();
              if (auto* box = qobject_cast<QMessageBox*>(dlg))
                  box->accept();
              else
                  Press(answer)(dlg);
          })
    {
    }
    QStringList texts;
    std::deque<int> script;
    std::function<void(CDeepScanSetDlg*)> onSettings;
    std::function<void(CProgressDlg*)> onProgress;

private:
    ModalHandler m_handler;
};

void Settle(int ms = 150)
{
    QTest::qWait(ms);
}

// Mouse on the panel at an item's centre.
void Click(CDevWnd* panel, const CCtrlBase* item)
{
    const QPoint c = item->Rect().center();
    QTest::mouseMove(panel, c);
    QTest::mouseClick(panel, Qt::LeftButton, {}, c);
}

void DoubleClick(CDevWnd* panel, const CCtrlBase* item)
{
    const QPoint c = item->Rect().center();
    QTest::mouseMove(panel, c);
    QTest::mouseDClick(panel, Qt::LeftButton, {}, c);
}

QStringList Titles(CCtrlGroup* group)
{
    QStringList out;
    for (int i = 0; group && i < group->TileCount(); ++i)
        out << group->Tile(i)->AccessibleText().section(QStringLiteral(". "), 0, 0);
    return out;
}

CCtrlBase* Button(CDevWnd* panel, int kind)
{
    CCtrlGroup* g = panel->Root().Group(CTRL_KIND_BUTTON);
    for (int i = 0; g && i < g->TileCount(); ++i)
        if (g->Tile(i)->Kind() == kind)
            return g->Tile(i);
    return nullptr;
}

class DevicePageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitFileFormats();
        RegisterFatFileSys();
        InstallScanParts();
        RegisterExfatFileSys();
    }
    void SetUp() override
    {
        KV_ASSERT_MADE(Images::Get()->made);
        LoadSkin();
        settings.Base(u"version", u"Std").Base(u"language", u"EN");
        settings.Soft(u"SetParam", u"1");
        options.Set(&kv::EngineOptions::parseFileSys, true).Set(&kv::EngineOptions::showAllFile, true);
        g_AskDeepScanParams = 0;
        g_DeepScanParamsSet = 0;
        SetCurrentDeviceRecord(PartInfo());
    }
    // The test skin without texts: the window shows the texts' keys.
    virtual void LoadSkin()
    {
        kvtest::InstallTestSkin();
        kv::ResetConfigState();
    }
    void TearDown() override
    {
        window.reset();
        g_RunningThreadCount.store(0);
        g_AskDeepScanParams = 0;
        kv::ResetConfigState();
    }

    // The main window on the real device page over the fake source, and the
    // page of a mode.
    CDevSelDlg* Open(int mode)
    {
        if (!window) {
            MainPageFactory pages;
            pages.devicePage = [this](CKorvaneDlg* w) {
                return std::make_unique<CDevSelDlg>(w, [this](PartInfoList& out, int kind) { return devices(out, kind); });
            };
            window = std::make_unique<CKorvaneDlg>(nullptr, pages);
            window->MainTimer().stop();
            window->SetDeviceMonitor(nullptr);
            window->setMinimumSize(0, 0);
            window->setGeometry(0, 0, 1130, 820);
        }
        window->StartRecoveryMode(mode);
        return Page();
    }
    CDevSelDlg* Page() const { return static_cast<CDevSelDlg*>(window->DevicePage()); }
    CDevWnd* Panel() const { return Page()->Panel(); }

    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    FakeDevices devices;
    std::unique_ptr<CKorvaneDlg> window;
};

} // namespace

TEST_F(DevicePageTest, EachModeListsItsDevices)
{
    struct Case {
        int mode;
        const char16_t* brand;
        const char* showUsb;
        int volumes, regions, disks;
    };
    const Case cases[] = {
        {RECOVERY_MODE_DEEP, u"", "0", 2, 0, 2},
        {RECOVERY_MODE_DELETED, u"", "0", 2, 0, 0},
        {RECOVERY_MODE_FORMATTED, u"", "0", 2, 0, 0},
        {RECOVERY_MODE_USB_CARD, u"", "0", 1, 0, 1},
        {RECOVERY_MODE_RECYCLE_BIN, u"", "0", 2, 0, 0},
        {RECOVERY_MODE_LOST_PARTITION, u"", "0", 0, 1, 2},
        {RECOVERY_MODE_ALL_DEVICES, u"", "0", 2, 1, 2},
        {RECOVERY_MODE_DELETED, u"Tavrel", "0", 2, 1, 2},
        {RECOVERY_MODE_DEEP, u"Quinsor", "1", 1, 0, 1},
    };
    for (const Case& c : cases) {
        settings.Base(u"brand", c.brand);
        settings.Soft(u"ShowUsbDev", kv::W(c.showUsb));
        CDevSelDlg* page = Open(c.mode);
        CCtrlDev& root = page->Panel()->Root();
        const std::string tag = std::to_string(c.mode) + " " + kv::U8(c.brand) + " usb " + c.showUsb;
        EXPECT_EQ(root.Group(CTRL_KIND_PART)->TileCount(), c.volumes) << tag;
        EXPECT_EQ(root.Group(CTRL_KIND_REGIONS)->TileCount(), c.regions) << tag;
        EXPECT_EQ(root.Group(CTRL_KIND_DISK)->TileCount(), c.disks) << tag;
        EXPECT_TRUE(page->isVisible()) << tag;
    }
    // The removable disk and its volume are the USB mode's; the volume
    // tiles carry the volume's name and its sizes.
    settings.Base(u"brand", u"");
    settings.Soft(u"ShowUsbDev", u"0");
    CDevSelDlg* page = Open(RECOVERY_MODE_USB_CARD);
    EXPECT_EQ(Titles(page->Panel()->Root().Group(CTRL_KIND_DISK)), QStringList{QStringLiteral("Test USB stick")});
    const QStringList volumes = Titles(page->Panel()->Root().Group(CTRL_KIND_PART));
    ASSERT_EQ(volumes.size(), 1);
    EXPECT_TRUE(volumes[0].contains(QStringLiteral("usb.img1 FAT32"))) << volumes[0].toStdString();
    // A USB arrival while the page shows lists again; while it is hidden,
    // at its next showing.
    const int before = devices.calls;
    window->OnUsbArrivalTimer();
    EXPECT_EQ(devices.calls, before + 1);
    window->ShowMenuPage();
    window->OnUsbArrivalTimer();
    EXPECT_EQ(devices.calls, before + 1);
    EXPECT_TRUE(page->IsRefreshPending());
    Open(RECOVERY_MODE_USB_CARD);
    EXPECT_EQ(devices.calls, before + 2);
}

TEST_F(DevicePageTest, PanelLayoutDrawingAndMouse)
{
    CDevWnd panel;
    panel.resize(620, 400);
    PartInfoList records;
    for (int i = 0; i < 5; ++i) {
        PartInfo v;
        v.kind = PART_KIND_VOLUME;
        v.usable = 1;
        v.volumePath = kv::W("/dev/sdb" + std::to_string(i + 1));
        v.name = v.volumePath;
        v.sectorCount = 1000;
        v.freeSectors = 250;
        records.push_back(v);
    }
    PartInfo gap;
    gap.kind = PART_KIND_RAW_REGION;
    gap.usable = 1;
    gap.devicePath = u"/dev/sdb";
    gap.firstSector = 4096;
    gap.sectorCount = 2048;
    records.push_back(gap);
    PartInfo hidden = gap;
    hidden.usable = 0;
    records.push_back(hidden);
    PartInfo disk;
    disk.kind = PART_KIND_DISK;
    disk.usable = 1;
    disk.devicePath = u"/dev/sdb";
    disk.name = u"Disk model";
    disk.deviceSectors = 0x200000;
    records.push_back(disk);
    panel.Root().SetPartList(records);
    panel.LayoutItems();

    // 614 pixels inside: (614 - 18) / 253 = 2 tiles a row; 5 volumes make
    // 3 rows and a group of 30 + 180 pixels; the groups follow each other.
    CCtrlDev& root = panel.Root();
    ASSERT_EQ(root.Children().size(), 4u);
    CCtrlGroup* vols = root.Group(CTRL_KIND_PART);
    EXPECT_EQ(vols->Rect(), QRect(3, 3, 614, 210));
    EXPECT_EQ(vols->Header()->Rect(), QRect(3, 3, 614, 27));
    EXPECT_EQ(vols->Tile(0)->Rect(), QRect(21, 33, 253, 60));
    EXPECT_EQ(vols->Tile(3)->Rect(), QRect(274, 93, 253, 60));
    EXPECT_EQ(vols->Tile(4)->Rect(), QRect(21, 153, 253, 60));
    EXPECT_EQ(root.Group(CTRL_KIND_REGIONS)->Rect().top(), 213);
    EXPECT_EQ(root.Group(CTRL_KIND_REGIONS)->TileCount(), 1); // the unusable region has no tile
    // The used part of the bar: 750 of 1000 sectors of 185 pixels; a free
    // region counted as all used; no bar when nothing is used.
    EXPECT_EQ(static_cast<CCtrlPartInfo*>(vols->Tile(0))->UsedBarWidth(), 138);
    EXPECT_EQ(static_cast<CCtrlPartInfo*>(root.Group(CTRL_KIND_REGIONS)->Tile(0))->UsedBarWidth(), 185);
    EXPECT_EQ(static_cast<CCtrlDiskInfo*>(root.Group(CTRL_KIND_DISK)->Tile(0))->InfoLine(),
              QStringLiteral("Disk sdb     1.00(GB)"));
    // The source buttons in their order, without names until picked.
    std::vector<int> kinds;
    for (int i = 0; i < root.Group(CTRL_KIND_BUTTON)->TileCount(); ++i)
        kinds.push_back(root.Group(CTRL_KIND_BUTTON)->Tile(i)->Kind());
    EXPECT_EQ(kinds, (std::vector<int>{10, 9, 7, 6, 8}));

    // The state machine: hover, press, release selects.
    panel.show();
    CCtrlBase* tile = vols->Tile(1);
    QTest::mouseMove(&panel, tile->Rect().center());
    EXPECT_EQ(tile->MouseState(), 1);
    QTest::mousePress(&panel, Qt::LeftButton, {}, tile->Rect().center());
    EXPECT_EQ(tile->MouseState(), 2);
    QTest::mouseRelease(&panel, Qt::LeftButton, {}, tile->Rect().center());
    EXPECT_EQ(tile->MouseState(), 1);
    EXPECT_TRUE(tile->IsSelected());
    EXPECT_EQ(root.SelectedId(), tile->Id());
    Click(&panel, vols->Tile(2));
    EXPECT_FALSE(tile->IsSelected());
    // A header click folds its group; the groups below move up; a click
    // where its tiles lay selects nothing.
    const uint32_t selected = root.SelectedId();
    Click(&panel, vols->Header());
    EXPECT_FALSE(vols->Header()->IsExpanded());
    EXPECT_EQ(vols->Rect().height(), 30);
    EXPECT_EQ(root.Group(CTRL_KIND_REGIONS)->Rect().top(), 33);
    Click(&panel, vols->Tile(4));
    EXPECT_FALSE(vols->Tile(4)->IsSelected());
    EXPECT_NE(root.SelectedId(), vols->Tile(4)->Id());
    EXPECT_NE(selected, 0u);
    Click(&panel, vols->Header());
    EXPECT_EQ(vols->Rect().height(), 210);

    // A panel smaller than 400 x 300 keeps its last layout.
    panel.resize(390, 280);
    EXPECT_EQ(vols->Tile(3)->Rect(), QRect(274, 93, 253, 60));

    // The clone edition has no source buttons; after a formatted or
    // lost-partition scan there is no desktop or folder button.
    settings.Base(u"version", u"DiskClone");
    root.SetPartList(records);
    EXPECT_EQ(root.Children().size(), 3u);
    settings.Base(u"version", u"Std");
    PartInfo formatted;
    formatted.scanOp = 3;
    SetCurrentDeviceRecord(formatted);
    root.SetPartList(records);
    kinds.clear();
    for (int i = 0; i < root.Group(CTRL_KIND_BUTTON)->TileCount(); ++i)
        kinds.push_back(root.Group(CTRL_KIND_BUTTON)->Tile(i)->Kind());
    EXPECT_EQ(kinds, (std::vector<int>{9, 6, 8}));
    EXPECT_EQ(root.SelectedId(), 0u); // a rebuild leaves nothing selected

    // The panel's items reach screen readers with their texts, and pressing
    // one selects it.
    panel.LayoutItems();
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&panel);
    ASSERT_NE(a11y, nullptr);
    ASSERT_EQ(a11y->childCount(), 4 + 5 + 1 + 1 + 3);
    QAccessibleInterface* first = a11y->child(1);
    EXPECT_EQ(first->text(QAccessible::Name), QStringLiteral("/dev/sdb1. PartCapacityInfo"));
    first->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(first->state().selected);
    EXPECT_EQ(UnnamedControls(&panel), "");
}

TEST_F(DevicePageTest, RefusalsAndConfirmations)
{
    Answers answers;
    CDevSelDlg* page = Open(RECOVERY_MODE_ALL_DEVICES);
    CDevWnd* panel = Panel();
    auto expectMessages = [&](const QStringList& want, const char* what) {
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers.texts.size() == want.size(); }, 60000));
        Settle(100);
        EXPECT_EQ(answers.texts, want) << what;
        answers.texts.clear();
    };
    QAbstractButton* scan = page->Control(CDevSelDlg::IDC_SCAN);

    // Nothing selected.
    QTest::mouseClick(scan, Qt::LeftButton);
    expectMessages({QStringLiteral("PleaseSelScanDev")}, "nothing selected");

    // Source buttons whose picker was cancelled.
    SourcePickerHooks hooks = DefaultSourcePickerHooks();
    QString imageToPick, folderToPick;
    int asked = 0; // pickers run after the click, on the panel's next turn
    hooks.pickImageFile = [&] {
        ++asked;
        return imageToPick;
    };
    hooks.pickSavedScan = [&](const PartInfoList&) {
        ++asked;
        return QString(); // the manager closed without a choice
    };
    hooks.browseFolder = [&](const QString& title) {
        ++asked;
        EXPECT_EQ(title, QStringLiteral("SelScanDir"));
        return folderToPick;
    };
    panel->Root().SetPickerHooks(hooks);
    for (auto [kind, key] : {std::pair{PART_KIND_FOLDER, "PleaseSelScanDir"}, std::pair{PART_KIND_IMAGE_FILE, "PleaseSelImg"},
                             std::pair{PART_KIND_SCAN_SAVE, "PleaseSelSchedule"}}) {
        const int before = asked;
        Click(panel, Button(panel, kind));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return asked == before + 1; }, 60000)) << key;
        QTest::mouseClick(scan, Qt::LeftButton);
        expectMessages({QLatin1String(key)}, key);
    }

    // Disk images: unreadable, one byte short of 8 MiB, then exactly 8 MiB,
    // which is picked and starts a scan at once; another worker still runs.
    TempDir dir{"pick"};
    imageToPick = QString::fromStdString((dir / "missing.img").string());
    Click(panel, Button(panel, PART_KIND_IMAGE_FILE));
    expectMessages({QStringLiteral("OpenFileFailed")}, "missing image");
    MakeSparseFile(dir / "short.img", (8 << 20) - 1);
    imageToPick = QString::fromStdString((dir / "short.img").string());
    Click(panel, Button(panel, PART_KIND_IMAGE_FILE));
    expectMessages({QStringLiteral("ImgTooSmall")}, "short image");
    EXPECT_TRUE(Button(panel, PART_KIND_IMAGE_FILE)->Text().isEmpty());
    MakeSparseFile(dir / "card.img", 8 << 20);
    imageToPick = QString::fromStdString((dir / "card.img").string());
    g_RunningThreadCount.store(1);
    Click(panel, Button(panel, PART_KIND_IMAGE_FILE));
    expectMessages({QStringLiteral("WaitHandLastData")}, "a worker runs");
    g_RunningThreadCount.store(0);
    EXPECT_EQ(static_cast<CCtrlBtnInfo*>(Button(panel, PART_KIND_IMAGE_FILE))->DetailLine(), QStringLiteral("card.img"));
    PartInfo picked;
    ASSERT_TRUE(panel->Root().ResolveSelection(picked));
    EXPECT_EQ(picked.kind, PART_KIND_IMAGE_FILE);
    EXPECT_EQ(picked.sectorCount, 16384u);
    EXPECT_EQ(picked.removable, 1);

    // A folder on no listed volume; the recycle bin and the desktop without
    // a volume that holds them take the first volume, or refuse.
    folderToPick = QString::fromStdString(dir.path().string());
    Click(panel, Button(panel, PART_KIND_FOLDER));
    expectMessages({QStringLiteral("SelInvalidScanDir")}, "folder outside the volumes");
    Click(panel, Button(panel, PART_KIND_RECYCLE_BIN));
    Settle();
    ASSERT_TRUE(panel->Root().ResolveSelection(picked));
    EXPECT_EQ(picked.kind, PART_KIND_RECYCLE_BIN);
    EXPECT_EQ(picked.sourcePath, u"AllRecycleBin");
    EXPECT_TRUE(answers.texts.isEmpty()); // picking the recycle bin starts nothing

    // A volume mounted at the scratch folder holds a folder in it.
    devices.mountOfUsb = QString::fromStdString(dir.path().string());
    page->RefreshDeviceList();
    folderToPick = QString::fromStdString((dir / "sub").string());
    fs::create_directories(dir / "sub");
    g_RunningThreadCount.store(1);
    Click(panel, Button(panel, PART_KIND_FOLDER));
    expectMessages({QStringLiteral("WaitHandLastData")}, "folder picked");
    g_RunningThreadCount.store(0);
    ASSERT_TRUE(panel->Root().ResolveSelection(picked));
    EXPECT_EQ(picked.kind, PART_KIND_FOLDER);
    EXPECT_EQ(kv::Q(picked.sourcePath), folderToPick);
    EXPECT_EQ(kv::Q(picked.mountPoint), devices.mountOfUsb);

    // A double click asks first; No starts nothing.
    CCtrlGroup* vols = panel->Root().Group(CTRL_KIND_PART);
    answers.script = {2};
    DoubleClick(panel, vols->Tile(0));
    expectMessages({QStringLiteral("ScanDevNow")}, "double click");
    EXPECT_EQ(window->ScanRunState().load(), RUN_STATE_DONE);

    // A volume of no sectors, a BitLocker and a LUKS volume are refused.
    PartInfo empty;
    empty.kind = PART_KIND_VOLUME;
    empty.isVolume = 1;
    empty.volumePath = u"/dev/empty1";
    empty.name = u"Empty card";
    empty.deviceSectors = 1000;
    std::vector<uint8_t> sector(4096, 0);
    std::memcpy(sector.data() + 3, "-FVE-FS-", 8);
    WriteAll(dir / "bitlocker.img", sector);
    std::memset(sector.data(), 0, sector.size());
    std::memcpy(sector.data(), "LUKS\xBA\xBE", 6);
    WriteAll(dir / "luks.img", sector);
    PartInfo bitlocker = empty;
    bitlocker.volumePath = u"/dev/locked1";
    bitlocker.devicePath = kv::W((dir / "bitlocker.img").string());
    bitlocker.sectorCount = bitlocker.deviceSectors = 8;
    PartInfo luks = bitlocker;
    luks.volumePath = u"/dev/locked2";
    luks.devicePath = kv::W((dir / "luks.img").string());
    devices.extraVolumes = {empty, bitlocker, luks};
    page->RefreshDeviceList();
    vols = panel->Root().Group(CTRL_KIND_PART);
    ASSERT_EQ(vols->TileCount(), 5);
    for (auto [i, key] : {std::pair{2, "DevSizeZero"}, std::pair{3, "ScanBitlockerPart"}, std::pair{4, "ScanLuksPart"}}) {
        Click(panel, vols->Tile(i));
        QTest::mouseClick(scan, Qt::LeftButton);
        expectMessages({QLatin1String(key)}, key);
    }
    EXPECT_EQ(g_CurrentDevice.volumePath, u""); // nothing became current

    // The options box says what it does and is remembered.
    QAbstractButton* box = page->Control(CDevSelDlg::IDC_SCAN_PARAM);
    ASSERT_TRUE(box->isVisible());
    QTest::mouseClick(box, Qt::LeftButton);
    expectMessages({QStringLiteral("ClickScanSetParam")}, "box checked");
    EXPECT_EQ(g_AskDeepScanParams, 1);
    QTest::mouseClick(box, Qt::LeftButton);
    expectMessages({QStringLiteral("DisableScanParam")}, "box unchecked");
    EXPECT_EQ(g_AskDeepScanParams, 0);

    // No device at all: the list says why, in the mode's words.
    devices.fail = true;
    page->RefreshDeviceList();
    expectMessages({QStringLiteral("GetDevErr")}, "no device");
    EXPECT_EQ(panel->Root().Group(CTRL_KIND_PART)->TileCount(), 5); // the panel keeps its items
    window->StartRecoveryMode(RECOVERY_MODE_USB_CARD);
    expectMessages({QStringLiteral("UsbErr")}, "no USB device");
    EXPECT_TRUE(page->AccessNote()->isHidden());
    // Disks that could not be opened for lack of rights: the refusal and a
    // note on the page say what is missing, also when other devices list.
    DevEnumStatus denied;
    denied.disksSeen = 2;
    denied.denied = {"/dev/sda"};
    SetDevEnumStatusForTest(denied);
    const QString access = kv::Q(DevAccessProblemText());
    EXPECT_TRUE(access.endsWith(QStringLiteral("/dev/sda"))) << access.toStdString();
    page->RefreshDeviceList();
    expectMessages({QStringLiteral("UsbErr\n") + access}, "no rights");
    EXPECT_TRUE(page->AccessNote()->isVisible());
    EXPECT_EQ(page->AccessNote()->Text(), access);
    devices.fail = false;
    page->RefreshDeviceList();
    EXPECT_TRUE(answers.texts.isEmpty());
    EXPECT_TRUE(page->AccessNote()->isVisible());
    SetDevEnumStatusForTest({});
    page->RefreshDeviceList();
    EXPECT_TRUE(page->AccessNote()->isHidden());
}

TEST_F(DevicePageTest, TheKeyboardReachesAndChoosesThePanelsItems)
{
    CDevSelDlg* page = Open(RECOVERY_MODE_ALL_DEVICES);
    CDevWnd* panel = Panel();
    CCtrlDev& root = panel->Root();
    int picks = 0;
    SourcePickerHooks hooks = DefaultSourcePickerHooks();
    hooks.pickImageFile = [&] {
        ++picks;
        return QString();
    };
    root.SetPickerHooks(hooks);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.Group(CTRL_KIND_PART)->TileCount() == 2; }, 60000));

    // Tab goes round the page and reaches the panel, never a control of the
    // menu page under it.
    page->Control(CDevSelDlg::IDC_SCAN)->setFocus(Qt::OtherFocusReason);
    bool reached = false;
    for (int i = 0; i < 40 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(window->BigMenuPage()->isAncestorOf(f) || window->ClassicMenuPage()->isAncestorOf(f))
            << f->metaObject()->className() << " " << f->accessibleName().toStdString();
        reached = f == panel;
    }
    ASSERT_TRUE(reached);
    EXPECT_FALSE(window->BigMenuPage()->isVisible() || window->ClassicMenuPage()->isVisible());

    // The keyboard starts on the first header; arrows move, Enter chooses
    // a tile, Space folds a group, and the focus is the screen reader's.
    CCtrlGroup* vols = root.Group(CTRL_KIND_PART);
    EXPECT_EQ(root.FocusedId(), vols->Header()->Id());
    QTest::keyClick(panel, Qt::Key_Right);
    EXPECT_EQ(root.FocusedId(), vols->Tile(0)->Id());
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(panel);
    EXPECT_TRUE(a11y->child(1)->state().focused);
    EXPECT_EQ(a11y->focusChild(), a11y->child(1));
    QTest::keyClick(panel, Qt::Key_Right);
    QTest::keyClick(panel, Qt::Key_Return);
    EXPECT_TRUE(vols->Tile(1)->IsSelected());
    EXPECT_EQ(root.SelectedId(), vols->Tile(1)->Id());
    QTest::keyClick(panel, Qt::Key_Left);
    QTest::keyClick(panel, Qt::Key_Left);
    QTest::keyClick(panel, Qt::Key_Space);
    EXPECT_FALSE(vols->Header()->IsExpanded());
    QTest::keyClick(panel, Qt::Key_Right);
    EXPECT_EQ(root.FocusedId(), root.Group(CTRL_KIND_REGIONS)->Header()->Id()); // the folded tiles are skipped
    QTest::keyClick(panel, Qt::Key_Up);
    QTest::keyClick(panel, Qt::Key_Enter);
    EXPECT_TRUE(vols->Header()->IsExpanded());

    // The last item is "Load a disk image": Enter opens its picker.
    QTest::keyClick(panel, Qt::Key_End);
    EXPECT_EQ(root.FocusedId(), Button(panel, PART_KIND_IMAGE_FILE)->Id());
    QTest::keyClick(panel, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return picks == 1; }, 60000));

    // Back on the menu page its buttons are there again.
    window->ShowMenuPage();
    EXPECT_TRUE(window->BigMenuPage()->isVisible() || window->ClassicMenuPage()->isVisible());
}

TEST_F(DevicePageTest, NoReadableDiskStillOffersTheImageButton)
{
    Answers answers;
    devices.fail = true;
    CDevSelDlg* page = Open(RECOVERY_MODE_DELETED);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return answers.texts == QStringList{QStringLiteral("GetDevErr")}; }, 60000));
    ASSERT_NE(Button(page->Panel(), PART_KIND_IMAGE_FILE), nullptr);
    EXPECT_EQ(page->Panel()->Root().Group(CTRL_KIND_PART)->TileCount(), 0);
}

TEST_F(DevicePageTest, ScanSettingsCheckStoreOrDiscard)
{
    Answers answers;
    answers.onSettings = [](CDeepScanSetDlg*) {}; // the dialog under test
    PartInfo device;
    device.kind = PART_KIND_DISK;
    device.devicePath = u"/dev/sdz";
    device.sectorCount = device.deviceSectors = 8388608;
    device.scanOp = 2;
    SetCurrentDeviceRecord(device);
    InitDeepScanParams(g_CurrentDevice);
    DeepScanParams start = g_DeepScanParams;
    start.scanFirstSector = 2097152;
    start.scanSectorCount = 4194304;
    EXPECT_EQ(start.ShowAllFiles, 2);
    EXPECT_EQ(start.ClusterAlignedStarts, 1);

    {
        CDeepScanSetDlg dlg(start);
        dlg.show();
        CDeepScanNormalSetDlg* general = dlg.GeneralPage();
        EXPECT_TRUE(general->isVisible());
        EXPECT_FALSE(dlg.FilePage()->isVisible());
        EXPECT_EQ(general->UnitLabel(CDeepScanNormalSetDlg::IDC_SCAN_START_UNIT)->Text(), QStringLiteral("1(GB)"));
        EXPECT_EQ(general->UnitLabel(CDeepScanNormalSetDlg::IDC_SCAN_SIZE_UNIT)->Text(), QStringLiteral("2(GB)"));
        // A fixed option is shown unchecked and cannot change.
        EXPECT_FALSE(general->OptionBox(1)->isEnabled());
        EXPECT_EQ(general->OptionBox(1)->GetCheck(), 0);
        EXPECT_TRUE(general->OptionBox(0)->isEnabled());
        EXPECT_EQ(general->OptionBox(0)->GetCheck(), 1);
        EXPECT_EQ(UnnamedControls(&dlg), "");

        // A letter in the start field is refused as typed and again at OK.
        CSkinEdit* startEdit = general->Edit(CDeepScanNormalSetDlg::IDC_SCAN_START);
        startEdit->setFocus();
        startEdit->end(false);
        QTest::keyClicks(startEdit, QStringLiteral("x"));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers.texts.size() == 1; }, 60000));
        EXPECT_EQ(answers.texts, QStringList{QStringLiteral("ScanLbaErr")});
        EXPECT_EQ(startEdit->text(), QStringLiteral("2097152x"));
        QTest::mouseClick(dlg.Button(CDeepScanSetDlg::IDC_OK), Qt::LeftButton);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers.texts.size() == 2; }, 60000));
        EXPECT_EQ(answers.texts[1], QStringLiteral("ScanLbaErr"));
        EXPECT_TRUE(dlg.isVisible()); // still open with the user's input
        // A size of four digits is refused at OK.
        startEdit->setText(QStringLiteral("2097152"));
        general->Edit(CDeepScanNormalSetDlg::IDC_SCAN_SIZE)->setText(QStringLiteral("9999"));
        QTest::mouseClick(dlg.Button(CDeepScanSetDlg::IDC_OK), Qt::LeftButton);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers.texts.size() == 3; }, 60000));
        EXPECT_EQ(answers.texts[2], QStringLiteral("ScanSizeErr"));
        EXPECT_EQ(uint64_t{g_DeepScanParams.scanFirstSector}, 0u); // nothing stored yet

        // The priority region moves into the scan region; a scan region
        // past the device's end is cut to it. OK stores all of it and the
        // region the run reads.
        general->Edit(CDeepScanNormalSetDlg::IDC_SCAN_SIZE)->setText(QStringLiteral("99999999"));
        general->Edit(CDeepScanNormalSetDlg::IDC_PRIORITY_START)->setText(QStringLiteral("0"));
        general->Edit(CDeepScanNormalSetDlg::IDC_PRIORITY_SIZE)->setText(QStringLiteral("10000000"));
        QTest::mouseClick(general->OptionBox(10), Qt::LeftButton); // show while scanning off
        // The file types: a type unchecked makes its group partly checked.
        QTest::mouseClick(dlg.Button(CDeepScanSetDlg::IDC_FILE_TAB), Qt::LeftButton);
        EXPECT_TRUE(dlg.FilePage()->isVisible());
        EXPECT_FALSE(general->isVisible());
        CFileFormatTreeCtrl* tree = dlg.FilePage()->Tree();
        EXPECT_EQ(tree->topLevelItemCount(), 7);
        const int type = g_FileCategories[CATEGORY_PHOTO].typeIds.front();
        QTreeWidgetItem* item = tree->TypeItem(type);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(item->text(0).contains(QStringLiteral("   (")));
        // A click on the text leaves the check mark.
        tree->expandAll();
        const QRect textRect = tree->visualItemRect(item);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(textRect.right() - 5, textRect.center().y()));
        EXPECT_EQ(item->checkState(0), Qt::Checked);
        // The space key on it (as a click on its mark) unchecks it.
        tree->setCurrentItem(item);
        tree->setFocus();
        QTest::keyClick(tree->viewport(), Qt::Key_Space);
        EXPECT_EQ(item->checkState(0), Qt::Unchecked);
        EXPECT_EQ(tree->GroupItem(CATEGORY_PHOTO)->checkState(0), Qt::PartiallyChecked);
        EXPECT_EQ(g_FileTypes[size_t(type)].selected.get(), 1); // not stored yet
        QTest::mouseClick(dlg.Button(CDeepScanSetDlg::IDC_OK), Qt::LeftButton);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(uint64_t{g_DeepScanParams.scanFirstSector}, 2097152u);
        EXPECT_EQ(uint64_t{g_DeepScanParams.scanSectorCount}, 8388608u - 2097152u);
        EXPECT_EQ(uint64_t{g_DeepScanParams.priorityFirstSector}, 2097152u);
        EXPECT_EQ(uint64_t{g_DeepScanParams.priorityLength}, 8388608u - 2097152u);
        EXPECT_EQ(g_DeepScanParams.ShowAllFiles, 2);
        EXPECT_EQ(g_DeepScanParams.ShowWhileScanning, 0);
        EXPECT_EQ(g_FileTypes[size_t(type)].selected.get(), 0);
        EXPECT_EQ(g_FileCategories[CATEGORY_PHOTO].selected.get(), 2);
        EXPECT_EQ(g_CurrentDevice.firstSector, 2097152u);
        EXPECT_EQ(g_CurrentDevice.sectorCount, 8388608u - 2097152u);
    }
    // Close stores nothing: neither the fields nor the file types.
    const DeepScanParams stored = g_DeepScanParams;
    {
        CDeepScanSetDlg dlg(stored);
        dlg.show();
        dlg.GeneralPage()->Edit(CDeepScanNormalSetDlg::IDC_SCAN_START)->setText(QStringLiteral("0"));
        CFileFormatTreeCtrl* tree = dlg.FilePage()->Tree();
        const int type = g_FileCategories[CATEGORY_PHOTO].typeIds.front();
        tree->TypeItem(type)->setCheckState(0, Qt::Checked);
        EXPECT_EQ(tree->GroupItem(CATEGORY_PHOTO)->checkState(0), Qt::Checked);
        QTest::mouseClick(dlg.Button(CDeepScanSetDlg::IDC_CLOSE), Qt::LeftButton);
        EXPECT_EQ(std::memcmp(&g_DeepScanParams, &stored, sizeof stored), 0);
        EXPECT_EQ(g_FileTypes[size_t(type)].selected.get(), 0);
        g_FileTypes[size_t(type)].selected.set(1);
        g_FileCategories[CATEGORY_PHOTO].selected.set(1);
    }
}

namespace {

// Pauses the found-file page's scan when the page is shown.
class PauseOnShow : public QObject {
public:
    explicit PauseOnShow(CFdrexDlg* page) : m_page(page) { page->installEventFilter(this); }
    ~PauseOnShow() override { m_page->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show && !paused)
            paused = m_page->PauseScan();
        return false;
    }
    int paused = 0;

private:
    CFdrexDlg* m_page;
};

} // namespace

TEST_F(DevicePageTest, ScanRunsToItsEndWithResults)
{
    Answers answers;
    CDevSelDlg* page = Open(RECOVERY_MODE_DEEP);
    CDevWnd* panel = Panel();
    CCtrlGroup* disks = panel->Root().Group(CTRL_KIND_DISK);
    ASSERT_EQ(Titles(disks), (QStringList{QStringLiteral("Test USB stick"), QStringLiteral("Test fixed disk")}));
    EXPECT_EQ(UnnamedControls(window.get()), "");

    // The settings open first when asked for; closing them still scans.
    // The found-file page shows the scan to its end.
    g_AskDeepScanParams = 1;
    answers.script = {1};
    auto* foundPage = dynamic_cast<CFdrexDlg*>(window->FoundPage());
    ASSERT_NE(foundPage, nullptr);
    DoubleClick(panel, disks->Tile(0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return window->VisiblePage() == static_cast<QWidget*>(foundPage); }, 30000));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return window->ScanRunState().load() == int(RUN_STATE_DONE); }, 120000));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return int(foundPage->PageState()) == int(PAGE_STATE_FINISHED); }, 60000));
    EXPECT_EQ(answers.texts, (QStringList{QStringLiteral("ScanDevNow"), QStringLiteral("<settings>")}));
    page->JoinScanThread();

    const PartInfo current = g_CurrentDevice;
    EXPECT_EQ(current.kind, PART_KIND_DISK);
    EXPECT_EQ(current.scanOp, RECOVERY_MODE_DEEP);
    EXPECT_EQ(kv::U8(current.devicePath), Images::Get()->usb.path.string());
    // The volume on the disk is among the results, with its file.
    bool found = false;
    for (uint32_t e = 4; e < g_ResultSet.EntryCount() && !found; ++e) {
        PartInfo entry;
        uint32_t id = 0;
        found = g_ResultSet.GetEntry(e, entry) && entry.FindChildByName(u"a.txt", 5, id);
    }
    EXPECT_TRUE(found) << "entries: " << g_ResultSet.EntryCount();

    // Back from a finished scan asks nothing. A second scan while nothing
    // runs is taken; Back while it is held stops it without asking.
    QTest::mouseClick(foundPage->Control(CFdrexDlg::IDC_BACK), Qt::LeftButton);
    EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(page));
    answers.texts.clear();
    g_AskDeepScanParams = 0;
    answers.script = {1};
    // Held the moment the page shows for it, before it could end.
    PauseOnShow hold(foundPage);
    DoubleClick(panel, panel->Root().Group(CTRL_KIND_DISK)->Tile(1));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return hold.paused == 1; }, 30000));
    QTest::mouseClick(foundPage->Control(CFdrexDlg::IDC_BACK), Qt::LeftButton);
    EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(page));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return g_RunningThreadCount.load() == 0; }, 30000));
    EXPECT_EQ(window->ScanRunState().load(), RUN_STATE_STOP);
    EXPECT_EQ(answers.texts, QStringList{QStringLiteral("ScanDevNow")});
    page->JoinScanThread();
}

namespace {

CCtrlBase* TileTitled(CCtrlGroup* group, const QString& title)
{
    for (int i = 0; group && i < group->TileCount(); ++i)
        if (group->Tile(i)->AccessibleText().startsWith(title + QStringLiteral(". ")))
            return group->Tile(i);
    return nullptr;
}

void Shot(QWidget* w, const char* name)
{
    if (const char* dir = std::getenv("KV_SCREENSHOT_DIR")) {
        fs::create_directories(dir);
        w->grab().save(QStringLiteral("%1/%2.png").arg(QLatin1String(dir), QLatin1String(name)));
    }
}

// The volume record of the hanging disk's partition (the fixed image's).
PartInfo VolumeOf(const HangingDisk& disk, const char16_t* name)
{
    PartInfo volume;
    volume.kind = PART_KIND_VOLUME;
    volume.isVolume = 1;
    volume.diskNumber = 7;
    volume.volumePath = volume.devicePath = kv::W(disk.Partition(1));
    volume.name = name;
    volume.sectorCount = volume.deviceSectors = Images::Get()->fixed.partSectors;
    return volume;
}

} // namespace

// A scan of a volume whose first sector hangs (a failing disk retrying it):
// the check of the volume before the scan waits off the window's thread,
// so the window's event loop goes on turning; its progress dialog offers
// Stop, which leaves the page as it was. Once the device has been silent
// past the limit, the scan asks about a disk that does not answer, not
// about one that was removed.
TEST_F(DevicePageTest, AVolumeThatHangsKeepsTheWindowAnswering)
{
    if (const std::string why = HangingDisk::SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    HangingDisk disk(Images::Get()->fixed.path, 2048);
    ASSERT_TRUE(disk.ok()) << disk.error();
    // Should the window's thread be caught in the read, the test still ends.
    disk.ReleaseAfter(std::chrono::seconds(120));
    devices.extraVolumes = {VolumeOf(disk, u"Hanging volume")};
    Answers answers;
    CDevSelDlg* page = Open(RECOVERY_MODE_ALL_DEVICES);
    CCtrlBase* tile = TileTitled(Panel()->Root().Group(CTRL_KIND_PART), QStringLiteral("Hanging volume"));
    ASSERT_NE(tile, nullptr);

    {
        // Its try outlasts the test: only Stop ends the check.
        ShortReadLimits limits({600000, 1200000});
        answers.onProgress = [](CProgressDlg*) {};
        int hungTicks = 0;
        bool stopped = false;
        QString shown;
        QTimer ticker;
        ticker.setInterval(50);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (stopped)
                return;
            // The window turns while the check's read hangs, before any scan.
            if (window->VisiblePage() == page && disk.HungRequests() > 0)
                ++hungTicks;
            CProgressDlg* dlg = g_ProgressDlg.get();
            if (hungTicks >= 20 && dlg && dlg->isVisible() && dlg->StopButton()->isVisible()) {
                shown = dlg->Line(1)->Text() + QStringLiteral(" | ") + dlg->Line(2)->Text();
                Shot(window.get(), "device-page-check-waits");
                Shot(dlg, "device-page-check-progress");
                QTest::mouseClick(dlg->StopButton(), Qt::LeftButton);
                stopped = true;
            }
        });
        ticker.start();
        answers.script = {1};
        DoubleClick(Panel(), tile);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return stopped && !g_ProgressDlg; }, 150000))
            << "ticks while the read hung: " << hungTicks;
        EXPECT_GE(hungTicks, 20);
        EXPECT_EQ(shown.toStdString(), "WaitReadDevice | Hanging volume");
        EXPECT_EQ(answers.texts, (QStringList{QStringLiteral("ScanDevNow"), QStringLiteral("<progress>")}));
        // Stopped: no scan, the page as it was.
        EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(page));
        EXPECT_EQ(window->ScanRunState().load(), RUN_STATE_DONE);
        EXPECT_EQ(g_CurrentDevice.volumePath, u"");
    }

    {
        // A try that times out ends the check (nothing is known of the
        // volume) and the scan starts; its reads wait for the device until
        // it has been silent past the limit, and the question says so.
        ShortReadLimits limits({300, 3000});
        answers.onProgress = nullptr;
        answers.texts.clear();
        answers.script = {1, 2};
        DoubleClick(Panel(), tile);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers.texts.size() == 2; }, 120000)) << answers.texts.join(u'|').toStdString();
        EXPECT_EQ(answers.texts[1].toStdString(), "Hanging volume DevNotAnswering");
        auto* foundPage = dynamic_cast<CFdrexDlg*>(window->FoundPage());
        ASSERT_NE(foundPage, nullptr);
        EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(foundPage));
        // Cancel left the scan paused; Back stops it.
        QTest::mouseClick(foundPage->Control(CFdrexDlg::IDC_BACK), Qt::LeftButton);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return g_RunningThreadCount.load() == 0; }, 60000));
        page->JoinScanThread();
    }
}

namespace {
std::string Joined(const QStringList& texts) { return texts.join(u'|').toStdString(); }
} // namespace

// The scan start's check of a volume whose disk has no try hanging when the
// scan is started and then hangs: with a try longer than the check's quiet
// second, the try ends while the check's progress dialog shows, and the
// check gives up then, however the scan was started. The scan page comes
// well before the device could have been silent to the limit (with the
// check waiting on, it came only after that limit).
TEST_F(DevicePageTest, TheStartGivesUpAfterOneTryHoweverTheScanIsStarted)
{
    if (const std::string why = HangingDisk::SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    constexpr int kTryMs = 2000, kSilentMs = 60000;
    ShortReadLimits limits({kTryMs, kSilentMs});
    kvtest::ModalWatchdog watchdog(8 * kSilentMs);
    struct Way {
        const char* name;
        std::deque<int> script;  // the answers to its questions
        QStringList asked;       // what comes up before the scan page
        std::function<void(CDevSelDlg*, CCtrlBase* tile)> start;
    };
    const auto selectByKeys = [&](CCtrlBase* tile) {
        Panel()->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 20 && Panel()->Root().FocusedId() != tile->Id(); ++i)
            WindowKey(Panel(), Qt::Key_Right);
        WindowKey(Panel(), Qt::Key_Return);
    };
    const QString progress = QStringLiteral("<progress>"), keepScanning = QStringLiteral("WaitScanMinute");
    TempDir mount{"silent-mount"}; // where the volume is said to be mounted
    const std::vector<Way> ways = {
        {"the Scan button", {2}, {progress},
         [&](CDevSelDlg* page, CCtrlBase* tile) {
             Click(Panel(), tile);
             WindowClick(page->Control(CDevSelDlg::IDC_SCAN));
         }},
        {"a double click and Yes", {1, 2}, {QStringLiteral("ScanDevNow"), progress},
         [&](CDevSelDlg*, CCtrlBase* tile) { WindowDoubleClick(Panel(), tile->Rect().center()); }},
        {"Enter on the Scan button", {2}, {progress},
         [&](CDevSelDlg* page, CCtrlBase* tile) {
             selectByKeys(tile);
             ASSERT_TRUE(TabTo(window.get(), page->Control(CDevSelDlg::IDC_SCAN)));
             WindowKey(window.get(), Qt::Key_Return);
         }},
        // A picked source starts at once; a folder's check is its volume's.
        {"a folder of it picked", {2}, {progress},
         [&](CDevSelDlg*, CCtrlBase*) {
             SourcePickerHooks hooks = DefaultSourcePickerHooks();
             hooks.browseFolder = [&](const QString&) { return QString::fromStdString(mount.path().string()); };
             Panel()->Root().SetPickerHooks(hooks);
             Click(Panel(), Button(Panel(), PART_KIND_FOLDER));
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        HangingDisk disk(Images::Get()->fixed.path, 2048);
        ASSERT_TRUE(disk.ok()) << disk.error();
        disk.ReleaseAfter(std::chrono::seconds(3 * kSilentMs / 1000));
        devices.extraVolumes = {VolumeOf(disk, u"Silent volume")};
        devices.extraVolumes[0].mountPoint = kv::W(mount.path().string());
        Answers answers;
        answers.onProgress = [](CProgressDlg*) {};
        answers.script = way.script;
        CDevSelDlg* page = Open(RECOVERY_MODE_ALL_DEVICES);
        CCtrlBase* tile = TileTitled(Panel()->Root().Group(CTRL_KIND_PART), QStringLiteral("Silent volume"));
        ASSERT_NE(tile, nullptr);
        auto* foundPage = dynamic_cast<CFdrexDlg*>(window->FoundPage());
        ASSERT_NE(foundPage, nullptr);

        QElapsedTimer clock;
        qint64 shownAt = -1;
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (shownAt < 0 && window->VisiblePage() == foundPage)
                shownAt = clock.elapsed();
        });
        watch.start();
        clock.start();
        way.start(page, tile);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return shownAt >= 0; }, kSilentMs + 30000)) << Joined(answers.texts);
        std::printf("%s: the scan page came %lld ms after the start\n", way.name, (long long)shownAt);
        EXPECT_LT(shownAt, kSilentMs / 2);
        EXPECT_EQ(Joined(answers.texts), Joined(way.asked));
        EXPECT_GT(disk.HungRequests(), 0u);
        if (&way == &ways.front())
            Shot(window.get(), "device-page-check-gave-up");
        // The scan waits for the device; No to "go on scanning" stops it.
        WindowClick(foundPage->Control(CFdrexDlg::IDC_BACK));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return g_RunningThreadCount.load() == 0 && window->VisiblePage() == page; },
                                      60000));
        EXPECT_EQ(Joined(answers.texts), Joined(way.asked + QStringList{keepScanning}));
        page->JoinScanThread();
        if (HasFailure())
            break;
    }
}


namespace {

// A volume record of the device or image at path as the listing makes one:
// its file system from its boot sector, its medium's number.
PartInfo VolumeRecordOf(const fs::path& path, const char* name)
{
    PartInfo rec;
    EXPECT_TRUE(MakeImageFilePartInfo(kv::W(path.string()), rec));
    rec.kind = PART_KIND_VOLUME;
    rec.isVolume = 1;
    rec.removable = 0;
    rec.diskNumber = 7;
    rec.volumePath = rec.devicePath;
    DevHandle dev;
    if (OpenFileAsDevice(rec.devicePath, dev, 1)) {
        ReadPartFsInfo(dev, rec);
        dev.Close();
    }
    rec.name = kv::W(name);
    rec.medium = MediumNumberOf(rec.devicePath);
    return rec;
}

// The texts of the scan's status that come from the engine, in English.
void UseStatusTexts(ScopedSettings& settings)
{
    settings.Lang(u"ElapsedTime", u"Elapsed")
        .Lang(u"ReadSuccessRate", u"Read success")
        .Lang(u"RelocationFile", u"Relocating files")
        .Lang(u"RelocationFileNum", u"%u of %u");
}

// The read success a status line shows; -1 when it shows none.
int ShownReadSuccess(const QString& line)
{
    const QString key = QStringLiteral("Read success: ");
    const int at = line.indexOf(key);
    return at < 0 ? -1 : line.mid(at + key.size()).section(QLatin1Char('%'), 0, 0).toInt();
}

// What the scan said once its disk had died: how long after the first
// failed request (seen every 50 ms) its status first said that reads fail.
struct DeathWatch {
    DeathWatch(DyingDisk& disk, CScanProgressDlg* panel, QWidget* window, const char* shot)
    {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this, &disk, panel, window, shot] {
            if (!sinceDeath.isValid()) {
                if (disk.Failed() > 0)
                    sinceDeath.start();
                return;
            }
            const QString line = panel->StatusLine(1)->Text();
            const int shown = ShownReadSuccess(line);
            if (saidAt < 0 && shown >= 0 && shown < 100) {
                saidAt = sinceDeath.elapsed();
                said = panel->StatusLine(0)->Text() + QStringLiteral(" | ") + line;
                Shot(window, shot);
            }
        });
        timer.start();
    }
    QTimer timer;
    QElapsedTimer sinceDeath;
    qint64 saidAt = -1;
    QString said;
};

} // namespace

// A deep or deleted-files scan, started from the page, of the 256 MiB FAT32
// volume of a disk that dies at the first request of one of the sectors: from
// then on every request fails after 50 ms, also of sectors read before (a
// stick that dies, a disk pulled behind a hub that keeps its node). The
// question is answered Cancel, which leaves the scan paused; Back ends it.
class DyingDiskTest : public DevicePageTest {
protected:
    void SetUp() override
    {
        DevicePageTest::SetUp();
        if (const std::string why = HangingDisk::SkipReason(); !why.empty())
            GTEST_SKIP() << why;
        UseStatusTexts(settings);
        KV_ASSERT_MADE(MakeFilledFat32(dir.path(), volume, 256));
    }
    // The screenshots show what a user sees: the program's skin and texts
    // (the built package, when there is one).
    void LoadSkin() override
    {
        if (!LoadRealSkin())
            DevicePageTest::LoadSkin();
    }

    struct Figures {
        qint64 saidAt = -1, askedAt = -1; // ms after the first failed request
        QString said, question;           // the status then; the question's text
        uint64_t failed = 0, reads = 0;   // requests
    };
    Figures ScanUntilItDies(int mode, const std::vector<uint64_t>& dieAt, const char* shot)
    {
        Figures f;
        DyingDisk disk(volume.image, dieAt, 50);
        EXPECT_TRUE(disk.ok()) << disk.error();
        devices.extraVolumes = {VolumeRecordOf(disk.Disk(), "Dying volume")};
        Answers answers;
        answers.script = {1, 2}; // scan it; Cancel the question
        CDevSelDlg* page = Open(mode);
        CCtrlBase* tile = TileTitled(Panel()->Root().Group(CTRL_KIND_PART), QStringLiteral("Dying volume"));
        auto* foundPage = dynamic_cast<CFdrexDlg*>(window->FoundPage());
        if (!disk.ok() || !tile || !foundPage) {
            ADD_FAILURE() << "no tile or no found-file page";
            return f;
        }
        DeathWatch watch(disk, foundPage->ProgressPanel(), window.get(), shot);
        DoubleClick(Panel(), tile);
        // The bound a failing run ends by: a minute after the disk died.
        kvtest::WaitUntil([&] {
            return answers.texts.size() == 2 || (watch.sinceDeath.isValid() && watch.sinceDeath.elapsed() > 60000);
        }, 1200000);
        f.askedAt = answers.texts.size() == 2 && watch.sinceDeath.isValid() ? watch.sinceDeath.elapsed() : -1;
        QTest::qWait(200);
        watch.timer.stop();
        f.saidAt = watch.saidAt;
        f.said = watch.said;
        f.question = answers.texts.value(1);
        f.failed = disk.Failed();
        f.reads = disk.Reads();
        std::printf("%s: the status said so %lld ms after the disk died (%s), the question %lld ms after; %llu of "
                    "%llu requests failed\n",
                    shot, (long long)f.saidAt, f.said.toUtf8().constData(), (long long)f.askedAt,
                    (unsigned long long)f.failed, (unsigned long long)f.reads);
        QTest::mouseClick(foundPage->Control(CFdrexDlg::IDC_BACK), Qt::LeftButton);
        EXPECT_TRUE(kvtest::WaitUntil([&] { return g_RunningThreadCount.load() == 0; }, 60000)) << "the scan ended";
        page->JoinScanThread();
        return f;
    }

    // Within seconds of its death the status said that reads fail, and after at
    // most that many failed requests the scan asked about the device.
    static void ExpectAskedSoon(const Figures& f, uint64_t mostFailed)
    {
        QString question = QStringLiteral("Dying volume ") + kv::Lang("DevFailsReads");
        ConvertLineBreakEscapes(question);
        EXPECT_EQ(f.question.toStdString(), question.toStdString());
        EXPECT_GE(f.askedAt, 0) << "no question a minute after the disk died";
        EXPECT_GE(f.saidAt, 0) << "the status never said that reads fail";
        // About a second; the bound leaves room for a busy machine and still
        // tells a status that stands still while the reads fail.
        EXPECT_LE(f.saidAt, 10000) << f.said.toStdString();
        EXPECT_LE(f.failed, mostFailed) << "requests the dead disk failed";
    }

    TempDir dir{"dying"};
    FilledVolume volume;
};

// Dead half-way through a deep scan: within seconds the status says that
// reads fail, and after the run of failed requests the verdict takes (a few
// dozen) the scan asks about a device that fails every read (a rescue in
// place makes about half a million single-sector requests, hours at 50 ms
// each).
TEST_F(DyingDiskTest, DuringTheScanItIsAskedAboutWithinSeconds)
{
    // Half-way through the volume, in free space: the files lie before.
    const Figures f = ScanUntilItDies(RECOVERY_MODE_DEEP, {262144}, "scan-status-disk-died");
    ExpectAskedSoon(f, 100);
}

// Dead while a deleted-files scan relocates the deleted files (at the
// relocation's first read of one's data): the relocation stops trying once
// the device fails every read (without, it alone tries thousands of
// clusters), the status says that reads fail within seconds, and the scan
// reaches the question after the verdict's run of failed requests.
TEST_F(DyingDiskTest, WhileDeletedFilesAreRelocatedItIsAskedAboutWithinSeconds)
{
    // The first sector of each deleted file's data, found by its bytes.
    const std::vector<uint8_t> image = ReadAll(volume.image);
    std::vector<uint64_t> starts;
    for (const std::string& rel : volume.deleted) {
        const std::vector<uint8_t> head = ReadAt(volume.tree / rel, 0, 512);
        if (head.size() < 512)
            continue;
        for (size_t at = 0; at + 512 <= image.size(); at += 512)
            if (std::equal(head.begin(), head.end(), image.begin() + long(at))) {
                starts.push_back(at / 512);
                break;
            }
    }
    ASSERT_GE(starts.size(), 5u);
    const Figures f = ScanUntilItDies(RECOVERY_MODE_DELETED, starts, "scan-status-disk-died-relocating");
    ExpectAskedSoon(f, 100);
}

// A medium swapped under a listed loop device, as a card changed in its
// reader (the kernel numbers the medium anew and reports a change, not a
// removal): a scan from the old tile reads the list again and says so,
// rather than scanning with the old medium's record; the tile of the new
// medium then gives the new medium's files.
TEST_F(DevicePageTest, ASwappedMediumIsListedAgainBeforeItIsScanned)
{
    KV_ASSERT_MADE(Need({"losetup", "mkfs.fat", "mcopy"}, true));
    TempDir dir("swap");
    const fs::path a = dir / "a.img", b = dir / "b.img";
    for (const auto& [image, prefix, count] : {std::tuple{a, "old", 3}, std::tuple{b, "new", 7}}) {
        KV_ASSERT_MADE(MakeFatImage(image, 80, "-F 32"));
        for (int i = 0; i < count; ++i) {
            const fs::path file = dir / (std::string(prefix) + std::to_string(i) + ".txt");
            WritePattern(file, 3000 + 100 * size_t(i), uint32_t(i + 1));
            KV_ASSERT_MADE(Mtools(image)("mcopy", Quote(file.string()) + " ::/"));
        }
    }
    LoopDevice loop(a, false, true);
    if (!loop.ok())
        GTEST_SKIP() << "no loop device: " << loop.error();
    devices.liveVolumes = [&] { return PartInfoList{VolumeRecordOf(loop.device(), "Card")}; };
    Answers answers;
    answers.script = {1};
    CDevSelDlg* page = Open(RECOVERY_MODE_DEEP);
    CCtrlBase* tile = TileTitled(Panel()->Root().Group(CTRL_KIND_PART), QStringLiteral("Card"));
    ASSERT_NE(tile, nullptr);
    const int listings = devices.calls;

    ASSERT_TRUE(loop.SwapImage(b));
    DoubleClick(Panel(), tile);
    Settle();
    ASSERT_EQ(answers.texts.size(), 2) << answers.texts.join(u'|').toStdString();
    EXPECT_EQ(answers.texts[0], QStringLiteral("ScanDevNow"));
    EXPECT_TRUE(answers.texts[1].startsWith(QStringLiteral("DevMediumChanged"))) << answers.texts[1].toStdString();
    EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(page)) << "no scan of the old record";
    EXPECT_EQ(devices.calls, listings + 1);

    // The refreshed tile scans the medium that is there.
    Settle(600);
    answers.texts.clear();
    answers.script = {1};
    tile = TileTitled(Panel()->Root().Group(CTRL_KIND_PART), QStringLiteral("Card"));
    ASSERT_NE(tile, nullptr);
    auto* foundPage = dynamic_cast<CFdrexDlg*>(window->FoundPage());
    ASSERT_NE(foundPage, nullptr);
    DoubleClick(Panel(), tile);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return window->VisiblePage() == static_cast<QWidget*>(foundPage); }, 30000));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return int(foundPage->PageState()) == int(PAGE_STATE_FINISHED); }, 120000));
    page->JoinScanThread();
    EXPECT_EQ(answers.texts, QStringList{QStringLiteral("ScanDevNow")});
    const auto found = [](const char16_t* name) {
        for (uint32_t e = 4; e < g_ResultSet.EntryCount(); ++e) {
            PartInfo entry;
            uint32_t id = 0;
            if (g_ResultSet.GetEntry(e, entry) && entry.FindChildByName(name, 5, id))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(found(u"new6.txt"));
    EXPECT_FALSE(found(u"old0.txt"));
}

// The page's note on disks the listing still waits for, in the shipped
// texts: one disk "does", several "do".
TEST(DevicePageNote, ReadsRightForOneDiskAndForSeveral)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built package (KV_BIN_DIR)";
    EXPECT_EQ(CDevSelDlg::NotAnsweringNote({u"/dev/loop0"}).toStdString(),
              "Waiting for /dev/loop0, which does not answer.");
    EXPECT_EQ(CDevSelDlg::NotAnsweringNote({u"/dev/loop0", u"/dev/loop1"}).toStdString(),
              "Waiting for the disks that do not answer: /dev/loop0, /dev/loop1.");
    kv::ResetConfigState();
}
