/*
 * Builds and shows the skinned modal message box with one button (a notice) or two (a question).
 * Show turns "\n" escapes into line breaks, picks a parent and runs the box with exec(). The
 * constructor measures the text with the font that paints it, gets the box and button geometry
 * from ComputeMessageLayout, and wires the first button to accept and the second to reject.
 * DrawExtraBackground paints the text, because the box has no label widget for it; a one-time
 * accessibility factory therefore hands the text to screen readers. CLinkNoticeDlg reserves a
 * spare text line and puts a hyperlink button in it.
 */
#include "dialogs/MessageDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

namespace {

// The box draws its text itself: screen readers get an alert named by its
// caption whose description is the text.
class MessageAccessible : public QAccessibleWidget {
public:
    explicit MessageAccessible(CMessageDlg* box) : QAccessibleWidget(box, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override
    {
        // Description and Value both give the full text; every other role, such as the name, comes
        // from the base widget interface.
        if (t == QAccessible::Description || t == QAccessible::Value)
            return static_cast<const CMessageDlg*>(widget())->Text();
        return QAccessibleWidget::text(t);
    }
};

// Qt asks each installed factory by class name; returning null for anything else leaves those
// objects to the other factories and the default interfaces.
QAccessibleInterface* MessageFactory(const QString& key, QObject* object)
{
    if (key == QLatin1String("CMessageDlg") && object && object->isWidgetType())
        return new MessageAccessible(static_cast<CMessageDlg*>(object));
    return nullptr;
}

} // namespace

void ConvertLineBreakEscapes(QString& text)
{
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
}

MessageLayout ComputeMessageLayout(int tw, int th, int lineBreaks, bool notice)
{
    MessageLayout l;
    // The width grows with the text between a minimum and a maximum, for example tw 200 gives 300,
    // tw 400 gives 430 and tw 800 gives 600, so the text column is at most 570 wide.
    l.width = tw <= 270 ? 300 : tw <= 570 ? tw + 30 : 600;
    // tw / 570 estimates how many lines the wrapped text adds, and 2 keeps spare room. For
    // example, tw 800 with one line break gives 1 + 2 + 1 = 4 lines; with th 16 the text spans y
    // 50 to 113 and the box is 172 high.
    l.lines = tw / 570 + 2 + lineBreaks;
    l.text = QRect(QPoint(15, 50), QPoint(l.width - 15 - 1, 50 + l.lines * th - 1));
    l.height = l.lines * th + 108;
    const int b = 50 + l.lines * th; // the text rectangle's bottom
    const int W = l.width;
    if (notice) {
        // A lone button is centred: 41 is half of its 82-pixel width.
        l.second = QRect(W / 2 - 41, b + 15, 82, 28);
    } else {
        // The two buttons sit symmetrically around the centre with a 30-pixel gap, from W/2 - 15
        // to W/2 + 15.
        l.first = QRect(W / 2 - 97, b + 15, 82, 28);
        l.second = QRect(W / 2 + 15, b + 15, 82, 28);
    }
    return l;
}

CMessageDlg::CMessageDlg(const QString& text, const QString& firstCaption, const QString& secondCaption,
                         QWidget* parent)
    : CSkinDialogEx(parent), m_text(text)
{
    // A function-local static runs its initializer once, so the factory is installed once however
    // many boxes are made.
    static const bool installed = [] {
        QAccessible::installFactory(&MessageFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setModal(true);
    LoadCaptionIcon();
    SetCaption(kv::LangText(QStringLiteral("Message")));

    m_first = new CSkinButton(this, 1);
    m_second = new CSkinButton(this, 2);
    // An empty first caption makes a notice: only the second button shows, captioned OK.
    const bool notice = firstCaption.isEmpty();

    // Measured with the font that draws the text, so the box fits it.
    const QFontMetrics fm(CreateNamedFont(QStringLiteral("Desc")));
    QString oneLine = m_text;
    // Line breaks are counted separately and removed before measuring, so the width is that of the
    // text laid out as one line.
    const int lineBreaks = int(oneLine.count(QLatin1Char('\n')));
    oneLine.remove(QLatin1Char('\n'));
    m_layout = ComputeMessageLayout(fm.horizontalAdvance(oneLine), fm.height(), lineBreaks, notice);

    if (notice) {
        m_first->hide();
        m_second->setText(kv::LangText(QStringLiteral("OK")));
    } else {
        m_first->setText(firstCaption);
        m_second->setText(secondCaption);
    }
    const QFont buttonFont = CreateNamedFont(QStringLiteral("MinBtn"));
    for (CSkinButton* b : {m_first, m_second})
        b->setFont(buttonFont);
    if (!notice)
        m_first->setGeometry(m_layout.first);
    m_second->setGeometry(m_layout.second);
    setFixedSize(m_layout.width, m_layout.height);
    connect(m_first, &QAbstractButton::clicked, this, &QDialog::accept);
    connect(m_second, &QAbstractButton::clicked, this, &QDialog::reject);
    (notice ? m_second : m_first)->setFocus();
}

void CMessageDlg::DrawExtraBackground(QPainter& p)
{
    p.setFont(CreateNamedFont(QStringLiteral("Desc")));
    p.setPen(FromColorRef(0x303030));
    QRect r = m_layout.text;
    // The text is laid out from the rectangle's top, and its bottom is stretched to just above the
    // box's lower edge, so text that wraps into more lines than the layout estimated still has
    // room.
    r.setBottom(height() - 2 - 1);
    // QPainter draws plain text: a language text with "<" stays as it is.
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_text);
}

void CMessageDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter behaves like the default button: in a question it accepts and Show returns 1, in a
    // notice (first button hidden) it rejects and Show returns 0.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter ends the box like its default button.
        if (m_first->isVisible())
            accept();
        else
            reject();
        return;
    }
    // Every other key, Escape included, goes to the base dialog.
    CSkinDialogEx::keyPressEvent(event);
}

int CMessageDlg::Show(QString text, const QString& firstCaption, const QString& secondCaption, QWidget* parent)
{
    // The text is taken by value so the escapes are converted on the caller's copy.
    ConvertLineBreakEscapes(text);
    // A box over an open modal dialog must be parented to that dialog to stay above it; the parent
    // can still end up null when no window is active.
    if (!parent)
        parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow();
    CMessageDlg box(text, firstCaption, secondCaption, parent);
    return box.exec() == QDialog::Accepted ? 1 : 0;
}

CLinkNoticeDlg::CLinkNoticeDlg(const QString& text, const QString& link, QWidget* parent)
    // A line break at the end keeps a free line under the text for the link.
    : CMessageDlg(kv::WebUrl(link).isValid() ? text + QLatin1Char('\n') : text, QString(), QString(), parent)
{
    // The same validity test as in the initializer list, so the added line and the link button
    // always come together; with no web link this is a plain notice and m_link stays null.
    if (!kv::WebUrl(link).isValid())
        return;
    const QFontMetrics fm(CreateNamedFont(QStringLiteral("Desc")));
    const QRect textRect = Layout().text;
    m_link = new CHyperlinkButton(this, 1034);
    m_link->setFont(CreateNamedFont(QStringLiteral("Desc")));
    m_link->setText(fm.elidedText(link, Qt::ElideMiddle, textRect.width()));
    m_link->setAccessibleName(link);
    m_link->setToolTip(link);
    m_link->setGeometry(textRect.left(), textRect.bottom() - 2 * fm.height() + 1, textRect.width(), fm.height());
    // The lambda captures the full link by value, so the click opens the whole address and not the
    // elided text on the button.
    connect(m_link, &QAbstractButton::clicked, this, [link] { OpenUrl(link); });
}

