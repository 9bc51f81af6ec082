// Shared by the UI test suites: one QApplication per test process (offscreen)
// and a small skin package drawn in code, so tests check geometry and
// states, not artwork.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QMap>
#include <QString>

namespace kvtest {

// Creates the application on first use.
void EnsureQtApp();

// Encodes a picture as BMP file bytes.
QByteArray BmpBytes(const QImage& image);

// Test skin: "Dlg/ChildDlg.bmp" 41 x 41 (caption band 0x1E6FC8 in the top
// 20 rows, white below, green 0x00FF00 in a 3-pixel corner triangle), frame
// buttons 20 x 18 ("Dlg/CloseNormal.bmp" grey, "...Move" red, "...Down"
// dark red; max and min alike) with a magenta top-left pixel. Installs it as
// the skin provider, sets up the default fonts and skin globals.
QMap<QString, QByteArray> TestSkinPackage();
void InstallTestSkin(const QMap<QString, QByteArray>& package);
void InstallTestSkin();

inline QColor Px(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

} // namespace kvtest
