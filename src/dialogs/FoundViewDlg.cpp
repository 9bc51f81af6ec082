/*
 * Builds one result view: a folder tree at the left, and a details list and a thumbnail list
 * sharing one rectangle on the right, each set to the view's result mode. The tree's width is
 * m_splitX, and LayoutControls places every child from it. The mouse handlers turn a press on the
 * gap between tree and list into a drag that shows a grey line, then move the split there through
 * SetSplitX on release. DrawExtraBackground paints the white frame and opens its top edge under
 * the page button of this mode.
 */
#include "dialogs/FoundViewDlg.h"

#include "CkCtrl/SkinGlobals.h"
#include "config/ResourcePackage.h"
#include "config/EngineOptions.h"

#include <QMouseEvent>
#include <QPainter>

CFdrDlg::CFdrDlg(QWidget* page, int mode) : CSkinChildDialog(page), m_mode(mode)
{
    m_tree = new CExplorerTreeCtrl(this);
    m_list = new CExplorerListCtrl(this);
    m_thumbnails = new CPicListCtrl(this);
    m_tree->SetMode(mode);
    m_list->SetMode(mode);
    m_thumbnails->SetMode(mode);
    // The drag line is a hidden grey child widget that a drag moves and shows, instead of a line
    // painted into the background.
    m_dragLine = new QWidget(this);
    m_dragLine->setAutoFillBackground(true);
    QPalette pal = m_dragLine->palette();
    pal.setColor(QPalette::Window, FromColorRef(0x808080));
    m_dragLine->setPalette(pal);
    m_dragLine->hide();
    // Mouse tracking brings move events with no button pressed, so the cursor can change over the
    // splitter before any drag starts.
    setMouseTracking(true);
}

void CFdrDlg::InitView()
{
    m_tree->InitImageLists();
    m_list->InitList();
    m_thumbnails->InitList();
    // With movFragRecovery on, the view starts with the details list; otherwise it starts with the
    // thumbnails.
    ShowThumbnails(!kv::EngineOptionsNow()->movFragRecovery);
}

void CFdrDlg::ClearView()
{
    m_tree->Clear();
    m_list->Detach();
    m_thumbnails->Detach();
    // A drag cut short by the clear leaves no line and no drag state behind.
    m_dragging = false;
    m_dragLine->hide();
}

void CFdrDlg::EnableControls(bool enabled)
{
    if (!enabled) {
        m_list->Detach();
        m_thumbnails->Detach();
    }
    for (QWidget* w : std::initializer_list<QWidget*>{m_tree, m_list, m_thumbnails})
        w->setEnabled(enabled);
}

void CFdrDlg::ShowThumbnails(bool thumbnails)
{
    m_thumbnails->setVisible(thumbnails);
    m_list->setVisible(!thumbnails);
}

void CFdrDlg::LayoutControls(int cx, int cy)
{
    if (!m_thumbnails)
        return;
    // With the default split of 330 and cx 1000, the tree spans x 5 to 334 and the right pane
    // starts at 340 with width 655, which leaves the 5-pixel gap 335 to 339 for the splitter and a
    // 5-pixel margin at the right.
    m_tree->setGeometry(5, 5, m_splitX, cy - 10);
    const QRect right(m_splitX + 10, 5, cx - m_splitX - 15, cy - 10);
    m_list->setGeometry(right);
    m_thumbnails->setGeometry(right);
}

void CFdrDlg::DrawExtraBackground(QPainter& p)
{
    p.fillRect(rect(), Qt::white);
    p.setPen(FromColorRef(0xCFCCCA));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    // The mark under the page's button of this mode opens the frame towards
    // it.
    if (!g_ResultSet.IsClassifyOn() && m_mode != RESULT_MODE_PATH)
        return;
    // k is the button slot: path 0, filtered 4, any other mode mode+1; slot 2, for example,
    // whitens x 266 to 384 of the top border.
    const int k = m_mode == RESULT_MODE_PATH ? 0 : m_mode == RESULT_MODE_FILTERED ? 4 : m_mode + 1;
    p.setPen(Qt::white);
    p.drawLine(125 * k + 16, 0, 125 * k + 134, 0);
}

bool CFdrDlg::OnSplitter(const QPoint& pt) const
{
    const int left = m_tree->geometry().right() + 1;
    const int right = m_list->geometry().left();
    return pt.x() >= left && pt.x() < right && pt.y() >= 5 && pt.y() < height();
}

void CFdrDlg::SetSplitX(int x)
{
    // With kMinPane 10 the margin is 7, so only x from 7 to width-7 is kept.
    const int margin = kMinPane * 3 / 4;
    if (x < margin || x > width() - margin)
        return;
    m_splitX = x;
    LayoutControls(width(), height());
}

void CFdrDlg::mousePressEvent(QMouseEvent* event)
{
    // The view keeps the mouse until the button is released (Qt's implicit
    // grab), on the splitter or not.
    if (event->button() == Qt::LeftButton && OnSplitter(event->position().toPoint())) {
        m_dragging = true;
        setCursor(Qt::SplitHCursor);
    }
    CSkinChildDialog::mousePressEvent(event);
}

void CFdrDlg::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pt = event->position().toPoint();
    if (m_dragging) {
        // The line follows the pointer only while it is at least kMinPane inside every edge;
        // outside that, the line stays where it last was.
        if (rect().adjusted(kMinPane, kMinPane, -kMinPane, -kMinPane).contains(pt)) {
            setCursor(Qt::SplitHCursor);
            // A 5-pixel line at the pointer, from 3 pixels below the top to
            // 4 above the bottom.
            m_dragLine->setGeometry(pt.x() - 2, 3, 5, height() - 7);
            m_dragLine->show();
            m_dragLine->raise();
        }
    } else if (OnSplitter(pt)) {
        setCursor(Qt::SplitHCursor);
    } else {
        unsetCursor();
    }
    CSkinChildDialog::mouseMoveEvent(event);
}

void CFdrDlg::mouseReleaseEvent(QMouseEvent* event)
{
    // A drag whose line never showed changes nothing; the +2 on the next line undoes the -2 from
    // mouseMoveEvent, so the split lands on the line's centre.
    const bool drawn = !m_dragLine->isHidden();
    const int x = m_dragLine->geometry().left() + 2;
    m_dragLine->hide();
    if (m_dragging && drawn)
        SetSplitX(x);
    m_dragging = false;
    unsetCursor();
    CSkinChildDialog::mouseReleaseEvent(event);
}
