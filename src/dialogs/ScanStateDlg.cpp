/*
 * Draws the current scan's block state map as a fixed-size picture above OK and Cancel buttons.
 * Each repaint takes a fresh copy of the map and renders it through DrawMap.
 */
#include "dialogs/ScanStateDlg.h"

#include "dialogs/DlgText.h"
#include "scan/core/ScanBlocks.h"

#include <QDialogButtonBox>
#include <QPainter>
#include <QPushButton>

CShowScanStateDlg::CShowScanStateDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Dialog"));
    // The window shows the whole picture, with the buttons below it.
    setFixedSize(kPictureWidth + 20, kPictureHeight + 60);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(kv::Lang("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(kv::Lang("Cancel"));
    buttons->setGeometry(10, kPictureHeight + 20, kPictureWidth, 30);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QImage CShowScanStateDlg::DrawMap(const std::vector<uint8_t>& map)
{
    QImage img(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::black);
    p.drawRect(0, 0, kPictureWidth - 1, kPictureHeight - 1);
    const QColor done(0xFF, 0, 0), other(0xC0, 0xC0, 0xC0);
    for (size_t i = 0; i < map.size(); ++i) {
        // Cell i sits at column i % 400 and row i / 400, with 2 pixels per cell. At row 240 y
        // reaches 480, so blocks from 96000 on are not drawn.
        const int x = int(i % kCellsPerRow) * 2, y = int(i / kCellsPerRow) * 2;
        if (y >= kPictureHeight)
            break;
        // Only BLOCK_DONE is red; every other state value is drawn in the same grey.
        p.fillRect(x, y, 2, 2, map[i] == BLOCK_DONE ? done : other);
    }
    return img;
}

void CShowScanStateDlg::paintEvent(QPaintEvent*)
{
    // A copy taken first keeps the picture consistent with itself while the
    // scan goes on.
    QPainter p(this);
    p.drawImage(10, 10, DrawMap(CopyBlockStateMap()));
}
