/*
 * Draws one decoded picture, scaled down to fit and centred on white, with lines of text over its
 * top-left and a light frame around it. Each paint computes the picture's placement with
 * FitPictureRect and stores it in m_pictureRect. The mouse handlers test that rect to show a hand
 * cursor and emit PlayRequested while the hot spot is armed.
 */
#include "CkCtrl/PicWnd.h"

#include "CkCtrl/PictureLoad.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "content/Picture.h"

#include <QMouseEvent>
#include <QPainter>

// A picture that fits is centred at its own size. A larger one is scaled by the larger of the two
// ratios so both sides fit, then centred on the other axis: 400 x 200 in a 200 x 200 window gives
// rw = 2, rh = 1 and the rect (0, 50, 200, 100), while 100 x 50 there gives (50, 75, 100, 50).
QRect FitPictureRect(int W, int H, int cw, int ch)
{
    if (W <= 0 || H <= 0)
        return {};
    if (W <= cw && H <= ch)
        return QRect((cw - W) / 2, (ch - H) / 2, W, H);
    const float rw = float(W) / float(cw);
    const float rh = float(H) / float(ch);
    if (rw >= rh)
        return QRect(0, int(float(ch) - float(H) / rw) / 2, cw, int(float(H) / rw));
    return QRect(int(float(cw) - float(W) / rh) / 2, 0, int(float(W) / rh), ch);
}

CPicWnd::CPicWnd(QWidget* parent) : QWidget(parent)
{
    // paintEvent fills the whole rect with white, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::ClickFocus);
    // Moves must arrive with no button held, so the hover cursor can follow the pointer over the
    // picture.
    setMouseTracking(true);
}

void CPicWnd::LoadPicture(std::span<const uint8_t> bytes, const kv::Picture& decoded)
{
    if (bytes.empty())
        return;
    m_picture = PictureToImage(decoded);
    update();
}

void CPicWnd::SetText(const QString& text)
{
    m_text = text;
    // The text is drawn over the picture: screen readers read it as the
    // window's description.
    setAccessibleDescription(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    update();
}

void CPicWnd::SetHotSpotArmed(bool armed)
{
    m_hotSpotArmed = armed;
    // Without this the hand cursor would stay, because mouseMoveEvent returns early once the hot
    // spot is disarmed.
    if (!armed && m_hovering) {
        m_hovering = false;
        unsetCursor();
    }
}

void CPicWnd::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int cw = width(), ch = height();
    p.fillRect(rect(), Qt::white);
    if (!m_picture.isNull()) {
        // Recomputed on every paint so the hit zone follows resizes; the rect keeps its last value
        // while no picture is held.
        m_pictureRect = FitPictureRect(m_picture.width(), m_picture.height(), cw, ch);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(m_pictureRect, m_picture);
    }
    if (!m_text.isEmpty()) {
        QFont font = kv::MakeFont(GetUiFontFace(), 18);
        p.setFont(font);
        const QFontMetrics fm(font);
        const QRect box(10, 10, cw - 20, 90);
        int y = box.top();
        // Each line of the text on its own row, cut with an ellipsis; rows
        // that would pass y = 100 are left out.
        for (const QString& line : m_text.split(QStringLiteral("\r\n"))) {
            if (y + fm.height() > box.bottom() + 1)
                break;
            const QString shown = fm.elidedText(line, Qt::ElideRight, box.width());
            const QRect row(box.left(), y, fm.horizontalAdvance(shown), fm.height());
            // The white backing keeps each text row readable where it overlaps the picture.
            p.fillRect(row, Qt::white);
            p.setPen(Qt::black);
            p.drawText(row, Qt::AlignLeft | Qt::AlignVCenter, shown);
            y += fm.height();
        }
    }
    p.setPen(FromColorRef(0xCFCCCA));
    p.drawRect(0, 0, cw - 1, ch - 1);
    // The frame opens under the tab button above it.
    p.setPen(Qt::white);
    p.drawLine(121, 0, 219, 0);
}

void CPicWnd::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void CPicWnd::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_hotSpotArmed)
        return;
    const bool inside = m_pictureRect.contains(event->position().toPoint());
    if (inside != m_hovering) {
        m_hovering = inside;
        if (inside)
            setCursor(Qt::PointingHandCursor);
        else
            unsetCursor();
    }
}

void CPicWnd::mouseReleaseEvent(QMouseEvent* event)
{
    // m_hovering reflects the last move, so a left release emits only when the pointer was over
    // the picture as it was last painted.
    if (m_hotSpotArmed && m_hovering && event->button() == Qt::LeftButton)
        emit PlayRequested();
}
