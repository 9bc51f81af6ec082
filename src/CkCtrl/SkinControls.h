// The small skin controls of the dialogs: a flat-bordered edit, a group frame
// with cut corners, and the transparent label every dialog uses for texts.
#pragma once

#include <QFont>
#include <QLineEdit>
#include <QWidget>

#include <cstdint>

class CSkinEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CSkinEdit(QWidget* parent = nullptr);
    // 0 none, 1 gap under the first tab (x 16-113), 2 under the second (121-218).
    void SetTopGapMode(int mode) { m_gapMode = mode; update(); }
    int TopGapMode() const { return m_gapMode; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_gapMode = 0;
};

// The gap a caption of width w leaves in a group frame's top line.
struct GroupCaptionSpan {
    int x0, x1;
};
GroupCaptionSpan ComputeGroupCaptionSpan(int frameLeft, int frameRight, int w, Qt::Alignment alignment);

class CSxGroupBox : public QWidget {
    Q_OBJECT
public:
    explicit CSxGroupBox(const QString& caption = {}, QWidget* parent = nullptr);
    void SetCaption(const QString& caption) { m_caption = caption; update(); }
    QString Caption() const { return m_caption; }
    void SetAlignment(Qt::Alignment alignment) { m_alignment = alignment; update(); }
    void SetCaptionHidden(bool hidden) { m_captionHidden = hidden; update(); }
    void SetCaptionColor(uint32_t colorRef) { m_captionColor = colorRef; update(); }
    // The caption as drawn (" %s "), and its span in the top line.
    QString CaptionText() const;
    GroupCaptionSpan CaptionSpan() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_caption;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    bool m_captionHidden = false;
    uint32_t m_captionColor = 0x000000;
    QFont m_font;
};

class CTransparentStatic : public QWidget {
    Q_OBJECT
public:
    explicit CTransparentStatic(const QString& text = {}, QWidget* parent = nullptr);
    void SetText(const QString& text);
    QString Text() const { return m_text; }
    void SetTextColor(uint32_t colorRef) { m_textColor = colorRef; }
    void SetTextFont(const QFont& font) { m_font = font; m_hasFont = true; }
    // SS_CENTER / SS_RIGHT / SS_CENTERIMAGE (one vertically centred line).
    enum Align { kLeft, kCenter, kRight, kCenterImage };
    void SetAlign(Align align) { m_align = align; }
    void SetEndEllipsis(bool on) { m_endEllipsis = on; }
    void SetSingleLine(bool on) { m_singleLine = on; }
    // The lines the label shows in its rectangle (the last one elided when
    // the text goes on and the ellipsis flag is set).
    QStringList VisibleLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont EffectiveFont() const { return m_hasFont ? m_font : font(); }
    QString m_text;
    QFont m_font;
    bool m_hasFont = false;
    uint32_t m_textColor = 0x000000;
    Align m_align = kLeft;
    bool m_endEllipsis = false;
    bool m_singleLine = false;
};
