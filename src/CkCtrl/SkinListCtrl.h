// The report-style lists the program draws itself (the saved-scan lists, and
// through a derived class the found-file details list) and their column
// header. The list shows any item model: one row per top-level index, the
// column texts from Qt::DisplayRole, the check state of column 0 from
// Qt::CheckStateRole and a row's picture from kSkinImageRole.
#pragma once

#include "CkCtrl/SkinDraw.h"

#include <QHeaderView>
#include <QTreeView>

#include <array>
#include <cstdint>
#include <vector>

// int: index of the row's picture in the list's image lists.
constexpr int kSkinImageRole = Qt::UserRole + 0x100;

class CSkinHeaderCtrl : public QHeaderView {
    Q_OBJECT
public:
    explicit CSkinHeaderCtrl(QWidget* parent = nullptr);

    // The owning list marks the column it sorts by (-1 none) and the
    // direction flag (first sort icon when set).
    void SetSortColumn(int column, bool directionFlag);
    int SortColumn() const { return m_sortColumn; }
    bool SortDirectionFlag() const { return m_sortDirection; }
    void SetDividerIcon(const QImage& icon) { m_divider = icon; viewport()->update(); }
    void SetTextColor(uint32_t colorRef) { m_textColor = colorRef; viewport()->update(); }
    // Applies the skin: sort icons, background picture, height floor 0.
    void ApplySkin(uint32_t textColor);
    // The header keeps the largest height it was ever laid out with.
    int HeightFloor() const { return m_heightFloor; }
    QSize sizeHint() const override;

    // x of the sort icon in a column from left to right (exclusive); -1 when
    // the column is narrower than the icon's 24-pixel place.
    static int SortIconX(int left, int right);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    CStretchDC m_background;
    bool m_backgroundRendered = false;
    QImage m_divider;
    QImage m_sortIcons[2];
    mutable int m_heightFloor = 0;
    uint32_t m_textColor = 0x000000;
    int m_sortColumn = -1;
    bool m_sortDirection = true;
};

class CSkinListCtrlBase : public QTreeView {
    Q_OBJECT
public:
    explicit CSkinListCtrlBase(QWidget* parent = nullptr);

    void SetRowHeight(int height);
    int RowHeight() const { return m_rowHeight; }
    // The tooltip, and with withImageLists the small (20 x 20) and normal
    // (32 x 32) image lists; a second call changes nothing. True when the
    // tooltip exists.
    bool InitCheckImages(bool withImageLists);
    // The check pictures (unchecked, checked, partly checked); rows then
    // show and toggle their check state.
    bool LoadCheckImages();
    // Adds a picture to both image lists: its index, or -1.
    int AddIcon(const QImage& icon);
    bool HasImageLists() const { return m_imageListsAttached; }
    bool CheckPicturesEnabled() const { return m_checkPicturesEnabled; }
    // Selected rows keep the focused colour without the focus.
    void SetShowSelectionAlways(bool on) { m_showSelAlways = on; viewport()->update(); }
    bool ShowsSelectionAlways() const { return m_showSelAlways; }
    int HoverRow() const { return m_hoverRow; }
    CSkinHeaderCtrl* SkinHeader() const { return m_header; }

    // Column 0's label (after the check picture and the icon) or a column's
    // cell, in viewport coordinates.
    QRect LabelRect(int row, int column) const;
    // The check picture's place in a row.
    QRect CheckRect(int row) const;

protected:
    virtual void DrawItemCheck(QPainter& painter, int row) const;
    // The whole row; the base draws nothing (CSkinListCtrl draws the rows).
    virtual void DrawItem(QPainter& painter, int row) const;
    bool IsRowChecked(int row) const;
    // The row picture of an image-list index, null when there is none.
    QImage SmallImage(int index) const
    {
        return index >= 0 && size_t(index) < m_smallImages.size() ? m_smallImages[size_t(index)] : QImage();
    }

    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

    uint32_t m_oddRowColor, m_evenRowColor, m_selFocusColor, m_selNoFocusColor, m_hoverColor, m_textColor,
        m_selTextColor, m_borderColor;

private:
    void ApplySkin();
    void UpdateRow(int row);
    bool ToggleCheckAt(const QPoint& pos);
    int LabelLeft(int row) const;

    CSkinHeaderCtrl* m_header;
    int m_rowHeight = 30;
    int m_hoverRow = -1;
    bool m_tooltipCreated = false;
    bool m_imageListsAttached = false;
    bool m_checkPicturesEnabled = false;
    bool m_showSelAlways = false;
    std::array<QImage, 3> m_checkPictures;
    int m_checkOffset = -14;
    std::vector<QImage> m_smallImages;  // 20 x 20
    std::vector<QImage> m_normalImages; // 32 x 32
};

class CSkinListCtrl : public CSkinListCtrlBase {
    Q_OBJECT
public:
    using CSkinListCtrlBase::CSkinListCtrlBase;

protected:
    void DrawItem(QPainter& painter, int row) const override;
};
