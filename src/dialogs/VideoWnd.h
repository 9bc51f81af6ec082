// The video window of the preview pane: the display the player plug-in
// draws into and sends its messages to. It owns the player and the open
// record of the media opened last, starts playing when the player reports
// the media open, and tells the pane about clicks and format errors.
#pragma once

#include "player/PlayerHost.h"

#include <QImage>
#include <QWidget>

#include <atomic>
#include <memory>

class CVideoWndUI : public QWidget, private PlayerDisplay {
    Q_OBJECT
public:
    // factory null: the process's factory.
    explicit CVideoWndUI(QWidget* parent, PlayerFactory* factory = nullptr);
    ~CVideoWndUI() override;

    void Show(bool show) { setVisible(show); }
    void ShowDisplay(bool show) { setVisible(show); }
    void MoveDisplay(const QRect& rect) { setGeometry(rect); }

    // 1 with a player set up, 0 without the plug-in.
    int CreatePlayer();
    // Closes the player, makes a new one and opens the media on it: the name,
    // the extents (start sector, count) on the device, the file's exact
    // length (0: the extents whole). false when no player could be made or
    // the record could not hold the name or path.
    bool OpenMedia(const QString& name, int extentCount, const MediaExtent* extents, const std::string& devicePath,
                   uint64_t dataSize = 0);
    void ClosePlayer();

    MediaPlayer* Player() const { return m_player; }
    PlayerFactory& Factory() const { return *m_factory; }
    // Whole seconds; -1 until the player reports it.
    int Duration() const { return m_duration; }
    const QImage& Frame() const { return m_frame; }
    const QString& ErrorText() const { return m_errorText; }
    // A line said at the foot of the picture (empty: none).
    void SetCaption(const QString& text)
    {
        m_caption = text;
        update();
    }
    const QString& Caption() const { return m_caption; }

    // A player message, on the interface thread.
    void OnPlayerMessage(uint32_t message, uint64_t wParam, int64_t lParam);
    // The format-error text: the lead sentence (another when a scan runs),
    // then with withType the type's text.
    static QString FormatErrorText(int64_t type, bool withType, bool scanning);

signals:
    // WM_VIDEOWND_NOTIFY: code is WM_LBUTTONUP or WM_RBUTTONUP after a click
    // on the video (text empty), or VIDEOWND_FORMAT_ERROR with the text.
    void Notify(uint32_t code, const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // From the player's threads: handed to the interface thread, and dropped
    // there when the player that sent them is gone.
    void PostPlayerMessage(uint32_t message, uint64_t wParam, int64_t lParam) override;
    void PresentFrame(const uint8_t* pixels, int width, int height, size_t stride) override;

    PlayerFactory* m_factory;
    MediaPlayer* m_player = nullptr;
    std::unique_ptr<MediaOpenParams> m_record;
    std::atomic<uint64_t> m_generation{0}; // counts players made
    QString m_errorText;
    QString m_caption;
    QImage m_frame;
    bool m_buttonDown = false;
    int m_duration = -1;
};
