// Shared by the UI test suites: one QApplication per test process (offscreen)
// and a small skin package drawn in code, so tests check geometry and
// states, not artwork.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QMap>
#include <QPoint>
#include <QString>
#include <QTimer>

#include <functional>

class QDialog;
class QWidget;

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

// Input as the window system delivers it: to the widget's top-level window,
// where modality and the widget under the point decide who gets it. (The
// QWidget overloads of QTest hand events to the widget itself, past any
// modal window.) A null point is the widget's centre; keys go to the
// window's focus widget.
void WindowClick(QWidget* w, QPoint at = {}, Qt::MouseButton button = Qt::LeftButton);
void WindowDoubleClick(QWidget* w, QPoint at = {});
void WindowKey(QWidget* w, Qt::Key key);
// Runs the dialog modally as the program runs its main window (exec), with
// the steps inside its loop; the dialog ends when they are done.
void RunModal(QDialog& dlg, const std::function<void()>& steps);
// Runs the event loop until the condition holds; false after ms. (QTRY_*
// return from a GoogleTest test without failing it.)
bool WaitUntil(const std::function<bool()>& done, int ms);

// Ends every modal window still open, the innermost first, without the
// questions a window may ask before it closes: each exec() returns once
// control is back in its loop. For a test that gives up half way through a
// modal flow.
void EndModalWindows();

// Bounds a window test that runs nested event loops: when the test has not
// let it go within ms, the test fails and every modal window is ended, so
// the loops unwind and the test returns instead of hanging. What is still
// modal when it goes is ended too.
class ModalWatchdog {
public:
    explicit ModalWatchdog(int ms);
    ~ModalWatchdog();
    ModalWatchdog(const ModalWatchdog&) = delete;
    ModalWatchdog& operator=(const ModalWatchdog&) = delete;

private:
    QTimer m_timer;
};

inline QColor Px(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

} // namespace kvtest
