/*
 * Skin-styled text input, group frame and transparent label. CSkinEdit lets QLineEdit paint, then
 * adds its own frame and can whiten a stretch of the top edge. CSxGroupBox draws a frame with cut
 * corners whose top edge leaves a gap for the caption, placed by ComputeGroupCaptionSpan. It sits
 * below its siblings, so controls inside the frame paint over it. CTransparentStatic wraps or
 * elides its text over the parent's background, and the first label made installs an accessibility
 * factory that exposes it to screen readers as static text.
 */
#include "CkCtrl/SkinControls.h"

#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

// ---- CSkinEdit ----

CSkinEdit::CSkinEdit(QWidget* parent) : QLineEdit(parent)
{
    setFrame(false);
    // The margins keep the text off the 1-pixel frame drawn after the base paint.
    setTextMargins(3, 1, 3, 1);
}

void CSkinEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter p(this);
    p.setPen(FromColorRef(0xCFCCCA)); // the same while hovered
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    // Gap mode 1 whitens the top line from x 16 to 113 and mode 2 from 121 to 218; any other value
    // leaves the line whole.
    if (m_gapMode == 1 || m_gapMode == 2) {
        p.setPen(Qt::white);
        const int from = m_gapMode == 1 ? 16 : 121;
        const int to = m_gapMode == 1 ? 114 : 219; // end excluded
        p.drawLine(from, 0, to - 1, 0);
    }
}

// ---- CSxGroupBox ----

GroupCaptionSpan ComputeGroupCaptionSpan(int left, int right, int w, Qt::Alignment alignment)
{
    // With left 0, right 200 and w 60: centred gives 70..130, right-aligned 132..192, and any
    // other alignment 8..68.
    if (alignment & Qt::AlignHCenter) {
        // Centred within the frame, also when the frame does not start at 0.
        const int x0 = left + (right - left - w) / 2;
        return {x0, x0 + w};
    }
    if (alignment & Qt::AlignRight)
        return {right - 8 - w, right - 8};
    return {left + 8, left + 8 + w};
}

CSxGroupBox::CSxGroupBox(const QString& caption, QWidget* parent) : QWidget(parent), m_caption(caption)
{
    m_font = kv::MakeFont(GetUiFontFace(), 13);
    // Lowering puts the frame under its siblings, so they stay visible where they overlap its
    // area.
    lower(); // controls inside the frame paint above it
}

QString CSxGroupBox::CaptionText() const
{
    // The padding spaces keep the frame line a space's width away from each end of the caption.
    return m_caption.isEmpty() ? QString() : QStringLiteral(" %1 ").arg(m_caption);
}

GroupCaptionSpan CSxGroupBox::CaptionSpan() const
{
    const QString t = CaptionText();
    // With no caption the gap has zero width at x 8, which leaves the top edge closed.
    if (t.isEmpty())
        return {8, 8};
    const int w = QFontMetrics(m_font).horizontalAdvance(t);
    return ComputeGroupCaptionSpan(0, width(), w, m_alignment);
}

void CSxGroupBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    CopyParentBackground(p, this);
    const QString t = CaptionText();
    const QFontMetrics fm(font());
    const QFontMetrics boxFm(m_font);
    const int h1 = fm.height();
    const int h2 = boxFm.height();
    const QRect frame = rect();
    // The top edge is drawn at half the widget font's height minus 1 below the top: a font height
    // of 16 gives y=7.
    const int y = t.isEmpty() ? frame.top() : frame.top() + h1 / 2 - 1;
    GroupCaptionSpan span = CaptionSpan();
    if (t.isEmpty() || m_captionHidden)
        span.x1 = span.x0; // closed frame
    const QColor line = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Dark);
    p.setPen(QPen(line, 1, Qt::SolidLine, Qt::SquareCap));
    const QRect r = frame.adjusted(1, 1, -2, -2);
    // The line runs from the caption's left end to the top-left corner, down, across the bottom
    // and up the right side, then back to the caption's right end. Each corner is cut diagonally
    // by 2 pixels.
    const QPoint pts[] = {{span.x0, y},          {r.left() + 2, y},       {r.left(), y + 2},
                          {r.left(), r.bottom() - 2}, {r.left() + 2, r.bottom()}, {r.right() - 2, r.bottom()},
                          {r.right(), r.bottom() - 2}, {r.right(), y + 2},   {r.right() - 2, y},
                          {span.x1, y}};
    p.drawPolyline(pts, int(std::size(pts)));
    if (!t.isEmpty() && !m_captionHidden) {
        p.setFont(m_font);
        if (isEnabled()) {
            p.setPen(FromColorRef(m_captionColor));
            // The caption box uses the caption font's height and is centred on the line.
            p.drawText(QRect(span.x0, y - h2 / 2, span.x1 - span.x0, h2), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, t);
        } else {
            style()->drawItemText(&p, QRect(span.x0, y - h2 / 2, span.x1 - span.x0, h2), Qt::AlignLeft | Qt::AlignVCenter,
                                  palette(), false, t, QPalette::WindowText);
        }
    }
}

// ---- CTransparentStatic ----

namespace {

// The label draws its text itself: screen readers get it as a static text
// named by what it shows (or by the name a dialog gave it).
class StaticTextAccessible : public QAccessibleWidget {
public:
    explicit StaticTextAccessible(CTransparentStatic* label) : QAccessibleWidget(label, QAccessible::StaticText) {}
    // Only the name is changed: a name the dialog set wins, and otherwise the label's current text
    // is used.
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        const QString name = widget()->accessibleName();
        return name.isEmpty() ? static_cast<const CTransparentStatic*>(widget())->Text() : name;
    }
};

QAccessibleInterface* StaticTextFactory(const QString& key, QObject* object)
{
    if (key == QLatin1String("CTransparentStatic") && object && object->isWidgetType())
        return new StaticTextAccessible(static_cast<CTransparentStatic*>(object));
    return nullptr;
}

} // namespace

CTransparentStatic::CTransparentStatic(const QString& text, QWidget* parent) : QWidget(parent), m_text(text)
{
    // The static's initialiser runs once per process, so the factory is installed by the first
    // label constructed and never again.
    static const bool installed = [] {
        QAccessible::installFactory(&StaticTextFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void CTransparentStatic::SetText(const QString& text)
{
    // NameChanged is sent only for a real change, and only when the text is the name screen
    // readers hear, with no fixed accessible name.
    const bool changed = text != m_text;
    m_text = text;
    update();
    // Status lines change while a screen reader listens.
    if (changed && accessibleName().isEmpty()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

QStringList CTransparentStatic::VisibleLines() const
{
    const QFont f = EffectiveFont();
    const QFontMetrics fm(f);
    QStringList lines;
    // Single-line and kCenterImage labels turn line breaks into spaces and show one line, elided
    // to the width only when end ellipsis is set.
    if (m_singleLine || m_align == kCenterImage) {
        QString line = m_text;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        lines << (m_endEllipsis ? fm.elidedText(line, Qt::ElideRight, width()) : line);
        return lines;
    }
    // As many lines as fit the height, at least one: a height of 40 with a line spacing of 15
    // gives 2.
    const int maxLines = std::max(1, height() / std::max(1, fm.lineSpacing()));
    const QStringList paragraphs = m_text.split(QLatin1Char('\n'));
    for (int pi = 0; pi < paragraphs.size() && lines.size() < maxLines; ++pi) {
        QTextLayout layout(paragraphs[pi], f);
        QTextOption opt;
        opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(opt);
        layout.beginLayout();
        while (true) {
            QTextLine tl = layout.createLine();
            if (!tl.isValid())
                break;
            tl.setLineWidth(width());
            QString text = paragraphs[pi].mid(tl.textStart(), tl.textLength());
            // On the last allowed line, if text remains in this or a later paragraph, two ellipsis
            // characters are appended to the rest of the paragraph before eliding. The line
            // therefore shows that text was cut even when the rest would fit. After this line the
            // paragraph loop ends as well.
            if (lines.size() + 1 == maxLines) {
                const bool more = tl.textStart() + tl.textLength() < paragraphs[pi].size() || pi + 1 < paragraphs.size();
                if (more && m_endEllipsis)
                    text = fm.elidedText(paragraphs[pi].mid(tl.textStart()) + QStringLiteral("\u2026\u2026"),
                                         Qt::ElideRight, width());
                lines << text.trimmed();
                break;
            }
            lines << text.trimmed();
        }
        layout.endLayout();
    }
    return lines;
}

void CTransparentStatic::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    CopyParentBackground(p, this);
    const QFont f = EffectiveFont();
    p.setFont(f);
    p.setPen(FromColorRef(m_textColor));
    const QFontMetrics fm(f);
    const QStringList lines = VisibleLines();
    // kCenterImage falls to left alignment horizontally, but it is centred vertically as one line
    // below.
    Qt::Alignment h = m_align == kCenter ? Qt::AlignHCenter : m_align == kRight ? Qt::AlignRight : Qt::AlignLeft;
    if (m_singleLine || m_align == kCenterImage) {
        p.drawText(rect(), h | Qt::AlignVCenter | Qt::TextSingleLine, lines.value(0));
        return;
    }
    // Wrapped lines are stacked from the top, one line spacing apart; lines past the height were
    // already dropped.
    int y = 0;
    for (const QString& line : lines) {
        p.drawText(QRect(0, y, width(), fm.lineSpacing()), h | Qt::AlignTop | Qt::TextSingleLine, line);
        y += fm.lineSpacing();
    }
}
