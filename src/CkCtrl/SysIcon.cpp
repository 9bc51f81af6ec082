/*
 * Gives found files and folders a 48-pixel icon kept in one list and named by index. IconIndexOf
 * cuts the extension from a name. The first time it meets that extension, it asks the MIME
 * database for a type and takes the type's theme icon or generic icon, else a drawn page. It
 * appends that icon and caches its index per extension. Init runs from the entry points and adds
 * the folder icon and the plain page before any other.
 */
#include "CkCtrl/SysIcon.h"

#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QDir>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>

namespace {

// Without a desktop (the offscreen and minimal platforms) no theme is
// named; the installed freedesktop themes still have the icons.
void ChooseThemeWhenNoneIsSet()
{
    if (!QIcon::themeName().isEmpty())
        return;
    // Themes are tried in this order, and the first one found in any search path wins.
    for (const QString& theme : {QStringLiteral("Adwaita"), QStringLiteral("breeze"), QStringLiteral("hicolor")})
        for (const QString& dir : QIcon::themeSearchPaths())
            if (QDir(dir + QLatin1Char('/') + theme).exists()) {
                QIcon::setThemeName(theme);
                return;
            }
}

// A page with a folded corner, and the extension on it when there is one.
QPixmap DrawnFileIcon(const QString& extension)
{
    const int s = CSysIcon::kIconSize;
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Half-pixel corners put the one-pixel pen on whole pixels under antialiasing; the page spans
    // x 10 to 38 and y 3 to 44, with an 8-pixel folded corner.
    const QPolygonF page({QPointF(10.5, 3.5), QPointF(30.5, 3.5), QPointF(38.5, 11.5), QPointF(38.5, 44.5),
                          QPointF(10.5, 44.5)});
    p.setPen(FromColorRef(0x8C8680));
    p.setBrush(Qt::white);
    p.drawPolygon(page);
    p.setBrush(FromColorRef(0xE0DCD8));
    p.drawPolygon(QPolygonF({QPointF(30.5, 3.5), QPointF(38.5, 11.5), QPointF(30.5, 11.5)}));
    if (!extension.isEmpty()) {
        p.setPen(FromColorRef(0x7A5A2B));
        p.setFont(kv::MakeFont(GetUiFontFace(), 11, QFont::Bold));
        p.drawText(QRect(8, 24, 33, 14), Qt::AlignCenter,
                   p.fontMetrics().elidedText(extension.toUpper(), Qt::ElideRight, 31));
    }
    return pixmap;
}

QPixmap DrawnFolderIcon()
{
    const int s = CSysIcon::kIconSize;
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(FromColorRef(0x2A86C8));
    p.setBrush(FromColorRef(0x4FB4EE));
    p.drawRoundedRect(QRectF(4.5, 9.5, 18, 8), 2, 2);
    p.setBrush(FromColorRef(0x6CC8F6));
    p.drawRoundedRect(QRectF(4.5, 13.5, 39, 28), 2, 2);
    return pixmap;
}

QPixmap ThemePixmap(const QIcon& icon)
{
    return icon.isNull() ? QPixmap() : icon.pixmap(CSysIcon::kIconSize, CSysIcon::kIconSize);
}

} // namespace

CSysIcon& SysIcon()
{
    // Built on the first call, after the application exists; Init returns at once on later calls.
    static CSysIcon icons;
    icons.Init();
    return icons;
}

void CSysIcon::Init()
{
    if (m_ready)
        return;
    m_ready = true;
    ChooseThemeWhenNoneIsSet();
    QPixmap folder = ThemePixmap(QIcon::fromTheme(QStringLiteral("folder")));
    // On the first Init the list is empty, so the folder icon gets index 0 and the plain page
    // index 1.
    m_folderIndex = AddIcon(folder.isNull() ? DrawnFolderIcon() : folder);
    m_fileIndex = AddIcon(DrawnFileIcon(QString()));
}

int CSysIcon::AddIcon(const QPixmap& pixmap)
{
    m_icons.push_back(pixmap);
    return int(m_icons.size()) - 1;
}

QPixmap CSysIcon::IconForExtension(const QString& extension)
{
    ++m_lookups;
    static const QMimeDatabase db;
    // The made-up name is matched by extension only, so no file is read; the default type, given
    // for unknown extensions, falls through to the drawn page carrying the extension.
    const QMimeType type = db.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) {
        QPixmap pixmap = ThemePixmap(QIcon::fromTheme(type.iconName()));
        if (pixmap.isNull())
            pixmap = ThemePixmap(QIcon::fromTheme(type.genericIconName()));
        if (!pixmap.isNull())
            return pixmap;
    }
    return DrawnFileIcon(extension);
}

int CSysIcon::IconIndexOf(const QString& name)
{
    Init();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Examples: "a" and ".profile" (dot at 0) give the page, "notes." has an empty extension,
    // "a.tar.GZ" looks up "gz".
    if (name.size() < 2 || dot <= 0)
        return m_fileIndex;
    const QString extension = name.mid(dot + 1).toLower();
    if (extension.isEmpty() || extension == QLatin1String("lnk"))
        return m_fileIndex;
    auto it = m_byExtension.constFind(extension);
    if (it != m_byExtension.constEnd())
        return *it;
    // Only a cache miss reaches IconForExtension, so LookupCount grows once per new extension.
    const int index = AddIcon(IconForExtension(extension));
    m_byExtension.insert(extension, index);
    return index;
}

void CSysIcon::DrawFileIcon(QPainter& painter, const QRect& rect, const QString& fileName)
{
    DrawIconIndex(painter, rect, IconIndexOf(fileName));
}

void CSysIcon::DrawIconIndex(QPainter& painter, const QRect& rect, int index)
{
    if (index < 0 || index >= int(m_icons.size()))
        return;
    // A 64-pixel cell at x 0 puts the icon at x 8; a cell narrower than 48 gives a negative
    // offset, and the icon overhangs both sides.
    const int x = rect.left() + (rect.width() - kIconSize) / 2;
    const int y = rect.top() + (rect.height() - kIconSize) / 2;
    painter.drawPixmap(x, y, m_icons[size_t(index)]);
}
