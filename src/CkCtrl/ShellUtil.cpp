/*
 * Opens web addresses and local folders through the desktop, picks folders, and centres windows
 * over a remembered main window. The int functions return 1 on success and 0 otherwise.
 */
#include "CkCtrl/ShellUtil.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

namespace kv {

namespace {
// A QPointer clears itself when its window is destroyed, so MainWindow then returns null.
QPointer<QWidget> g_mainWindow;
}

// Only an absolute http or https address with a host passes; anything else, such as an ftp
// address, yields an empty QUrl.
QUrl WebUrl(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        return QUrl();
    return url;
}

QString JoinUrl(const QString& site, const QString& page)
{
    QUrl base = WebUrl(site);
    if (!base.isValid())
        return QString();
    QString path = base.path();
    // Without the trailing slash, resolving would replace the last path segment: a site path /docs
    // with page /help.html gives /docs/help.html rather than /help.html.
    if (!path.endsWith(QLatin1Char('/')))
        base.setPath(path + QLatin1Char('/'));
    QString relative = page;
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    return base.resolved(QUrl(relative)).toString();
}

void SetMainWindow(QWidget* window) { g_mainWindow = window; }
QWidget* MainWindow() { return g_mainWindow.data(); }

} // namespace kv

int OpenUrl(const QString& text)
{
    const QUrl url = kv::WebUrl(text);
    if (!url.isValid())
        return 0;
    return QDesktopServices::openUrl(url) ? 1 : 0;
}

int OpenLocalFolder(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return 0;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path)) ? 1 : 0;
}

int BrowseForFolder(QString& out, const QString& title, QWidget* parent)
{
    const QString dir = QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
    if (dir.isEmpty())
        return 0;
    out = dir;
    return 1;
}

void CenterWindowInMain(QWidget* window, int width, int height)
{
    if (!window)
        return;
    // Zero keeps the current size, and with no main window the window is centred on its own frame.
    // A main window at (100, 100) sized 800 x 600 places a 400 x 300 window at (300, 250).
    if (width == 0)
        width = window->width();
    if (height == 0)
        height = window->height();
    QWidget* main = kv::MainWindow();
    const QRect frame = main ? main->geometry() : window->geometry();
    window->setGeometry(frame.left() + (frame.width() - width) / 2, frame.top() + (frame.height() - height) / 2,
                        width, height);
}
