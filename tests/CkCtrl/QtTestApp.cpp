/*
 * Sets up the shared test environment for the UI suites. EnsureQtApp creates a single QApplication
 * on demand. TestSkinPackage draws a small skin in memory as BMP bytes keyed by upper-case path,
 * and InstallTestSkin installs it as the skin image provider after the skin globals and fonts are
 * initialised. The input helpers send mouse and key events to the widget's top-level QWindow.
 * RunModal, EndModalWindows and ModalWatchdog let a test drive nested exec() loops and unwind
 * them. InstallTestSkin and ModalWatchdog call EnsureQtApp themselves before touching widgets.
 */
#include "CkCtrl/QtTestApp.h"

#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kvtest {

void EnsureQtApp()
{
    // The early return makes repeated calls harmless: every test may call it, and only the first
    // call creates the application.
    if (QApplication::instance())
        return;
    // Without XDG_RUNTIME_DIR Qt makes a folder of its own in the temporary
    // folder and leaves it there: the tests give it one that goes when they
    // end.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // Static, so the folder object lives until process exit, outliving the QApplication that
        // reads the variable.
        static const TempDir runtime("xdg-runtime");
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    // QApplication holds on to argc and argv for its whole life, so they are statics rather than
    // locals that would dangle once this function returns.
    static int argc = 1;
    static char name[] = "kv_ui_tests";
    static char* argv[] = {name, nullptr};
    // Never deleted here: the application lives for the rest of the process, and later calls find
    // it through QApplication::instance().
    new QApplication(argc, argv);
}

QByteArray BmpBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Converted to 24-bit RGB first, so the BMP carries no alpha channel whatever the source
    // format.
    image.convertToFormat(QImage::Format_RGB888).save(&buffer, "BMP");
    return bytes;
}

static QImage Solid(int w, int h, QColor c)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

QMap<QString, QByteArray> TestSkinPackage()
{
    QMap<QString, QByteArray> pkg;
    // 41 x 41 picture whose top 20 rows form the caption band and the rest stays white.
    QImage bg = Solid(41, 41, Qt::white);
    {
        QPainter p(&bg);
        p.fillRect(0, 0, 41, 20, QColor(0x1E, 0x6F, 0xC8));
    }
    // Rows 0, 1 and 2 get 3, 2 and 1 pixels (x + y < 3), so each top corner holds a 6-pixel green
    // triangle; 40 - x mirrors it onto the right edge.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x + y < 3; ++x) {
            bg.setPixelColor(x, y, QColor(0, 255, 0));
            bg.setPixelColor(40 - x, y, QColor(0, 255, 0));
        }
    // Keys are upper case because the provider upper-cases each requested name before looking it
    // up.
    pkg.insert(QStringLiteral("DLG/CHILDDLG.BMP"), BmpBytes(bg));
    pkg.insert(QStringLiteral("DLG/MAINDLG.BMP"), BmpBytes(bg));
    const QColor states[3] = {QColor(0x80, 0x80, 0x80), QColor(0xE0, 0x30, 0x30), QColor(0x90, 0x10, 0x10)};
    const char* names[3] = {"Normal", "Move", "Down"};
    // Nine pictures, three states for each of Close, Max and Min, named like
    // "DLG/CLOSENORMAL.BMP", "DLG/CLOSEMOVE.BMP" and "DLG/CLOSEDOWN.BMP".
    for (const char* button : {"Close", "Max", "Min"})
        for (int s = 0; s < 3; ++s) {
            QImage img = Solid(20, 18, states[s]);
            // A magenta pixel at (0, 0), so tests keyed on magenta can check for a transparent
            // corner.
            img.setPixelColor(0, 0, QColor(255, 0, 255));
            pkg.insert(QStringLiteral("DLG/%1%2.BMP").arg(QLatin1String(button), QLatin1String(names[s])).toUpper(),
                       BmpBytes(img));
        }
    return pkg;
}

void InstallTestSkin(const QMap<QString, QByteArray>& package)
{
    EnsureQtApp();
    InitSkinDefaults();
    InitUiFonts(false);
    // The lambda holds its own copy of the package, so it outlives the caller's map; a name
    // missing from the package yields an empty QByteArray.
    kv::SetSkinImageProvider([package](const QString& name) { return package.value(name.toUpper()); });
    kv::SetLangTextProvider(nullptr);
}

void InstallTestSkin() { InstallTestSkin(TestSkinPackage()); }

namespace {

QWindow* TopWindow(QWidget* w, QPoint& at)
{
    QWidget* top = w->window();
    // A null point stands for the widget's centre. The point is then mapped into top-level
    // coordinates, because the QWindow overloads of QTest take window-local positions.
    if (at.isNull())
        at = w->rect().center();
    at = w->mapTo(top, at);
    return top->windowHandle();
}

} // namespace

void WindowClick(QWidget* w, QPoint at, Qt::MouseButton button)
{
    QWindow* window = TopWindow(w, at);
    // The move comes before the press, so hover state is already set, as it would be with a real
    // pointer.
    QTest::mouseMove(window, at);
    QTest::mouseClick(window, button, {}, at);
}

void WindowDoubleClick(QWidget* w, QPoint at)
{
    QWindow* window = TopWindow(w, at);
    QTest::mouseMove(window, at);
    QTest::mouseDClick(window, Qt::LeftButton, {}, at);
}

void WindowKey(QWidget* w, Qt::Key key)
{
    // Sent to the top-level window, so Qt routes the key to that window's focus widget.
    QTest::keyClick(w->window()->windowHandle(), key);
}

void RunModal(QDialog& dlg, const std::function<void()>& steps)
{
    // The zero-delay timer fires only after exec() has entered its loop, so the steps run inside
    // the modal loop and done(0) then makes exec() return. Capturing by reference is valid because
    // exec() blocks until the lambda has run.
    QTimer::singleShot(0, &dlg, [&dlg, &steps] {
        steps();
        dlg.done(0);
    });
    dlg.exec();
}

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    // Processes events until the predicate holds or ms milliseconds pass, and returns the
    // predicate's last result.
    return QTest::qWaitFor(done, ms);
}

void EndModalWindows()
{
    // Bounded: a window that will not close must not hold the test.
    for (int i = 0; i < 20; ++i) {
        // Yields the innermost modal window, so each pass closes one level; a null result means
        // none are left.
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            return;
        if (auto* dlg = qobject_cast<QDialog*>(w))
            dlg->QDialog::done(QDialog::Rejected);
        else
            w->hide();
    }
}

ModalWatchdog::ModalWatchdog(int ms)
{
    EnsureQtApp();
    m_timer.setSingleShot(true);
    // Runs on timeout inside whichever nested loop is active; closing the modal windows lets those
    // loops return in turn.
    QObject::connect(&m_timer, &QTimer::timeout, [ms] {
        ADD_FAILURE() << "the windows were still running after " << ms << " ms; every modal window was ended";
        EndModalWindows();
    });
    m_timer.start(ms);
}

// Also ends any modal window left when the test finishes normally, so the next test starts with
// none.
ModalWatchdog::~ModalWatchdog() { EndModalWindows(); }

} // namespace kvtest
