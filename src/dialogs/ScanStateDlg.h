// A diagnostic window that draws the block state map of the current scan:
// one 2 x 2 cell per 8 MiB block, red for a block that has been handled and
// grey for the others. The device page opens it (Ctrl + right click in its
// top-left corner).
#pragma once

#include <QDialog>
#include <QImage>

#include <cstdint>
#include <vector>

class CShowScanStateDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPictureWidth = 800;
    static constexpr int kPictureHeight = 480;
    // 400 cells of two pixels fill a row of the picture.
    static constexpr int kCellsPerRow = 400;

    explicit CShowScanStateDlg(QWidget* parent = nullptr);

    // The picture of a map (one state byte per block).
    static QImage DrawMap(const std::vector<uint8_t>& map);

protected:
    void paintEvent(QPaintEvent* event) override;
};
