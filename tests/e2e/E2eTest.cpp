// The whole road as a person takes it, through the real program's windows:
// the program starts as it does from the desktop (its configuration, skin
// and texts from the built package), and a script of steps, each waiting
// for what a person would wait for and then acting, recovers files from
// disk images made here. One pass acts with mouse and key events that go
// through the event loop to the windows in the modal state the program
// gives them; the other only through the accessibility interface, as a
// screen reader does. Every message box on the way is checked for its
// text; steps leave screenshots in build/screenshots/e2e-*.png.

// Mouse events go to the window as the platform delivers them, so a modal
// dialog blocks them as it blocks a person's clicks.
#define QTEST_QPA_MOUSE_HANDLING
#include "app/KorvaneApp.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "dialogs/DialogTestSupport.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/DevicePanel.h"
#include "dialogs/FoundPage.h"
#include "dialogs/FoundViewDlg.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "e2e/E2eImages.h"
#include "device/DevEnum.h"
#include "support/FailingSectors.h"
#include "support/HangingDisk.h"
#include "support/ListedDisks.h"
#include "support/Images.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;

QString L(const char* key) { return kv::LangText(QLatin1String(key)); }

CKorvaneDlg* Main() { return g_App.m_pMainWnd.load(); }
// The dialog on top of the main window (which runs modally itself; a
// raised page can put it ahead of a message box in Qt's modal order).
QWidget* Modal()
{
    QWidget* top = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != Main() && w->isVisible() && w->isModal())
            top = w;
    return top;
}
// The text of the message box on top, empty when none is.
QString ModalText()
{
    auto* dlg = qobject_cast<QDialog*>(Modal());
    return dlg ? kvtest::MessageText(dlg) : QString();
}
template <class T> T* ModalOf() { return qobject_cast<T*>(Modal()); }

// A shown and enabled button with this text or name.
QAbstractButton* Button(QWidget* root, const QString& name)
{
    if (!root)
        return nullptr;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->isEnabled() && (b->text() == name || b->accessibleName() == name))
            return b;
    return nullptr;
}

// What a window manager does for a click or for a dialog that closed: the
// window on top gets the focus (the offscreen platform leaves it to us).
void ActivateTop(QWidget* window)
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!window || window->isActiveWindow() || (modal && modal != window && !modal->isAncestorOf(window)))
        return;
    window->activateWindow();
    (void)QTest::qWaitForWindowActive(window, 1000); // best effort, as a desktop would
}

void Click(QWidget* w, QPoint at = {})
{
    ActivateTop(w->window());
    QTest::mouseMove(w, at.isNull() ? w->rect().center() : at);
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
}

// Keys go to the window that has the focus, as from a keyboard.
void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    if (!QGuiApplication::focusWindow())
        ActivateTop(QApplication::activeModalWidget());
    QWindow* w = QGuiApplication::focusWindow();
    if (w)
        QTest::keyClick(w, key, mods);
}

void Type(const QString& text)
{
    if (!QGuiApplication::focusWindow())
        ActivateTop(QApplication::activeModalWidget());
    QWindow* w = QGuiApplication::focusWindow();
    for (QChar c : text)
        if (w)
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
}

// Tab until the widget has the focus; false when it never comes.
bool TabTo(QWidget* target)
{

    for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i)
        Key(Qt::Key_Tab);
    return QApplication::focusWidget() == target;
}

// The output-folder dialog's folder replaced by typing, as a person does.
void TypeOutputFolder(const fs::path& folder)
{
    Click(ModalOf<CSaveParamDlg>()->FolderEdit());
    Key(Qt::Key_A, Qt::ControlModifier);
    Type(QString::fromStdString(folder.string()));
}

// The end window of a recovery, with its summary and the start of its total
// line, read while the program's texts are loaded.
CSupportSoftDlg* ReadRecoveryEnd(QString& summary, QString& total)
{
    CSupportSoftDlg* end = ModalOf<CSupportSoftDlg>();
    summary = end->SummaryLabel()->Text();
    total = L("RecoverTotalInfo").section(QLatin1Char('%'), 0, 0);
    return end;
}

CFdrexDlg* FoundPage() { return Main() ? dynamic_cast<CFdrexDlg*>(Main()->FoundPage()) : nullptr; }
CDevSelDlg* DevicePage() { return Main() ? dynamic_cast<CDevSelDlg*>(Main()->DevicePage()) : nullptr; }

// The main window laid out and nothing else shown (the splash has gone).
bool MainAlone()
{
    if (!Main() || !Main()->isVisible() || Main()->width() == 0)
        return false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != Main() && w->isVisible())
            return false;
    return true;
}

bool Showing(QWidget* page) { return page && Main() && Main()->VisiblePage() == page && !Modal(); }

// The device page once its listing has settled: a notice that the disks
// could not be listed comes before it, never on top of a step that follows.
bool DevicePageSettled() { return Showing(DevicePage()) && DevicePage()->ListingSettled(); }

// The device page's "Load a disk image" button.
CCtrlBase* ImageButton()
{
    CDevSelDlg* page = DevicePage();
    CCtrlGroup* buttons = page ? page->Panel()->Root().Group(CTRL_KIND_BUTTON) : nullptr;
    for (int i = 0; buttons && i < buttons->TileCount(); ++i)
        if (buttons->Tile(i)->Kind() == PART_KIND_IMAGE_FILE)
            return buttons->Tile(i);
    return nullptr;
}

// The row of a list by its name (a folder's row adds its count of files).
int RowNamed(CExplorerListCtrl* list, const QString& name)
{
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QString text = list->model()->index(r, 0).data().toString();
        if (text == name || (text.startsWith(name) && text.mid(name.size()).trimmed().startsWith(QLatin1Char('('))))
            return r;
    }
    return -1;
}

// A tree item whose text starts with the text, searched from a parent.
QModelIndex TreeItem(CExplorerTreeCtrl* tree, const QModelIndex& parent, const QString& start)
{
    for (int r = 0; r < tree->model()->rowCount(parent); ++r) {
        const QModelIndex item = tree->model()->index(r, 0, parent);
        if (item.data().toString().trimmed().startsWith(start))
            return item;
    }
    return {};
}

// Clicks an item of the tree (the lists beside it open that folder) and,
// when closed, opens it with the right arrow key, as a person does (on an
// open item the key would move on to its first child).
void OpenTreeItem(CExplorerTreeCtrl* tree, const QModelIndex& item)
{
    tree->scrollTo(item);
    Click(tree->viewport(), tree->visualRect(item).center());
    if (!tree->isExpanded(item))
        Key(Qt::Key_Right);
}

// Ticks a row's check picture in a list.
void CheckRow(CExplorerListCtrl* list, int row)
{
    list->scrollTo(list->model()->index(row, 0));
    Click(list->viewport(), list->CheckRect(row).center());
}

// Ticks a row with the keyboard: a click on its name makes it the current
// row, Space ticks it.
void CheckRowByKey(CExplorerListCtrl* list, int row)
{
    list->scrollTo(list->model()->index(row, 0));
    Click(list->viewport(), list->LabelRect(row, 0).center());
    Key(Qt::Key_Space);
}

CExplorerTreeCtrl* PathTree() { return FoundPage()->ViewOfMode(RESULT_MODE_PATH)->Tree(); }
CExplorerListCtrl* PathList() { return FoundPage()->ViewOfMode(RESULT_MODE_PATH)->List(); }
QModelIndex FoundFilesRoot() { return TreeItem(PathTree(), {}, QStringLiteral("00 ") + L("FindFile")); }

// The tree's item of a volume's present or deleted files ("03 Files FAT32",
// "04 Recover deleted files FAT32"); the NTFS volume is the one not FAT32.
QModelIndex VolumeRoot(bool fat, bool deleted)
{
    CFdrDlg* view = FoundPage() ? FoundPage()->ViewOfMode(RESULT_MODE_PATH) : nullptr;
    if (!view)
        return {};
    CExplorerTreeCtrl* tree = view->Tree();
    for (int r = 0; r < tree->model()->rowCount(); ++r) {
        const QModelIndex root = tree->model()->index(r, 0);
        const QString text = root.data().toString();
        if (text.contains(L("FindFile")))
            continue;
        if (text.contains(QLatin1String("FAT32")) == fat && text.contains(L("DelFile")) == deleted)
            return root;
    }
    return {};
}

// One step of the road: when ready() holds, act() runs (posted, so a modal
// dialog it opens does not hold up the steps after it).
struct Step {
    std::string name;
    std::function<bool()> ready;
    std::function<void()> act;
    int timeoutMs = 60000;
    // Skipped when the step after it is ready first (a message that only
    // some machines show).
    bool optional = false;
};

class Road {
public:
    explicit Road(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        m_timer.start(50);
        m_clock.start();
    }
    std::string failure;
    size_t done = 0;

private:
    void Tick()
    {
        if (m_ending)
            return;
        if (done == m_steps.size()) {
            End();
            return;
        }
        const Step& step = m_steps[done];
        if (step.optional && !step.ready() && done + 1 < m_steps.size() && m_steps[done + 1].ready()) {
            ++done;
            return;
        }
        if (step.ready()) {
            m_clock.restart();
            ++done;
            QTimer::singleShot(0, step.act);
            return;
        }
        if (m_clock.elapsed() > step.timeoutMs) {
            failure = "step \"" + step.name + "\" never became ready";
            if (QWidget* w = Modal())
                failure += "; on top: " + std::string(w->metaObject()->className()) + " \"" +
                           ModalText().toStdString() + "\"";
            End();
        }
    }
    // Closes what is open and then the main window, so the program ends.
    void End()
    {
        m_ending = true;
        QTimer::singleShot(0, [] {
            while (QWidget* w = Modal()) {
                if (auto* d = qobject_cast<QDialog*>(w); d && d != Main())
                    d->reject();
                else
                    break;
                QApplication::processEvents();
            }
            if (Main())
                Main()->EndWithoutAsking();
        });
    }

    std::vector<Step> m_steps;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_ending = false;
};

// The window on top as a person sees it (or the one given), into
// build/screenshots.
void Shot(int n, const char* name, QWidget* w = nullptr)
{
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    if (!w)
        w = Modal() ? Modal() : Main();
    if (!dir || !w)
        return;
    fs::create_directories(dir);
    w->grab().save(QStringLiteral("%1/e2e-%2-%3.png").arg(QLatin1String(dir)).arg(n, 2, 10, QLatin1Char('0')).arg(
        QLatin1String(name)));
}

// Every file below a folder, by its path relative to it.
std::map<std::string, fs::path> FilesBelow(const fs::path& root)
{
    std::map<std::string, fs::path> out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = e.path();
    return out;
}

// The original of a recovered file: the same path on the volume, where a
// deleted file's name lost its first character ("!otes.txt").
fs::path OriginalOf(const fs::path& originals, const std::string& rel)
{
    const fs::path want = originals / rel;
    if (fs::exists(want) || want.filename().string().rfind('!', 0) != 0)
        return want;
    const std::string tail = want.filename().string().substr(1);
    for (const auto& e : fs::directory_iterator(want.parent_path()))
        if (e.path().filename().string().substr(1) == tail)
            return e.path();
    return want;
}

// ---- the accessibility interface, as a screen reader uses it ----

// The first shown node at or below a node that matches, depth first.
QAccessibleInterface* FindA(QAccessibleInterface* node, const std::function<bool(QAccessibleInterface*)>& match,
                            int depth = 0)
{
    if (!node || depth > 30 || node->state().invisible)
        return nullptr;
    if (match(node))
        return node;
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface* found = FindA(node->child(i), match, depth + 1))
            return found;
    return nullptr;
}

QAccessibleInterface* Named(QAccessibleInterface* in, QAccessible::Role role, const QString& name)
{
    return FindA(in, [&](QAccessibleInterface* a) { return a->role() == role && a->text(QAccessible::Name) == name; });
}

// A shown window of the program, found among the application's windows.
QAccessibleInterface* WindowA(const std::function<bool(QAccessibleInterface*)>& match)
{
    QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
    for (int i = 0; app && i < app->childCount(); ++i)
        if (QAccessibleInterface* w = app->child(i); w && !w->state().invisible && match(w))
            return w;
    return nullptr;
}
QAccessibleInterface* WindowNamed(const QString& name)
{
    return WindowA([&](QAccessibleInterface* w) { return w->text(QAccessible::Name) == name; });
}
QAccessibleInterface* MainA() { return Main() ? QAccessible::queryAccessibleInterface(Main()) : nullptr; }

void PressA(QAccessibleInterface* a)
{
    if (a && a->actionInterface())
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

// The row of a table (the tree, a list) whose first cell's name passes.
int RowA(QAccessibleInterface* view, const std::function<bool(const QString&)>& match, int from = 0)
{
    QAccessibleTableInterface* t = view ? view->tableInterface() : nullptr;
    for (int r = from; t && r < t->rowCount(); ++r)
        if (QAccessibleInterface* c = t->cellAt(r, 0); c && match(c->text(QAccessible::Name)))
            return r;
    return -1;
}
QAccessibleInterface* FolderTreeA() { return Named(MainA(), QAccessible::Tree, L("FolderTree")); }
QAccessibleInterface* FileListA() { return Named(MainA(), QAccessible::Table, L("FileList")); }
// A row of the file list by the name it is read with, when shown.
QAccessibleInterface* FileRowA(const QString& name)
{
    QAccessibleInterface* list = FileListA();
    const int r = RowA(list, [&](const QString& n) { return n == name; });
    return r < 0 ? nullptr : list->tableInterface()->cellAt(r, 0);
}
// The tree's row of a volume's deleted files ("02 Recover deleted files",
// "04 Recover deleted files FAT32").
int DeletedRootRowA(bool fat)
{
    return RowA(FolderTreeA(), [fat](const QString& n) {
        return n.contains(L("DelFile")) && n.contains(QLatin1String("FAT32")) == fat;
    });
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_ROOT();
        KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mdel", "mdir", "sfdisk");
        const char* bin = std::getenv("KV_BIN_DIR");
        ASSERT_TRUE(bin && fs::exists(fs::path(bin) / "Recovery.dat")) << "the built program is needed";
        env.Set("KV_PROGRAM_DIR", bin);
        for (const char* var : {"KV_CONFIG_DIR", "KV_DATA_DIR", "KV_RUNTIME_DIR"}) {
            const fs::path d = tmp / var;
            fs::create_directories(d);
            env.Set(var, d.string());
        }
        kvtest::EnsureQtApp();
        // The runs open images; the device page lists no disk of the
        // machine, whose failing disks made by other tests would count the
        // listing's reads as their reader's tries.
        listed.emplace(tmp / "listed", std::vector<std::string>{});
    }
    kvtest::TempDir tmp{"e2e"};
    kvtest::ScopedEnv env;
    std::optional<kvtest::ListedDisks> listed;
};

TEST_F(EndToEnd, RecoverFromDiskImagesWithMouseAndKeys)
{
    e2e::TwoVolumeDisk disk;
    ASSERT_EQ(e2e::MakeTwoVolumeDisk(tmp.path(), disk), "");
    e2e::FormattedCard card;
    ASSERT_EQ(e2e::MakeFormattedCard(tmp.path(), card), "");
    const fs::path out1 = tmp / "recovered-disk";
    const fs::path out2 = tmp / "recovered-card";
    fs::create_directories(out1);
    fs::create_directories(out2);

    // What the first recovery brings back: the FAT32 volume's Pictures
    // folder as it stands, its deleted notes and the NTFS volume's deleted
    // draft.
    std::map<std::string, fs::path> expected; // relative path -> original
    for (const auto& [rel, file] : FilesBelow(disk.originals / "fat"))
        if ((rel.rfind("Pictures/", 0) == 0 || rel == "notes.txt") &&
            (rel == "notes.txt" || std::find(disk.fatDeleted.begin(), disk.fatDeleted.end(), rel) == disk.fatDeleted.end()))
            expected[rel] = file;
    expected["Documents/old draft.txt"] = disk.originals / "ntfs/Documents/old draft.txt";
    kvtest::UrlSpy urls;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");
    QString endSummary1, endSummary2;
    QString total; // the start of the end dialog's total, read while the texts are loaded
    int shot = 0;

    // The steps that pick an image and scan it, from the device page on.
    // The image button is reached with the keyboard (Tab to the panel, End,
    // Enter) or clicked.
    const auto scanImage = [&](const fs::path& image, bool byKeyboard, std::vector<Step>& steps) {
        // Without rights to the disks the page says so first.
        steps.push_back({"the notice GetDevErr", [] { return ModalText().startsWith(L("GetDevErr")); },
                         [&] {
                             Shot(++shot, "no-disk-notice");
                             Click(ModalOf<CMessageDlg>()->SecondButton()); // the notice's one button, OK
                         },
                         60000, true});
        steps.push_back({"the device page",
                         [] { return DevicePageSettled() && ImageButton(); },
                         [&, byKeyboard] {
                             Shot(++shot, "device-page");
                             if (!byKeyboard) {
                                 Click(DevicePage()->Panel(), ImageButton()->Rect().center());
                                 return;
                             }
                             EXPECT_TRUE(TabTo(DevicePage()->Panel()));
                             Key(Qt::Key_End);
                             Shot(++shot, "device-page-keyboard");
                             EXPECT_EQ(DevicePage()->Panel()->Root().FocusedId(), ImageButton()->Id());
                             Key(Qt::Key_Return);
                         }});
        steps.push_back({"the image picker", [] { return ModalOf<QFileDialog>() != nullptr; },
                         [&, image] {
                             Shot(++shot, "pick-image");
                             // The path typed into the name field, then Enter.
                             auto* name = ModalOf<QFileDialog>()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                             Click(name);
                             Type(QString::fromStdString(image.string()));
                             Key(Qt::Key_Return);
                         }});
        steps.push_back({"the scan running",
                         [] { return FoundPage() && Main()->VisiblePage() == FoundPage(); },
                         [&] { Shot(++shot, "scanning"); }, 30000});
        steps.push_back({"the scan's end",
                         [] { return Showing(FoundPage()) && FoundPage()->PageState() == PAGE_STATE_FINISHED; },
                         [&] { Shot(++shot, "scan-finished"); }, 300000});
    };
    // The steps from the Recover button to the end dialog.
    // Waits for the label under the views to count every checked file.
    const auto recoverTo = [&](const fs::path& folder, size_t files, QString& summary, std::vector<Step>& steps) {
        steps.push_back({"the Recover button",
                         [files] { return Showing(FoundPage()) && FoundPage()->SelectedCount() == files; },
                         [&] {
                             Shot(++shot, "checked");
                             Click(FoundPage()->Control(CFdrexDlg::IDC_RECOVER));
                         }});
        steps.push_back({"the output-folder dialog", [] { return ModalOf<CSaveParamDlg>() != nullptr; },
                         [&, folder] {
                             TypeOutputFolder(folder);
                             Shot(++shot, "output-folder");
                             Click(ModalOf<CSaveParamDlg>()->OkButton());
                         }});
        steps.push_back({"the end of the recovery", [] { return ModalOf<CSupportSoftDlg>() != nullptr; },
                         [&] {
                             CSupportSoftDlg* end = ReadRecoveryEnd(summary, total);
                             Shot(++shot, "recovery-end");
                             Click(end->OpenFolderButton());
                             Click(end->CloseButton());
                         },
                         300000});
    };

    std::vector<Step> steps;
    // 1. The deleted files of a disk with an NTFS and a FAT32 volume.
    // The mode is clicked, Start is reached with Tab and pressed with Space.
    steps.push_back({"the menu", [] { return MainAlone() && Button(Main(), L("ModeDelete")); },
                     [&] {
                         Click(Button(Main(), L("ModeDelete")));
                         Key(Qt::Key_Tab);
                         Shot(++shot, "menu-tab");
                         EXPECT_TRUE(TabTo(Button(Main(), L("StartRecovery"))));
                         Shot(++shot, "menu");
                         Key(Qt::Key_Space);
                     },
                     120000});
    scanImage(disk.image, true, steps);
    // The details list on the right, where rows have check boxes.
    steps.push_back({"the details list button", [] { return Showing(FoundPage()); },
                     [] { Click(FoundPage()->Control(CFdrexDlg::IDC_LIST_VIEW)); }});
    // The FAT32 volume's Pictures folder (pictures, a long unicode name, a
    // file in three pieces) from its files.
    steps.push_back({"the FAT32 volume's files in the tree",
                     [] { return !FoundPage()->ViewOfMode(RESULT_MODE_PATH)->ThumbnailsShown() &&
                                 VolumeRoot(true, false).isValid(); },
                     [] { OpenTreeItem(PathTree(), VolumeRoot(true, false)); }});
    steps.push_back({"the Pictures folder",
                     [] { return RowNamed(PathList(), QStringLiteral("Pictures")) >= 0; },
                     [&] {
                         CheckRowByKey(PathList(), RowNamed(PathList(), QStringLiteral("Pictures")));
                     }});
    // The label under the views counts the folder's files.
    steps.push_back({"the folder's files counted", [] { return FoundPage()->SelectedCount() > 0; },
                     [&] {
                         Shot(++shot, "folder-checked");
                         OpenTreeItem(PathTree(), VolumeRoot(true, true));
                     }});
    // A deleted file of the FAT32 volume, its first letter lost.
    steps.push_back({"the FAT32 volume's deleted notes",
                     [] { return RowNamed(PathList(), QStringLiteral("!otes.txt")) >= 0; },
                     [&] {
                         CheckRow(PathList(), RowNamed(PathList(), QStringLiteral("!otes.txt")));
                         OpenTreeItem(PathTree(), VolumeRoot(false, true));
                     }});
    // A deleted file of the NTFS volume, in its folder.
    steps.push_back({"the NTFS volume's deleted Documents folder",
                     [] { return TreeItem(PathTree(), VolumeRoot(false, true), QStringLiteral("Documents")).isValid(); },
                     [] { OpenTreeItem(PathTree(), TreeItem(PathTree(), VolumeRoot(false, true), QStringLiteral("Documents"))); }});
    steps.push_back({"the deleted draft",
                     [] { return RowNamed(PathList(), QStringLiteral("old draft.txt")) >= 0; },
                     [&] {
                         CheckRowByKey(PathList(), RowNamed(PathList(), QStringLiteral("old draft.txt")));
                     }});
    recoverTo(out1, expected.size(), endSummary1, steps);

    // 2. Pictures carved from a formatted card, from the by-type view.
    steps.push_back({"the found files again", [] { return Showing(FoundPage()); },
                     [] { Click(Button(FoundPage(), L("Back"))); }});
    steps.push_back({"the device page again", [] { return Showing(DevicePage()); },
                     [] { Click(Button(DevicePage(), L("Back"))); }});
    steps.push_back({"the menu again", [] { return !Modal() && Button(Main(), L("ModeFormat")); },
                     [&] {
                         Click(Button(Main(), L("ModeFormat")));
                         Shot(++shot, "menu-formatted");
                         Click(Button(Main(), L("StartRecovery")));
                     }});
    scanImage(card.image, false, steps);
    // Carved files are grouped by type under the found-files item: down the
    // tree to its photo category and the JPEG folder.
    steps.push_back({"the found files in the tree", [] { return Showing(FoundPage()) && FoundFilesRoot().isValid(); },
                     [] { OpenTreeItem(PathTree(), FoundFilesRoot()); }});
    steps.push_back({"the photo category",
                     [] { return TreeItem(PathTree(), FoundFilesRoot(), L("Photo")).isValid(); },
                     [] { OpenTreeItem(PathTree(), TreeItem(PathTree(), FoundFilesRoot(), L("Photo"))); }});
    steps.push_back({"the jpg folder",
                     [] { return TreeItem(PathTree(), PathTree()->currentIndex(), QStringLiteral("jpg")).isValid(); },
                     [] { OpenTreeItem(PathTree(), TreeItem(PathTree(), PathTree()->currentIndex(), QStringLiteral("jpg"))); }});
    steps.push_back({"the carved pictures",
                     [&] { return PathList()->model()->rowCount() == int(FilesBelow(card.originals).size()); },
                     [&] {
                         for (int r = 0; r < PathList()->model()->rowCount(); ++r)
                             CheckRow(PathList(), r);
                     }});
    recoverTo(out2, FilesBelow(card.originals).size(), endSummary2, steps);

    Road road(std::move(steps));
    const int code = g_App.InitInstance();
    EXPECT_EQ(road.failure, "");
    EXPECT_EQ(code, 0);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    // The first recovery: every file byte for byte as it was written.
    ASSERT_FALSE(total.isEmpty());
    EXPECT_TRUE(endSummary1.startsWith(total)) << endSummary1.toStdString();
    const fs::path base1 = out1 / "Recovered";
    size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(base1)) {
        const bool fat = entry.path().filename().string().find("FAT32") != std::string::npos;
        for (const auto& [rel, file] : FilesBelow(entry.path())) {
            const fs::path original = OriginalOf(disk.originals / (fat ? "fat" : "ntfs"), rel);
            SCOPED_TRACE(rel);
            ASSERT_TRUE(fs::exists(original)) << "recovered but never written";
            EXPECT_EQ(kvtest::ReadAll(file), kvtest::ReadAll(original));
            ++compared;
        }
    }
    EXPECT_EQ(compared, expected.size());
    ASSERT_GE(urls.urls.size(), 1);
    EXPECT_EQ(urls.urls[0].toLocalFile().toStdString(), base1.string());

    // The second: every picture carved whole from the formatted card.
    EXPECT_TRUE(endSummary2.startsWith(total)) << endSummary2.toStdString();
    std::vector<std::vector<uint8_t>> carved;
    for (const auto& [rel, file] : FilesBelow(out2))
        carved.push_back(kvtest::ReadAll(file));
    for (const auto& [rel, file] : FilesBelow(card.originals)) {
        const std::vector<uint8_t> bytes = kvtest::ReadAll(file);
        EXPECT_NE(std::find(carved.begin(), carved.end(), bytes), carved.end()) << rel << " was not carved whole";
    }
    EXPECT_EQ(carved.size(), FilesBelow(card.originals).size());
}

TEST_F(EndToEnd, RecoverThroughTheAccessibilityInterfaceOnly)
{
    e2e::TwoVolumeDisk disk;
    ASSERT_EQ(e2e::MakeTwoVolumeDisk(tmp.path(), disk), "");
    const fs::path out = tmp / "recovered";
    fs::create_directories(out);
    kvtest::UrlSpy urls;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");
    QString summary, total;
    std::string unread; // texts a page shows that the bus does not hold
    const auto checkTexts = [&unread](const char* page, QWidget* w) {
        if (const std::string missing = kvtest::TextsMissingFromAccessibleTree(w); !missing.empty())
            unread += std::string(page) + ": " + missing + "\n";
    };
    const auto modalA = [] { return Modal() ? QAccessible::queryAccessibleInterface(Modal()) : nullptr; };

    std::vector<Step> steps;
    steps.push_back({"the menu",
                     [] { return MainAlone() && Named(MainA(), QAccessible::Button, L("ModeDelete")); },
                     [&] {
                         checkTexts("menu", Main());
                         PressA(Named(MainA(), QAccessible::Button, L("ModeDelete")));
                     },
                     120000});
    steps.push_back({"the mode chosen",
                     [] {
                         return FindA(MainA(), [](QAccessibleInterface* a) {
                                    return a->text(QAccessible::Description).startsWith(L("FeatDeleteTitle"));
                                }) != nullptr;
                     },
                     [&] {
                         checkTexts("menu with its mode", Main());
                         PressA(Named(MainA(), QAccessible::Button, L("StartRecovery")));
                     }});
    // Without rights to the disks the page says so first; the box is read
    // and answered.
    steps.push_back({"the notice GetDevErr",
                     [&] {
                         QAccessibleInterface* box = modalA();
                         return box && box->role() == QAccessible::AlertMessage &&
                                box->text(QAccessible::Description).startsWith(L("GetDevErr"));
                     },
                     [&] {
                         checkTexts("notice", Modal());
                         PressA(Named(modalA(), QAccessible::Button, L("OK")));
                     },
                     60000, true});
    steps.push_back({"the device page",
                     [] { return DevicePageSettled() && Named(MainA(), QAccessible::Button, L("LoadDevImg")); },
                     [&] {
                         checkTexts("device page", Main());
                         PressA(Named(MainA(), QAccessible::Button, L("LoadDevImg")));
                     }});
    // The file chooser Qt shows: its name field gets the path, then Open.
    const auto nameField = [] {
        QAccessibleInterface* field = nullptr;
        WindowA([&](QAccessibleInterface* w) {
            field = FindA(w, [](QAccessibleInterface* a) {
                return a->role() == QAccessible::EditableText &&
                       a->text(QAccessible::Name).startsWith(QLatin1String("File name"));
            });
            return field != nullptr;
        });
        return field;
    };
    steps.push_back({"the image picker", [&] { return nameField() != nullptr; },
                     [&] {
                         QAccessibleInterface* field = nameField();
                         field->setText(QAccessible::Value, QString::fromStdString(disk.image.string()));
                         QAccessibleInterface* dialog = field->parent();
                         while (dialog && dialog->role() != QAccessible::Dialog)
                             dialog = dialog->parent();
                         PressA(Named(dialog, QAccessible::Button, QStringLiteral("Open")));
                     }});
    // The progress panel's lines while the scan runs (a fast scan may end first).
    steps.push_back({"the scan running",
                     [] { return Showing(FoundPage()) && FoundPage()->PageState() == PAGE_STATE_SCANNING; },
                     [&] { checkTexts("scanning", Main()); }, 30000, true});
    steps.push_back({"the scan's end",
                     [] { return Showing(FoundPage()) && FoundPage()->PageState() == PAGE_STATE_FINISHED; },
                     [&] {
                         checkTexts("found page", Main());
                         PressA(Named(MainA(), QAccessible::Button, L("ShowDetail")));
                     },
                     300000});
    // The NTFS volume's deleted Documents folder, opened by selecting it in
    // the tree; its draft ticked by its check action.
    steps.push_back({"the deleted Documents folder in the tree",
                     [] {
                         const int root = DeletedRootRowA(false);
                         return root >= 0 && RowA(FolderTreeA(), [](const QString& n) {
                                                 return n.startsWith(QLatin1String("Documents"));
                                             }, root + 1) == root + 1;
                     },
                     [] { FolderTreeA()->tableInterface()->selectRow(DeletedRootRowA(false) + 1); }});
    steps.push_back({"the deleted draft", [] { return FileRowA(QStringLiteral("old draft.txt")) != nullptr; },
                     [] {
                         FileRowA(QStringLiteral("old draft.txt"))
                             ->actionInterface()
                             ->doAction(QAccessibleActionInterface::toggleAction());
                     }});
    // The FAT32 volume's deleted files: the notes at its root.
    steps.push_back({"the FAT32 volume's deleted files",
                     [] { return FileRowA(QStringLiteral("old draft.txt"))->state().checked; },
                     [] { FolderTreeA()->tableInterface()->selectRow(DeletedRootRowA(true)); }});
    steps.push_back({"the deleted notes", [] { return FileRowA(QStringLiteral("!otes.txt")) != nullptr; },
                     [] {
                         FileRowA(QStringLiteral("!otes.txt"))
                             ->actionInterface()
                             ->doAction(QAccessibleActionInterface::toggleAction());
                     }});
    steps.push_back({"the Recover button",
                     [] { return FileRowA(QStringLiteral("!otes.txt"))->state().checked; },
                     [] { PressA(Named(MainA(), QAccessible::Button, L("Recover"))); }});
    steps.push_back({"the output-folder dialog", [] { return WindowNamed(L("PrepairRecoverFile")) != nullptr; },
                     [&] {
                         checkTexts("output folder", Modal());
                         QAccessibleInterface* dlg = WindowNamed(L("PrepairRecoverFile"));
                         Named(dlg, QAccessible::EditableText, L("SelSaveDir"))
                             ->setText(QAccessible::Value, QString::fromStdString(out.string()));
                         PressA(Named(dlg, QAccessible::Button, L("OK")));
                     }});
    steps.push_back({"the end of the recovery", [] { return WindowNamed(L("RecoverOK")) != nullptr; },
                     [&] {
                         QAccessibleInterface* dlg = WindowNamed(L("RecoverOK"));
                         total = L("RecoverTotalInfo").section(QLatin1Char('%'), 0, 0);
                         if (QAccessibleInterface* text = FindA(dlg, [&](QAccessibleInterface* a) {
                                 return a->role() == QAccessible::StaticText &&
                                        a->text(QAccessible::Name).startsWith(total);
                             }))
                             summary = text->text(QAccessible::Name);
                         checkTexts("end of recovery", Modal());
                         Shot(1, "a11y-recovery-end");
                         PressA(Named(dlg, QAccessible::Button, L("Close")));
                     },
                     300000});

    Road road(std::move(steps));
    const int code = g_App.InitInstance();
    EXPECT_EQ(road.failure, "");
    EXPECT_EQ(code, 0);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(unread, "");

    // The summary was read from the bus; both files came back whole.
    ASSERT_FALSE(total.isEmpty());
    EXPECT_TRUE(summary.startsWith(total)) << summary.toStdString();
    size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(out / "Recovered")) {
        const bool fat = entry.path().filename().string().find("FAT32") != std::string::npos;
        for (const auto& [rel, file] : FilesBelow(entry.path())) {
            SCOPED_TRACE(rel);
            const fs::path original = OriginalOf(disk.originals / (fat ? "fat" : "ntfs"), rel);
            ASSERT_TRUE(fs::exists(original));
            EXPECT_EQ(kvtest::ReadAll(file), kvtest::ReadAll(original));
            ++compared;
        }
    }
    EXPECT_EQ(compared, 2u);
}

// The README's road with the keyboard alone, as a person without a mouse
// takes it: every key goes to the window that has the focus, the windows in
// their modal state. The deleted-files entries of both volumes are ticked in
// the tree; a file of one is previewed from the thumbnails by Enter and the
// preview closed by Esc.
TEST_F(EndToEnd, RecoverTheDeletedFilesByKeyboardAlone)
{
    e2e::TwoVolumeDisk disk;
    ASSERT_EQ(e2e::MakeTwoVolumeDisk(tmp.path(), disk), "");
    const fs::path out = tmp / "recovered";
    fs::create_directories(out);
    kvtest::UrlSpy urls;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");
    QString summary, total; // the total's text read while the texts are loaded
    int shot = 40;
    const auto preview = [] { return CPreviewDlg::Instance(); };
    QString previewed; // the name of the thumbnail Enter was pressed on
    const auto focused = [] { return QApplication::focusWidget(); };

    std::vector<Step> steps;
    steps.push_back({"the menu", [] { return MainAlone() && Button(Main(), L("ModeDelete")); },
                     [&] {
                         EXPECT_TRUE(TabTo(Button(Main(), L("ModeDelete"))));
                         Key(Qt::Key_Return);
                         EXPECT_TRUE(TabTo(Button(Main(), L("StartRecovery"))));
                         Shot(++shot, "keys-menu");
                         Key(Qt::Key_Return);
                     },
                     120000});
    steps.push_back({"the notice GetDevErr", [] { return ModalText().startsWith(L("GetDevErr")); },
                     [] { Key(Qt::Key_Return); }, 60000, true});
    steps.push_back({"the device page", [] { return DevicePageSettled() && ImageButton(); },
                     [&] {
                         EXPECT_TRUE(TabTo(DevicePage()->Panel()));
                         Key(Qt::Key_End);
                         EXPECT_EQ(DevicePage()->Panel()->Root().FocusedId(), ImageButton()->Id());
                         Key(Qt::Key_Return);
                     }});
    steps.push_back({"the image picker", [] { return ModalOf<QFileDialog>() != nullptr; },
                     [&] {
                         EXPECT_TRUE(TabTo(ModalOf<QFileDialog>()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))));
                         Type(QString::fromStdString(disk.image.string()));
                         Key(Qt::Key_Return);
                     }});
    // Tab into the tree, which is on the volume the lists show; Down to each
    // deleted-files entry, Right opens it, Space ticks it.
    steps.push_back({"the scan's end",
                     [] { return Showing(FoundPage()) && FoundPage()->PageState() == PAGE_STATE_FINISHED; },
                     [&] {
                         CExplorerTreeCtrl* tree = PathTree();
                         CPicListCtrl* thumbs = FoundPage()->ViewOfMode(RESULT_MODE_PATH)->Thumbnails();
                         const uint32_t shown = thumbs->Entry();
                         EXPECT_TRUE(TabTo(tree));
                         EXPECT_EQ(tree->currentIndex(), tree->RootOf(shown));
                         EXPECT_EQ(thumbs->Entry(), shown);
                         for (bool fat : {false, true}) {
                             const QModelIndex target = VolumeRoot(fat, true);
                             for (int i = 0; i < 80 && tree->currentIndex() != target; ++i)
                                 Key(Qt::Key_Down);
                             if (!target.isValid() || tree->currentIndex() != target) {
                                 ADD_FAILURE() << "Down never reached the deleted files of " << (fat ? "FAT32" : "NTFS");
                                 return;
                             }
                             if (!tree->isExpanded(target))
                                 Key(Qt::Key_Right);
                             Key(Qt::Key_Space);
                         }
                         Shot(++shot, "keys-deleted-ticked");
                     },
                     300000});
    // The thumbnails show the FAT32 volume's deleted files: the last cell is
    // a file (folders come first); Enter shows its preview.
    steps.push_back({"both deleted-files entries ticked",
                     [] {
                         CExplorerTreeCtrl* tree = PathTree();
                         return tree->ItemCheckState(VolumeRoot(false, true)) == CHECK_FULL &&
                                tree->ItemCheckState(VolumeRoot(true, true)) == CHECK_FULL;
                     },
                     [&] {
                         CPicListCtrl* thumbs = FoundPage()->ViewOfMode(RESULT_MODE_PATH)->Thumbnails();
                         EXPECT_TRUE(TabTo(thumbs));
                         Key(Qt::Key_End);
                         previewed = thumbs->currentIndex().data().toString();
                         Shot(++shot, "keys-thumbnail-current");
                         Key(Qt::Key_Return);
                     }});
    steps.push_back({"the preview",
                     [&] {
                         return preview() && preview()->isVisible() && preview()->isActiveWindow() &&
                                preview()->IsContentShown();
                     },
                     [&] {
                         EXPECT_FALSE(previewed.isEmpty());
                         EXPECT_TRUE(preview()->Label(1116)->Text().endsWith(previewed))
                             << preview()->Label(1116)->Text().toStdString();
                         Shot(++shot, "keys-preview", preview());
                         Key(Qt::Key_Escape);
                     }});
    steps.push_back({"the preview closed", [&] { return preview() && !preview()->isVisible() && Showing(FoundPage()); },
                     [&] {
                         ActivateTop(Main());
                         EXPECT_EQ(focused(), FoundPage()->ViewOfMode(RESULT_MODE_PATH)->Thumbnails());
                         Shot(++shot, "keys-preview-closed");
                         EXPECT_TRUE(TabTo(FoundPage()->Control(CFdrexDlg::IDC_RECOVER)));
                         Shot(++shot, "keys-recover");
                         Key(Qt::Key_Return);
                     }});
    steps.push_back({"the output-folder dialog", [] { return ModalOf<CSaveParamDlg>() != nullptr; },
                     [&] {
                         CSaveParamDlg* dlg = ModalOf<CSaveParamDlg>();
                         EXPECT_EQ(focused(), dlg->FolderEdit());
                         Key(Qt::Key_A, Qt::ControlModifier);
                         Type(QString::fromStdString(out.string()));
                         EXPECT_TRUE(TabTo(dlg->OkButton()));
                         Shot(++shot, "keys-output-folder");
                         Key(Qt::Key_Return);
                     }});
    steps.push_back({"the end of the recovery", [] { return ModalOf<CSupportSoftDlg>() != nullptr; },
                     [&] {
                         CSupportSoftDlg* end = ReadRecoveryEnd(summary, total);
                         EXPECT_EQ(focused(), end->CloseButton());
                         Shot(++shot, "keys-recovery-end");
                         Key(Qt::Key_Return);
                     },
                     300000});
    steps.push_back({"the end window closed", [] { return Showing(FoundPage()); }, [] {}});

    Road road(std::move(steps));
    const int code = g_App.InitInstance();
    EXPECT_EQ(road.failure, "");
    EXPECT_EQ(code, 0);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(urls.urls.isEmpty()); // Enter closed the end window, it did not open the folder

    // Every deleted file back byte for byte, under its name (a FAT deleted
    // entry has lost its first letter).
    ASSERT_FALSE(total.isEmpty());
    EXPECT_TRUE(summary.startsWith(total)) << summary.toStdString();
    for (bool fat : {false, true})
        for (const std::string& rel : fat ? disk.fatDeleted : disk.ntfsDeleted) {
            SCOPED_TRACE(rel);
            fs::path name = rel;
            if (fat)
                name.replace_filename("!" + name.filename().string().substr(1));
            fs::path found;
            if (fs::exists(out / "Recovered"))
                for (const auto& volume : fs::directory_iterator(out / "Recovered"))
                    if ((volume.path().filename().string().find("FAT32") != std::string::npos) == fat &&
                        fs::exists(volume.path() / name))
                        found = volume.path() / name;
            ASSERT_FALSE(found.empty()) << "not recovered as " << name;
            EXPECT_EQ(kvtest::ReadAll(found), kvtest::ReadAll(disk.originals / (fat ? "fat" : "ntfs") / rel));
        }
}

// The program started with a disk attached whose partition's first sector
// hangs (a failing disk retrying it), beside one that answers: the device
// page shows its sources and the answering disk's volumes while the other
// hangs, that one as not answering once its try has timed out, and the road
// from an image goes as it does without it.
TEST_F(EndToEnd, ADiskThatHangsHoldsUpNeitherThePageNorTheRoad)
{
    if (const std::string why = kvtest::HangingDisk::SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    e2e::TwoVolumeDisk disk;
    ASSERT_EQ(e2e::MakeTwoVolumeDisk(tmp.path(), disk), "");
    const fs::path out = tmp / "recovered";
    fs::create_directories(out);
    // The answering disk holds the image's volumes; the other, a FAT32
    // volume large enough for the listing to read its boot sector, hangs on
    // that sector.
    kvtest::LoopDevice answering(disk.image, false);
    ASSERT_TRUE(answering.ok()) << answering.error();
    ASSERT_EQ(kvtest::Run("partx -a " + answering.device()).exitCode, 0);
    const fs::path hangingImage = tmp / "hangs.img";
    KV_ASSERT_MADE(kvtest::MakeMbrDisk(hangingImage, 163840, {{2048, 150000, 0x0C}}));
    KV_ASSERT_MADE(kvtest::MakeFatIn(hangingImage, 2048, 150000, "-F 32"));
    kvtest::HangingDisk hanging(hangingImage, 2048);
    ASSERT_TRUE(hanging.ok()) << hanging.error();
    hanging.ReleaseAfter(std::chrono::seconds(600));
    // The listing sees these two disks alone.
    kvtest::ListedDisks onlyThese(tmp / "block", {answering.device(), hanging.device()}, {answering.device()});
    kvtest::ShortReadLimits limits({1000, 600000});

    // The page's record of a volume, by its path.
    const auto listed = [](const std::string& path) {
        PartInfo found;
        if (CDevSelDlg* page = DevicePage())
            for (const PartInfo& p : page->DeviceList())
                if (p.volumePath == kv::W(path))
                    found = p;
        return found;
    };
    const auto tiles = [] {
        CDevSelDlg* page = DevicePage();
        CCtrlGroup* volumes = page ? page->Panel()->Root().Group(CTRL_KIND_PART) : nullptr;
        return volumes ? volumes->TileCount() : 0;
    };
    QString total, summary;
    int shot = 70;
    std::vector<Step> steps;
    steps.push_back({"the menu", [] { return MainAlone() && Button(Main(), L("ModeDelete")); },
                     [] {
                         Click(Button(Main(), L("ModeDelete")));
                         Click(Button(Main(), L("StartRecovery")));
                     },
                     120000});
    // The answering disk's volumes, read to the end, and the sources, while
    // the other disk's request hangs.
    const auto answered = [&](const std::string& path) {
        const PartInfo p = listed(path);
        return p.kind == PART_KIND_VOLUME && p.notAnswering == 0;
    };
    steps.push_back({"the answering disk listed",
                     [&] {
                         return Showing(DevicePage()) && ImageButton() && answered(answering.device() + "p1") &&
                                answered(answering.device() + "p2") && hanging.HungRequests() > 0;
                     },
                     [&] { Shot(++shot, "hang-device-page-listing"); }});
    steps.push_back({"the hanging disk listed as not answering",
                     [&] {
                         return Showing(DevicePage()) && listed(hanging.Partition(1)).notAnswering == 1 && tiles() == 3;
                     },
                     [&] {
                         Shot(++shot, "hang-device-page-not-answering");
                         EXPECT_TRUE(DevicePage()->ListingNote()->isVisible());
                         EXPECT_TRUE(DevicePage()->ListingNote()->Text().contains(QString::fromStdString(hanging.device())))
                             << DevicePage()->ListingNote()->Text().toStdString();
                         EXPECT_EQ(kvtest::UnnamedControls(DevicePage()), "");
                         Click(DevicePage()->Panel(), ImageButton()->Rect().center());
                     }});
    steps.push_back({"the image picker", [] { return ModalOf<QFileDialog>() != nullptr; },
                     [&] {
                         auto* name = ModalOf<QFileDialog>()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                         Click(name);
                         Type(QString::fromStdString(disk.image.string()));
                         Key(Qt::Key_Return);
                     }});
    steps.push_back({"the scan's end",
                     [] { return Showing(FoundPage()) && FoundPage()->PageState() == PAGE_STATE_FINISHED; },
                     [&] {
                         Shot(++shot, "hang-scan-finished");
                         Click(FoundPage()->Control(CFdrexDlg::IDC_LIST_VIEW));
                     },
                     300000});
    steps.push_back({"the NTFS volume's deleted Documents folder",
                     [] {
                         return !FoundPage()->ViewOfMode(RESULT_MODE_PATH)->ThumbnailsShown() &&
                                TreeItem(PathTree(), VolumeRoot(false, true), QStringLiteral("Documents")).isValid();
                     },
                     [] {
                         OpenTreeItem(PathTree(), VolumeRoot(false, true));
                         OpenTreeItem(PathTree(), TreeItem(PathTree(), VolumeRoot(false, true), QStringLiteral("Documents")));
                     }});
    steps.push_back({"the deleted draft", [] { return RowNamed(PathList(), QStringLiteral("old draft.txt")) >= 0; },
                     [] { CheckRow(PathList(), RowNamed(PathList(), QStringLiteral("old draft.txt"))); }});
    steps.push_back({"the Recover button", [] { return Showing(FoundPage()) && FoundPage()->SelectedCount() == 1; },
                     [] { Click(FoundPage()->Control(CFdrexDlg::IDC_RECOVER)); }});
    steps.push_back({"the output-folder dialog", [] { return ModalOf<CSaveParamDlg>() != nullptr; },
                     [&] {
                         TypeOutputFolder(out);
                         Click(ModalOf<CSaveParamDlg>()->OkButton());
                     }});
    steps.push_back({"the end of the recovery", [] { return ModalOf<CSupportSoftDlg>() != nullptr; },
                     [&] {
                         CSupportSoftDlg* end = ReadRecoveryEnd(summary, total);
                         Click(end->CloseButton());
                         // The disk answers before the program closes.
                         hanging.Release();
                     },
                     300000});
    steps.push_back({"the end window closed", [] { return Showing(FoundPage()); }, [] {}});

    Road road(std::move(steps));
    const int code = g_App.InitInstance();
    EXPECT_EQ(road.failure, "");
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(total.isEmpty());
    EXPECT_TRUE(summary.startsWith(total)) << summary.toStdString();
    const auto recovered = FilesBelow(out);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(kvtest::ReadAll(recovered.begin()->second), kvtest::ReadAll(disk.originals / "ntfs/Documents/old draft.txt"));
}

} // namespace

