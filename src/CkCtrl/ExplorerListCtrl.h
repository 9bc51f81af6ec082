// The details list of a result view: the files and folders directly inside
// one folder of one result-set entry, with name, size and the two times, a
// tri-state check picture per row, sorting by column, a right-click menu and
// double-click to open a folder or preview a file. The list keeps only node
// ids; every cell is looked up in the result set when it is drawn, so a
// folder of a million files costs four bytes a row. It follows the result
// set's broadcasts (which folder it shows is its view position).
#pragma once

#include "CkCtrl/SkinListCtrl.h"
#include "CkCtrl/ViewAccessible.h"
#include "CkCtrl/ViewCommands.h"
#include "results/ResultSet.h"

#include <QHash>

#include <array>
#include <vector>

class FoundListModel;

// A node as the found-file views name it: a file by its name (marked when its
// place is guessed from the NTFS log), a folder by its name and the number of
// files below it.
QString FoundNodeText(const FileNode& node);

class CExplorerListCtrl : public CSkinListCtrl, public ResultView, public AccessibleRowView {
    Q_OBJECT
public:
    enum Command { kCmdShowIcon = VIEW_CMD_SHOW_ICON };
    enum Column { kColName = 0, kColSize, kColCreated, kColModified, kColumnCount };
    // Below this many rows a folder is sorted by name when it opens; from
    // kSortWarnRows on a sort warns first.
    static constexpr size_t kAutoSortRows = 10000;
    static constexpr size_t kSortWarnRows = 110000;

    explicit CExplorerListCtrl(QWidget* parent = nullptr, ResultSet* set = &g_ResultSet);
    ~CExplorerListCtrl() override;

    // Columns, pictures and the registration with the result set (once).
    void InitList();
    void SetMode(int mode) { m_mode = mode; }
    int Mode() const { return m_mode; }
    uint32_t Entry() const { return m_entry; }
    uint32_t Folder() const { return m_folder; }
    const std::vector<uint32_t>& Rows() const { return m_rows; }
    int SortColumn() const { return m_sortColumn; }
    bool SortAscending() const { return m_ascending; }
    // The node of a row, or 0.
    uint32_t RowNode(int row) const;
    // A folder row opens in every view, a file row shows its preview.
    void OpenRow(int row);
    void OpenIndex(const QModelIndex& index) override { OpenRow(index.row()); }

    // Shows (entry, folder) and loads it.
    void OpenPosition(uint32_t entry, uint32_t folder);
    void LoadFolder();
    void AppendNewItems();
    void SortByColumn(int column);
    // Lets go of the rows (a new scan, or results being rebuilt): nothing is
    // read until a broadcast loads a folder again.
    void Detach();

    static QString FormatSizeKb(uint64_t size);

    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;

protected:
    void DrawItemCheck(QPainter& painter, int row) const override;
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Space ticks the current row, Enter opens it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class FoundListModel;
    void HandleEvent(uint32_t event, uint32_t wParam, uint32_t lParam);
    void FetchChildren(std::vector<uint32_t>& ids) const;
    bool IsViewEntry() const { return (m_entry & RESULT_VIEW_FLAG) != 0; }
    QString CellText(const FileNode& node, int column) const;
    int IconIndex(const FileNode& node);
    void ScheduleAppend();

    ResultSet* m_set;
    FoundListModel* m_model;
    int m_mode = RESULT_MODE_PATH;
    std::vector<uint32_t> m_rows;
    int m_sortColumn = -1;
    bool m_ascending = true;
    uint32_t m_entry = RESULT_ENTRY_FIRST_PART;
    uint32_t m_folder = NODE_ID_ROOT;
    bool m_registered = false;
    bool m_appendScheduled = false;
    std::array<QImage, 3> m_checks;
    QHash<int, int> m_imageOfIcon; // SysIcon index -> image-list index
};
