/*
 * Draws a skinned list on top of QTreeView: a header with a nine-grid background, sort arrows and
 * elided titles, and rows painted entirely by DrawItem, which the base leaves empty and
 * CSkinListCtrl fills in. Colours are copied from g_SkinGlobals by ApplySkin, and the header
 * height only grows between two ApplySkin calls. Hover is tracked by mouse moves and the
 * viewport's Leave event, and only the affected rows are repainted. Check pictures are drawn and
 * toggled only after LoadCheckImages succeeds, and AddIcon accepts icons only after
 * InitCheckImages(true), which also moves labels 20 pixels right for each row's picture.
 */
#include "CkCtrl/SkinListCtrl.h"

#include "CkCtrl/SkinGlobals.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// Used both for the palette's Base colour and for the fill of rows while the list is disabled.
constexpr uint32_t kDisabledListColor = 0xD8E9EC;

// Every row is the list's row height high. Check marks change only where
// the list draws its check pictures, so the delegate's own check handling
// (at the style's place of a check box) is off.
class RowHeightDelegate : public QStyledItemDelegate {
public:
    explicit RowHeightDelegate(const CSkinListCtrlBase* list) : QStyledItemDelegate(nullptr), m_list(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The height is read from the list on each call, so the relayout in SetRowHeight picks up
        // a new height.
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), m_list->RowHeight());
    }
    bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex&) override
    {
        // Returning false keeps clicks away from the model here; ToggleCheckAt is the only place
        // where check states change.
        return false;
    }

private:
    const CSkinListCtrlBase* m_list;
};

// One line, vertically centred, cut with an ellipsis at the end.
void DrawCellText(QPainter& p, const QRect& r, const QString& text)
{
    // A negative cell width is clamped to 0, which elides the whole text.
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, r.width())));
}

} // namespace

// ---------------------------------------------------------------- header

CSkinHeaderCtrl::CSkinHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    setSectionsClickable(true);
    setHighlightSections(false);
    setStretchLastSection(false);
}

void CSkinHeaderCtrl::ApplySkin(uint32_t textColor)
{
    // Index 0 is drawn when the direction flag is true, index 1 when it is false.
    m_sortIcons[0] = ProgramBitmap(236);
    m_sortIcons[1] = ProgramBitmap(243);
    m_background.LoadFromImage(ProgramBitmap(170));
    // Clears the remembered height, so the header may shrink once after a skin change.
    m_heightFloor = 0;
    // Forces the background to be stretched again to the viewport size at the next paint.
    m_backgroundRendered = false;
    m_textColor = textColor;
    viewport()->update();
}

void CSkinHeaderCtrl::SetSortColumn(int column, bool directionFlag)
{
    m_sortColumn = column;
    m_sortDirection = directionFlag;
    viewport()->update();
}

int CSkinHeaderCtrl::SortIconX(int left, int right)
{
    // The 16-pixel icon starts 24 pixels before the section's right edge: left 100 and right 180
    // give 156, while left 100 and right 120 give -1, meaning no icon.
    return right - 24 < left ? -1 : right - 24;
}

QSize CSkinHeaderCtrl::sizeHint() const
{
    QSize size = QHeaderView::sizeHint();
    // Returns the tallest height seen so far: base hints of 24 and then 20 both give 24.
    if (size.height() > m_heightFloor)
        m_heightFloor = size.height();
    else
        size.setHeight(m_heightFloor);
    return size;
}

void CSkinHeaderCtrl::resizeEvent(QResizeEvent* event)
{
    m_backgroundRendered = false;
    QHeaderView::resizeEvent(event);
}

void CSkinHeaderCtrl::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    const QSize size = viewport()->size();
    // Render fails on an empty picture or a zero-sized viewport; the flag then stays false, no
    // background is drawn, and the next paint tries again.
    if (!m_backgroundRendered)
        m_backgroundRendered = m_background.Render(size.width(), size.height());
    if (m_backgroundRendered)
        p.drawImage(0, 0, m_background.Target());
    p.setFont(font());
    p.setPen(FromColorRef(m_textColor));
    for (int visual = 0; visual < count(); ++visual) {
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical))
            continue;
        const int left = sectionViewportPosition(logical);
        const int right = left + sectionSize(logical);
        // Titles are cut to 255 characters before they are elided to the section width.
        const QString text = model() ? model()->headerData(logical, orientation()).toString().left(255) : QString();
        DrawCellText(p, QRect(left + 4, 0, right - left - 4, size.height()), text);
        // Icons are 16 pixels high and centred: a 30-pixel header gives a top of 7.
        const int iconTop = (size.height() - 16) / 2;
        if (logical == m_sortColumn) {
            const int x = SortIconX(left, right);
            if (x >= 0)
                p.drawImage(QRect(x, iconTop, 16, 16), m_sortIcons[m_sortDirection ? 0 : 1]);
        }
        if (!m_divider.isNull())
            p.drawImage(QRect(right - 6, iconTop, 12, 16), m_divider);
    }
}

// ---------------------------------------------------------------- list

CSkinListCtrlBase::CSkinListCtrlBase(QWidget* parent) : QTreeView(parent), m_header(new CSkinHeaderCtrl(this))
{
    setHeader(m_header);
    // setHeader turns header clicks off with the view's own sorting, which
    // stays off: the lists sort themselves when a column is clicked.
    m_header->setSectionsClickable(true);
    // Every row gets the list's row height, which lets setUniformRowHeights size all rows from one
    // hint.
    setItemDelegate(new RowHeightDelegate(this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setIndentation(0);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setMouseTracking(true);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    // Runs after m_header exists, because ApplySkin also reskins the header.
    ApplySkin();
}

void CSkinListCtrlBase::ApplySkin()
{
    m_oddRowColor = g_SkinGlobals.listOddRowColor;
    m_evenRowColor = g_SkinGlobals.listEvenRowColor;
    m_selFocusColor = g_SkinGlobals.listSelColorFocused;
    m_selNoFocusColor = g_SkinGlobals.listSelColorUnfocused;
    m_hoverColor = g_SkinGlobals.listHoverRowColor;
    m_textColor = g_SkinGlobals.listTextColor;
    m_selTextColor = g_SkinGlobals.listSelTextColor;
    m_borderColor = g_SkinGlobals.listBorderColor;
    m_header->ApplySkin(g_SkinGlobals.listHeaderTextColor);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, FromColorRef(m_borderColor)); // the one-pixel frame
    pal.setColor(QPalette::Base, FromColorRef(isEnabled() ? 0xFFFFFF : kDisabledListColor));
    setPalette(pal);
    // SetRowHeight lays the items out again, so the new height takes effect at once.
    SetRowHeight(g_SkinGlobals.listRowHeight);
}

void CSkinListCtrlBase::changeEvent(QEvent* event)
{
    // ApplySkin sets Base only for the state at that moment, so each enable or disable sets it
    // again here.
    if (event->type() == QEvent::EnabledChange) {
        QPalette pal = palette();
        pal.setColor(QPalette::Base, FromColorRef(isEnabled() ? 0xFFFFFF : kDisabledListColor));
        setPalette(pal);
    }
    QTreeView::changeEvent(event);
}

void CSkinListCtrlBase::SetRowHeight(int height)
{
    m_rowHeight = height;
    doItemsLayout();
    viewport()->update();
}

bool CSkinListCtrlBase::InitCheckImages(bool withImageLists)
{
    // Only the first call has an effect: a later InitCheckImages(true) after
    // InitCheckImages(false) attaches no image lists.
    if (m_tooltipCreated)
        return true;
    m_tooltipCreated = true; // Qt's tool tips need no control of their own
    if (withImageLists)
        m_imageListsAttached = true;
    return true;
}

bool CSkinListCtrlBase::LoadCheckImages()
{
    // The check pictures keep black as their key colour.
    const int ids[3] = {172, 173, 237};
    for (int i = 0; i < 3; ++i) {
        // These pictures use black as the key colour. A null picture ends the load with false,
        // leaving the pictures already stored replaced and check drawing unchanged.
        QImage picture = kv::KeyToAlpha(ProgramBitmap(ids[i]), 0x000000);
        if (picture.isNull())
            return false;
        // CheckRect and DrawItemCheck use index 0 for unchecked rows and index 1 for checked ones.
        m_checkPictures[size_t(i)] = picture;
    }
    m_checkPicturesEnabled = true;
    viewport()->update();
    return true;
}

int CSkinListCtrlBase::AddIcon(const QImage& icon)
{
    if (!m_imageListsAttached || icon.isNull())
        return -1;
    // Every icon is stored at both sizes, so the returned index is valid in both lists.
    m_normalImages.push_back(icon.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    m_smallImages.push_back(icon.scaled(20, 20, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    return int(m_smallImages.size()) - 1;
}

int CSkinListCtrlBase::LabelLeft(int row) const
{
    Q_UNUSED(row);
    // Column 0 holds the check picture and the row's picture before its label.
    return columnViewportPosition(0) + 2 + (m_checkPicturesEnabled ? 18 : 0) + (m_imageListsAttached ? 20 : 0);
}

QRect CSkinListCtrlBase::LabelRect(int row, int column) const
{
    // An invalid rectangle tells callers to skip a missing model, a column out of range or a
    // hidden column.
    if (!model() || column < 0 || column >= model()->columnCount(rootIndex()) || isColumnHidden(column))
        return QRect();
    const QRect cell = visualRect(model()->index(row, column, rootIndex()));
    if (!cell.isValid())
        return QRect();
    const int left = column == 0 ? LabelLeft(row) : columnViewportPosition(column);
    const int right = columnViewportPosition(column) + columnWidth(column);
    return QRect(left, cell.top(), std::max(0, right - left), cell.height());
}

bool CSkinListCtrlBase::IsRowChecked(int row) const
{
    return model() && model()->index(row, 0, rootIndex()).data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

QRect CSkinListCtrlBase::CheckRect(int row) const
{
    const QRect label = LabelRect(row, 0);
    if (!label.isValid())
        return QRect();
    const QImage& picture = m_checkPictures[IsRowChecked(row) ? 1 : 0];
    // The check sits m_checkOffset past the label's left edge, moved back 20 pixels when a row
    // picture occupies that space.
    const int x = label.left() + m_checkOffset - (m_imageListsAttached ? 20 : 0);
    // The picture is centred vertically: a 30-pixel row and a 16-pixel picture give a top of
    // label.top() + 7.
    return QRect(x, label.top() + (label.height() - picture.height()) / 2, picture.width(), picture.height());
}

void CSkinListCtrlBase::DrawItemCheck(QPainter& painter, int row) const
{
    if (!m_checkPicturesEnabled)
        return;
    const QRect r = CheckRect(row);
    if (r.isValid())
        painter.drawImage(r.topLeft(), m_checkPictures[IsRowChecked(row) ? 1 : 0]);
}

void CSkinListCtrlBase::DrawItem(QPainter&, int) const {}

void CSkinListCtrlBase::drawRow(QPainter* painter, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // Save and restore keep the pen and font set by one row's DrawItem from leaking into the next
    // row; the style option is not used.
    painter->save();
    DrawItem(*painter, index.row());
    painter->restore();
}

void CSkinListCtrlBase::UpdateRow(int row)
{
    if (row < 0 || !model())
        return;
    QRect r = visualRect(model()->index(row, 0, rootIndex()));
    // The rectangle is widened to the whole viewport so that the background past the last column
    // repaints too.
    r.setLeft(0);
    r.setRight(viewport()->width() - 1);
    viewport()->update(r);
}

void CSkinListCtrlBase::mouseMoveEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row = index.isValid() ? index.row() : -1;
    if (row != m_hoverRow) {
        // Only the two rows change; selected rows never show the hover colour.
        const int old = m_hoverRow;
        m_hoverRow = row;
        // Repaints both the row now under the mouse and the row it left; -1 stands for no row.
        for (int r : {row, old})
            if (r >= 0 && !selectionModel()->isRowSelected(r, rootIndex()))
                UpdateRow(r);
    }
    QTreeView::mouseMoveEvent(event);
}

bool CSkinListCtrlBase::viewportEvent(QEvent* event)
{
    // When the mouse leaves the viewport, no row keeps the hover colour.
    if (event->type() == QEvent::Leave && m_hoverRow >= 0) {
        const int old = m_hoverRow;
        m_hoverRow = -1;
        UpdateRow(old);
    }
    return QTreeView::viewportEvent(event);
}

bool CSkinListCtrlBase::ToggleCheckAt(const QPoint& pos)
{
    if (!m_checkPicturesEnabled)
        return false;
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return false;
    const int row = index.row();
    const QRect label = LabelRect(row, 0);
    const QRect box = CheckRect(row);
    // The box must lie inside column 0 and the press on the picture itself.
    if (!box.isValid() || box.right() >= label.right() || pos.x() < box.left() || pos.x() > box.right() ||
        pos.y() < label.top() || pos.y() > label.bottom())
        return false;
    const QModelIndex first = model()->index(row, 0, rootIndex());
    // The result is whatever setData returns, so a model that refuses the change leaves the box as
    // it was.
    return model()->setData(first, IsRowChecked(row) ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

void CSkinListCtrlBase::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        ToggleCheckAt(event->position().toPoint());
    QTreeView::mousePressEvent(event);
}

void CSkinListCtrlBase::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends a double-click event in place of the second press, so each click on the box toggles
    // it once.
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        ToggleCheckAt(event->position().toPoint());
    QTreeView::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------- rows

void CSkinListCtrl::DrawItem(QPainter& p, int row) const
{
    if (!model())
        return;
    const QModelIndex first = model()->index(row, 0, rootIndex());
    QRect rowRect = visualRect(first);
    if (!rowRect.isValid())
        return;
    const int columns = model()->columnCount(rootIndex());
    const int itemLeft = columnViewportPosition(0);
    // The item spans from column 0 to the right edge of the rightmost visible column, while
    // rowRect covers the full viewport width.
    int itemRight = itemLeft;
    for (int c = 0; c < columns; ++c)
        if (!isColumnHidden(c))
            itemRight = std::max(itemRight, columnViewportPosition(c) + columnWidth(c));
    const QRect item(itemLeft, rowRect.top(), itemRight - itemLeft, rowRect.height());
    rowRect.setLeft(0);
    rowRect.setRight(viewport()->width() - 1);

    if (!isEnabled())
        p.fillRect(rowRect, FromColorRef(kDisabledListColor));
    else
        p.fillRect(rowRect, FromColorRef(row % 2 ? m_oddRowColor : m_evenRowColor));
    if (selectionModel()->isRowSelected(row, rootIndex())) {
        p.setPen(FromColorRef(m_selTextColor));
        // The focused colour is also used without focus when ShowsSelectionAlways is true.
        p.fillRect(item, FromColorRef(hasFocus() || ShowsSelectionAlways() ? m_selFocusColor : m_selNoFocusColor));
    } else {
        p.setPen(FromColorRef(m_textColor));
        // Hover colours only unselected rows; selection takes precedence.
        if (row == HoverRow())
            p.fillRect(item, FromColorRef(m_hoverColor));
    }
    p.setFont(font());
    for (int c = 0; c < columns; ++c) {
        const QRect label = LabelRect(row, c);
        if (!label.isValid())
            continue;
        const QString text = model()->index(row, c, rootIndex()).data(Qt::DisplayRole).toString();
        // The label text is indented by two spaces in column 0 and by one space in the other
        // columns.
        DrawCellText(p, label, (c == 0 ? QStringLiteral("  ") : QStringLiteral(" ")) + text);
    }
    // The check is drawn after the texts, so it lies on top of them.
    DrawItemCheck(p, row);
    if (HasImageLists()) {
        bool ok = false;
        // The picture index comes from kSkinImageRole; a value that is not an integer draws no
        // picture.
        const int image = first.data(kSkinImageRole).toInt(&ok);
        const QRect label = LabelRect(row, 0);
        const QImage picture = ok ? SmallImage(image) : QImage();
        if (!picture.isNull())
            p.drawImage(QPoint(label.left() - 16, label.top() + (label.height() - 20) / 2), picture);
    }
}
