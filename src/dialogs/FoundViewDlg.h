// One result view of the found-file page: the folder tree on the left and,
// in one place on the right, the details list or the thumbnail list, with a
// splitter between them that the user drags. The page holds five, one per
// result mode, and shows one at a time.
#pragma once

#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/SkinDialog.h"

class CFdrDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    enum ControlId { IDC_TREE = 1002, IDC_LIST = 1003, IDC_THUMBNAILS = 1004 };
    static constexpr int kMinPane = 10;

    CFdrDlg(QWidget* page, int mode);

    // Registers the tree, the list and the thumbnails with the result set, in
    // that order, and shows the list the mode starts with.
    void InitView();
    // A new scan: the tree and the lists let go of what they show.
    void ClearView();
    // Detaches the lists (the results are being rebuilt) or lets them read
    // again; disabled controls take no input.
    void EnableControls(bool enabled);
    // The details list or the thumbnails on the right.
    void ShowThumbnails(bool thumbnails);
    bool ThumbnailsShown() const { return !m_thumbnails->isHidden(); }

    int Mode() const { return m_mode; }
    int SplitX() const { return m_splitX; }
    // A new tree width, kept only when it leaves at least 3/4 of the minimum
    // pane on either side.
    void SetSplitX(int x);
    bool IsDragging() const { return m_dragging; }
    // Whether a point (client coordinates) lies on the splitter.
    bool OnSplitter(const QPoint& point) const;

    CExplorerTreeCtrl* Tree() const { return m_tree; }
    CExplorerListCtrl* List() const { return m_list; }
    CPicListCtrl* Thumbnails() const { return m_thumbnails; }

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_mode;
    CExplorerTreeCtrl* m_tree;
    CExplorerListCtrl* m_list;
    CPicListCtrl* m_thumbnails;
    QWidget* m_dragLine;
    int m_splitX = 330;
    bool m_dragging = false;
};
