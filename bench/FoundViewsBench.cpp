// The found-file views over one million found files in one folder: the time
// from opening the folder to the first painted list, to sort it by name (both
// ways), the folder tree's first paint, checking the whole volume and the
// checked totals the page shows. Runs offscreen. Prints the times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <QApplication>
#include <QWidget>

#include "Base/UiHooks.h"
#include "BenchNames.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/SkinGlobals.h"
#include "results/ResultSet.h"

namespace {

// The sort warning of very large folders answers itself.
class QuietHooks : public UiHooks {
public:
    int ShowMessageDlg(const WString&, const WString&, const WString&) override { return 0; }
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    InitSkinDefaults();
    QuietHooks hooks;
    SetUiHooks(&hooks);

    constexpr uint32_t kFiles = 1000000, kFolders = 200;
    std::mt19937 rng(2024);
    PartInfo part;
    part.fileSystem = FS_NTFS;
    part.label = u"Bench";
    part.InitNodeTable();
    std::vector<uint32_t> folders;
    for (uint32_t i = 0; i < kFolders; ++i) {
        folders.push_back(part.NodeCount());
        part.AddDirNode(NODE_ID_ROOT, folders.back(), u"Folder " + kv::W(std::to_string(i)), 1);
    }
    // The first files go one into each folder (the tree lists folders that
    // hold something), the rest into the root.
    for (uint32_t i = 0; i < kFiles + kFolders; ++i) {
        const WString name = SyntheticFileName(i, rng);
        FileNode n{};
        n.parentId = i < kFolders ? folders[i] : NODE_ID_ROOT;
        n.flags = NODE_IN_USE | (1 << 3);
        n.size = rng() % 5000000;
        n.type = 46;
        n.SetName(name);
        part.InsertNode(n, 1);
    }
    g_ResultSet.Reset(nullptr, 0);
    if (!g_ResultSet.AddPartResult(nullptr, part, 0)) {
        std::fprintf(stderr, "could not add the tree\n");
        return 1;
    }
    std::printf("files: %u in one folder, %u folders of one file beside them\n", kFiles, kFolders);

    QWidget window;
    window.resize(1100, 700);
    auto* tree = new CExplorerTreeCtrl(&window);
    auto* list = new CExplorerListCtrl(&window);
    tree->setGeometry(5, 5, 330, 690);
    list->setGeometry(345, 5, 750, 690);
    tree->SetMode(RESULT_MODE_PATH);
    list->SetMode(RESULT_MODE_PATH);
    tree->InitImageLists();
    list->InitList();
    window.show();
    QApplication::processEvents();

    auto t0 = std::chrono::steady_clock::now();
    list->OpenPosition(RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT);
    const double opened = Seconds(t0);
    (void)list->grab();
    std::printf("list: open %zu rows %.3f s, first paint after %.3f s\n", list->Rows().size(), opened, Seconds(t0));

    for (int pass = 0; pass < 2; ++pass) {
        t0 = std::chrono::steady_clock::now();
        list->SortByColumn(CExplorerListCtrl::kColName);
        const double sorted = Seconds(t0);
        (void)list->grab();
        std::printf("list: sort by name %s %.3f s, painted after %.3f s\n", list->SortAscending() ? "ascending" : "descending",
                    sorted, Seconds(t0));
    }

    t0 = std::chrono::steady_clock::now();
    tree->OnResultEvent(WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
    (void)tree->grab();
    std::printf("tree: roots and first level painted after %.3f s (%d items under the volume)\n", Seconds(t0),
                tree->model()->rowCount(tree->RootOf(RESULT_ENTRY_FIRST_PART)));

    t0 = std::chrono::steady_clock::now();
    g_ResultSet.ToggleCheck(nullptr, RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT);
    const double checked = Seconds(t0);
    SaveTotals totals;
    for (uint32_t e = 0; e < g_ResultSet.EntryCount(); ++e)
        g_ResultSet.SumCheckedFiles(e, NODE_ID_ROOT, totals);
    std::printf("check the volume %.3f s, checked totals (%u files) after %.3f s\n", checked, totals.files,
                Seconds(t0));

    delete list;
    delete tree;
    g_ResultSet.Clear();
    SetUiHooks(nullptr);
    return 0;
}
