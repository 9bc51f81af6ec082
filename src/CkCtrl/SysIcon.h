// Icons of found files by their extension, as the desktop shows them: the
// content type the shared MIME database gives the name, its icon from the
// desktop's icon theme, else the type's generic icon, else a page drawn
// here with the extension on it. One icon is looked up per extension and
// kept; folders get the theme's folder icon. Interface thread only.
#pragma once

#include <QHash>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;

class CSysIcon {
public:
    // The icon size of the thumbnail cells (the desktop's extra-large size).
    static constexpr int kIconSize = 48;

    // Fills the folder and generic-file icons (once; every call site may ask).
    void Init();
    // The icon index of a file name: the generic file icon for names shorter
    // than two characters, without an extension (no '.' after the first
    // character, or nothing after the last '.') or with the extension "lnk".
    int IconIndexOf(const QString& fileName);
    void DrawFileIcon(QPainter& painter, const QRect& rect, const QString& fileName);
    // Draws one icon centred in the rectangle; nothing for an index that is
    // not one of the list.
    void DrawIconIndex(QPainter& painter, const QRect& rect, int index);

    int FolderIndex() { Init(); return m_folderIndex; }
    int FileIndex() { Init(); return m_fileIndex; }
    int IconCount() const { return int(m_icons.size()); }
    // Theme look-ups made so far (one per extension met).
    int LookupCount() const { return m_lookups; }

private:
    int AddIcon(const QPixmap& pixmap);
    QPixmap IconForExtension(const QString& extension);

    QHash<QString, int> m_byExtension; // lower case, without the dot
    std::vector<QPixmap> m_icons;
    int m_folderIndex = -1;
    int m_fileIndex = -1;
    int m_lookups = 0;
    bool m_ready = false;
};

// The program's one icon list, made on first use (it needs the application).
CSysIcon& SysIcon();
