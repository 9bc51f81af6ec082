// The main window. For now a small skinned window with the product's name
// and an Exit button; the menu pages, device page and found-file page come
// later. It already owns the scan run state and the close question.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "scan/ScanTypes.h"

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>

class CKorvaneDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    explicit CKorvaneDlg(QWidget* parent = nullptr);

    // The scan progress panel's run state (the scan threads poll it).
    ::ScanRunState& ScanRunState() { return m_scanRunState; }
    // Called on every 500 ms tick with its number (1 = first tick).
    void SetTickHandler(std::function<void(int tick)> handler) { m_tickHandler = std::move(handler); }
    // Called when the user confirmed the close question, before the window ends.
    void SetRunEndHandler(std::function<void()> handler) { m_runEndHandler = std::move(handler); }
    // Ends the modal loop without asking (planned ends of the program).
    void EndWithoutAsking() { QDialog::done(QDialog::Accepted); }

    CTransparentStatic* TitleLabel() const { return m_title; }
    void SetProductText(const QString& title, const QString& subtitle)
    {
        m_title->SetText(title);
        m_subtitle->SetText(subtitle);
    }

protected:
    void OnClose();
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;

private:
    ::ScanRunState m_scanRunState{SCAN_STATE_FINISHED};
    std::function<void(int)> m_tickHandler;
    std::function<void()> m_runEndHandler;
    int m_tick = 0;
    QTimer m_timer;
    CTransparentStatic* m_title = nullptr;
    CTransparentStatic* m_subtitle = nullptr;
    CSkinButton* m_exit = nullptr;
    bool m_closing = false;
};

// The preview window: created hidden at start-up, shown with a preview.
class CPreviewDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    explicit CPreviewDlg(QWidget* parent = nullptr);
};
