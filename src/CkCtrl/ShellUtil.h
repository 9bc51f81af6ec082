// What the windows ask of the desktop: opening a web link, picking a folder,
// and centring a dialog over the main window.
#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace kv {

// A link the program may hand to the desktop: an absolute http or https URL
// with a host; an invalid URL otherwise. Links come from settings and from
// the update page, so nothing else (file, a chat client's own scheme, a
// command) ever reaches the desktop's handler.
QUrl WebUrl(const QString& text);

// A page below a site: the site is taken as a folder (a missing '/' at the
// end of its path is added) and the page, with any leading '/' removed, is
// resolved against it. "https://x.org" + "help/a.html" and
// "https://x.org/" + "/about.html" both give "https://x.org/help/a.html" and
// "https://x.org/about.html". Empty when the site is no web URL.
QString JoinUrl(const QString& site, const QString& page);

// The program's main window (the centre of CenterWindowInMain).
void SetMainWindow(QWidget* window);
QWidget* MainWindow();

} // namespace kv

// Opens a web link with the desktop's handler; 0 for an empty text or a text
// that is no http(s) URL, else 1 when the desktop took it.
int OpenUrl(const QString& text);

// Shows a local folder in the desktop's file manager (its handler for
// file URLs); 0 for an empty path, a path that is no folder, or a desktop
// that did not take it.
int OpenLocalFolder(const QString& path);

// The folder picker; 1 and the chosen folder, 0 when the user cancelled.
int BrowseForFolder(QString& out, const QString& title, QWidget* parent = nullptr);

// Moves the window so that it is centred over the main window; a width or
// height of 0 keeps the window's own. Nothing for a null window.
void CenterWindowInMain(QWidget* window, int width, int height);
