// The picture window of the preview pane: one picture, shrunk to fit and
// centred (never enlarged), with a text at its top-left. The picture arrives
// decoded (the preview worker decodes; this window only draws).
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <span>

namespace kv {
struct Picture;
}

// Where a W x H picture is drawn in a cw x ch window.
QRect FitPictureRect(int W, int H, int cw, int ch);

class CPicWnd : public QWidget {
    Q_OBJECT
public:
    explicit CPicWnd(QWidget* parent = nullptr);

    // The previewed file's bytes and their decoded picture: nothing happens
    // for no bytes; a picture that did not decode leaves the window empty.
    void LoadPicture(std::span<const uint8_t> bytes, const kv::Picture& decoded);
    void SetText(const QString& text);
    QString Text() const { return m_text; }
    const QImage& Picture() const { return m_picture; }
    QRect PictureRect() const { return m_pictureRect; }
    // The play hot spot: while armed, a release over the picture asks the
    // owner to play. Nothing arms it yet.
    void SetHotSpotArmed(bool armed);

signals:
    void PlayRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_text;
    QImage m_picture;
    QRect m_pictureRect;
    bool m_hotSpotArmed = false;
    bool m_hovering = false;
};
