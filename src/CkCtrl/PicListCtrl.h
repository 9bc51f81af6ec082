// The thumbnail list: the files and folders of one folder of a result entry
// as a grid of cells, each with a framed picture area, a check box and the
// name. A cell asks for its thumbnail the first time it is drawn (the
// preview worker makes it) and is drawn again when the result set posts
// WM_VIEW_THUMB_READY; until then it shows the file's icon. The list follows
// the result set's broadcasts as the details list does.
#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QListView>

#include <cstdint>
#include <vector>

#include "content/PreviewContent.h"
#include "CkCtrl/FocusCue.h"
#include "CkCtrl/ViewAccessible.h"
#include "CkCtrl/ViewCommands.h"
#include "results/ResultSet.h"

class ThumbListModel;

// Cell geometry from the cell's bounds (x = left, y = top + 3).
struct PicCellLayout {
    QRect pictureFrame; // drawn frame, inclusive corners
    QRect labelFrame;
    QPoint checkAt;     // the 16 x 16 check picture
    QRect labelText;
    QRect checkHitZone;
    static PicCellLayout Of(const QRect& cell);
};

class CPicListCtrl : public QListView, public ResultView, public AccessibleRowView {
    Q_OBJECT
public:
    static constexpr int kCellWidth = 126;
    static constexpr int kCellHeight = 170;
    enum Command {
        kCmdRename = VIEW_CMD_RENAME,
        kCmdShowDetail = VIEW_CMD_SHOW_DETAIL,
        kCmdOpen = VIEW_CMD_OPEN,
        kCmdRecover = VIEW_CMD_RECOVER,
        kCmdPreview = VIEW_CMD_PREVIEW,
    };

    explicit CPicListCtrl(QWidget* parent = nullptr, ResultSet* set = &g_ResultSet);
    ~CPicListCtrl() override;

    // Registers with the result set (once, after the owning view exists).
    void InitList();
    void SetMode(int mode) { m_mode = mode; }
    int Mode() const { return m_mode; }
    // Shows (entry, folder).
    void SetPosition(uint32_t entry, uint32_t folder);
    uint32_t Entry() const { return m_entry; }
    uint32_t Folder() const { return m_folder; }
    const std::vector<uint32_t>& Rows() const { return m_rows; }

    void LoadFolder();
    void AppendNewItems();
    // Lets go of the rows (a new scan, or results being rebuilt): nothing is
    // read until a broadcast loads a folder again.
    void Detach();
    // The row whose cell holds the point, or -1.
    int HitTestCell(const QPoint& point) const;
    // A folder cell opens in every view, a file cell shows its preview.
    void OpenRow(int row);
    void OpenIndex(const QModelIndex& index) override { OpenRow(index.row()); }
    // The commands of the context menu, on a row (-1: the empty area).
    void RunCommand(int command, int row);
    QList<QAction*> BuildContextMenu(bool isFolder, QObject* owner);
    // Cells repainted since the last call (for tests of the broadcasts).
    int TakePaintCount();

    // ResultView
    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;
    void PostResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The first cell becomes the current one when none is, so Space and the
    // arrows start where the frame shows; Enter opens the current cell.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class ThumbListDelegate;
    friend class ThumbListModel;
    void HandleEvent(uint32_t event, uint32_t wParam, uint32_t lParam);
    void PaintCell(QPainter& painter, const QRect& cell, int row, bool selected, bool current);
    void EnsureCurrent();
    void ToggleRow(int row);
    QImage ThumbImage(const PreviewContentPtr& content);
    void FetchChildren(std::vector<uint32_t>& ids) const;
    bool IsViewEntry() const { return (m_entry & RESULT_VIEW_FLAG) != 0; }

    struct DecodedThumb {
        PreviewContentPtr content; // keeps the key's address in use
        QImage image;
    };
    ResultSet* m_set;
    ThumbListModel* m_model;
    int m_mode = RESULT_MODE_PATH;
    std::vector<uint32_t> m_rows;
    QHash<uint32_t, int> m_rowOf;
    uint32_t m_entry = 0;
    uint32_t m_folder = NODE_ID_ROOT;
    bool m_registered = false;
    int m_paints = 0;
    QCache<const PreviewContent*, DecodedThumb> m_decoded{512};
    QImage m_checkPictures[3];
    CFocusCue m_focusCue;
};
