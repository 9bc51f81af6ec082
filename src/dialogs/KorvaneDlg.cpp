#include "dialogs/KorvaneDlg.h"

#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/MessageDlg.h"

#include <QCloseEvent>
#include <QPainter>

CKorvaneDlg::CKorvaneDlg(QWidget* parent)
    : CSkinDialogEx(parent, SkinDialogStyle{true, true, true})
{
    setMinimumSize(800, 600);
    resize(900, 640);
    LoadBackground(QStringLiteral("Dlg/MainDlg.bmp"));
    LoadCaptionIcon();

    m_title = new CTransparentStatic(QString(), this);
    m_title->SetTextFont(CreateNamedFont(QStringLiteral("Banner")));
    m_title->SetTextColor(0x5A3C1E);
    m_title->SetAlign(CTransparentStatic::kCenter);
    m_title->SetSingleLine(true);
    m_subtitle = new CTransparentStatic(QString(), this);
    m_subtitle->SetTextFont(CreateNamedFont(QStringLiteral("Desc")));
    m_subtitle->SetTextColor(0x605850);
    m_subtitle->SetAlign(CTransparentStatic::kCenter);
    m_subtitle->SetSingleLine(true);
    m_exit = new CSkinButton(this, 1);
    m_exit->setText(kv::LangText(QStringLiteral("Exit")));
    m_exit->setFont(CreateNamedFont(QStringLiteral("MinBtn")));
    connect(m_exit, &QAbstractButton::clicked, this, [this] { close(); });

    m_timer.setInterval(500);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        ++m_tick;
        if (m_tickHandler)
            m_tickHandler(m_tick);
    });
    m_timer.start();
    LayoutControls(width(), height());
}

void CKorvaneDlg::LayoutControls(int cx, int cy)
{
    if (!m_title)
        return; // a resize before the controls exist
    m_title->setGeometry(0, cy / 2 - 70, cx, 50);
    m_subtitle->setGeometry(0, cy / 2 - 10, cx, 24);
    m_exit->setGeometry(cx / 2 - 50, cy / 2 + 50, 100, 32);
}

void CKorvaneDlg::DrawExtraBackground(QPainter&) {}

void CKorvaneDlg::OnClose()
{
    if (m_closing)
        return;
    m_closing = true;
    const int exit = CMessageDlg::Show(kv::LangText(QStringLiteral("SureQuit")), kv::LangText(QStringLiteral("Exit")),
                                       kv::LangText(QStringLiteral("Cancel")), this);
    m_closing = false;
    if (exit != 1)
        return;
    if (m_runEndHandler)
        m_runEndHandler();
    QDialog::done(QDialog::Accepted);
}

void CKorvaneDlg::closeEvent(QCloseEvent* event)
{
    event->ignore();
    OnClose();
}

void CKorvaneDlg::reject()
{
    OnClose();
}

CPreviewDlg::CPreviewDlg(QWidget* parent) : CSkinDialogEx(parent, SkinDialogStyle{true, true, true})
{
    setModal(false);
    resize(640, 480);
    LoadCaptionIcon();
    SetCaption(kv::LangText(QStringLiteral("Preview")));
}
