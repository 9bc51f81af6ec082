/*
 * Builds the About dialog and the support dialog from language strings and brand settings. The
 * About constructor adds every line as a label, shown or hidden by brand flags, and only then
 * fixes the size and lays out the shown labels one under the other. The support dialog keeps its
 * text as lines in m_lines and paints them in DrawExtraBackground instead of using controls. Its
 * consult button opens the brand's chat link through OpenSupportChat.
 */
#include "dialogs/AboutDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "config/ProgramVersion.h"
#include "config/SysIdentity.h"
#include "dialogs/DlgText.h"

#include <QPainter>
#include <QSysInfo>

QString FormatBuildDate(const QString& buildDate, bool english)
{
    if (!english)
        return buildDate;
    // Anything but three dot-separated parts comes back unchanged.
    const QStringList parts = buildDate.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return buildDate;
    // The parts are reversed, with day and month padded to two digits and the year to four. A part
    // that is not a number reads as 0 and shows as "00".
    return QStringLiteral("%1/%2/%3")
        .arg(parts[2].toUInt(), 2, 10, QLatin1Char('0'))
        .arg(parts[1].toUInt(), 2, 10, QLatin1Char('0'))
        .arg(parts[0].toUInt(), 4, 10, QLatin1Char('0'));
}

int OpenSupportChat()
{
    return OpenUrl(kv::SoftCfg(u"QQ"));
}

// ---------------------------------------------------------------- About

CAboutDlg::CAboutDlg(QWidget* parent) : CSkinDialogEx(parent)
{
    setModal(true);
    LoadCaptionIcon();
    SetCaption(kv::Lang("About"));
    // Each line is the translated label, a colon, and then the value.
    const auto line = [](const char* key, const QString& value) {
        return QStringLiteral("%1: %2").arg(kv::Lang(key), value);
    };
    AddLabel(IDC_NAME, line("SoftName", kv::SoftCfg(u"LocalName")), true);
    AddLabel(IDC_VERSION,
             line("SoftVer", QLatin1String(kProgramVersion)) + QStringLiteral("  Linux ") +
                 QSysInfo::buildCpuArchitecture(),
             true);
    // Only a base language of exactly "EN" gets the English order.
    AddLabel(IDC_BUILD_DATE,
             line("CreateBigTime", FormatBuildDate(QLatin1String(kProgramBuildDate), kv::BaseCfg(u"language") == u"EN")),
             true);
    AddLabel(IDC_WEBSITE, line("Website", kv::SoftCfg(u"Web")), true);
    // The maker and the service number belong to the brands that show them.
    const bool maker = kv::SoftFlag(u"AboutMaker");
    AddLabel(IDC_MAKER, line("SoftCreater", kv::SoftCfg(u"SoftCreater")), maker);
    const QString mail = kv::SoftCfg(u"ServerMail");
    // A mail setting of "-" hides its line.
    AddLabel(IDC_MAIL, line("ServerMail", mail), mail != u"-");
    AddLabel(IDC_COPYRIGHT, line("Copyright", kv::SoftCfg(u"Company")), !kv::SoftFlag(u"HideCopyright"));
    // The service code is fetched only for brands that show it. The label is still added with an
    // empty value, so Label(IDC_SERVICE_NO) always finds it.
    WString serveCode;
    if (maker)
        GetServeCode(serveCode);
    AddLabel(IDC_SERVICE_NO, line("ServiceNo", kv::Q(serveCode)), maker);

    m_ok = new CSkinButton(this, 1);
    m_ok->setText(kv::Lang("OK"));
    m_ok->setFont(CreateNamedFont(QStringLiteral("MinBtn")));
    connect(m_ok, &QAbstractButton::clicked, this, &QDialog::accept);
    // Brands without the maker lines get the compact dialog.
    setFixedSize(420, maker ? 290 : 240);
    LayoutLabels();
    m_ok->setFocus();
}

void CAboutDlg::AddLabel(int id, const QString& text, bool visible)
{
    auto* label = new CTransparentStatic(text, this);
    label->SetTextFont(CreateNamedFont(QStringLiteral("Desc")));
    label->SetTextColor(0x303030);
    label->SetSingleLine(true);
    label->SetEndEllipsis(true);
    // The accessible name keeps the whole text, since the shown line may end in an ellipsis.
    label->setAccessibleName(text);
    label->setVisible(visible);
    m_labels.emplace_back(id, label);
}

CTransparentStatic* CAboutDlg::Label(int id) const
{
    // Returns the first label added with that id, and null for an id never added.
    for (const auto& [labelId, label] : m_labels)
        if (labelId == id)
            return label;
    return nullptr;
}

void CAboutDlg::LayoutLabels()
{
    // Shown lines one under the other, so a hidden line leaves no gap.
    int y = 48;
    for (const auto& [id, label] : m_labels) {
        // isHidden follows the setVisible(false) from AddLabel even before the dialog is shown,
        // when isVisible would be false for every label.
        if (label->isHidden())
            continue;
        label->setGeometry(28, y, width() - 56, 22);
        // Lines are 22 pixels apart from y 48, so six shown lines end at 48 + 6 x 22 = 180.
        y += 22;
    }
    // The button keeps a 28-pixel right margin and sits 42 pixels above the bottom. In the
    // 420-wide dialog it starts at 302.
    m_ok->setGeometry(width() - 28 - 90, height() - 42, 90, 28);
}

// ---------------------------------------------------------------- support

CSupporterDlg::CSupporterDlg(QWidget* parent, bool expert) : CSkinDialogEx(parent), m_expert(expert)
{
    setModal(true);
    LoadCaptionIcon();
    if (!m_expert) {
        m_lines = {kv::Lang("SupportLine1"), kv::Lang("SupportLine2"),
                   kv::LabelValue("SupportPhone", kv::SoftCfg(u"SupporterTelePhone")),
                   kv::LabelValue("SupportMobile", kv::SoftCfg(u"SupporterMobilePhone")),
                   kv::LabelValue("SupportChat", kv::SoftCfg(u"SupporterQQ"))};
    } else {
        m_lines = {kv::Lang("ExpertTitle"),
                   kv::Lang("ExpertLine1"),
                   kv::Lang("ExpertLine2"),
                   kv::Lang("ExpertLine3"),
                   kv::LabelValue("ExpertPhoneLine", kv::SoftCfg(u"ExpertPhone")),
                   kv::LabelValue("ExpertChatLine", kv::SoftCfg(u"ExpertQQ")),
                   kv::Lang("ExpertCallHint")};
    }
    // The lines are painted, not controls, so they reach assistive tools only through this
    // description.
    setAccessibleDescription(m_lines.join(QLatin1Char('\n')));

    const QFont buttonFont = CreateNamedFont(QStringLiteral("MinBtn"));
    m_consult = new CSkinButton(this, IDC_CONSULT);
    m_consult->setFont(buttonFont);
    m_consult->SetTextColor(0xFFFFFF);
    m_consult->SetDisabledTextColor(0x99A8AC);
    m_consult->SetBitmaps(374, 373, 373, 374, 374);
    m_close = new CSkinButton(this, IDC_CLOSE);
    m_close->setFont(buttonFont);
    m_close->setText(kv::Lang("Close"));
    connect(m_consult, &QAbstractButton::clicked, this, [] { OpenSupportChat(); });
    // The button stays off unless kv::WebUrl makes a valid link of the chat setting.
    m_consult->setEnabled(kv::WebUrl(kv::SoftCfg(u"QQ")).isValid()); // no chat link: nothing to open
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);

    if (!m_expert) {
        SetCaption(kv::Lang("FreeConsult"));
        m_consult->setText(kv::Lang("FreeConsult"));
        // The two buttons leave 65 pixels on each side of the 340-wide dialog, with 30 pixels
        // between them.
        m_consult->setGeometry(65, 209, 90, 28);
        m_close->setGeometry(185, 209, 90, 28);
        setFixedSize(340, 255);
    } else {
        SetCaption(kv::Lang("ExpertService"));
        m_consult->setText(kv::Lang("ContactExpert"));
        // The expert form has no consult button. Close is centred: (300 - 90) / 2 = 105.
        m_consult->hide();
        m_close->setGeometry(105, 269, 90, 28);
        setFixedSize(300, 315);
    }
    CenterWindowInMain(this, width(), height());
    m_close->setFocus();
}

void CSupporterDlg::DrawExtraBackground(QPainter& p)
{
    // The dialog's size is fixed: the lines use the description font, which
    // fits them where the larger menu font would cut them.
    p.setFont(CreateNamedFont(QStringLiteral("Desc")));
    p.setPen(FromColorRef(m_textColor));
    // Lines end 12 pixels from the right edge, and never past x 500.
    const int right = std::min(500, width() - 12);
    for (int i = 0; i < m_lines.size(); ++i) {
        // Line i fills a 28-pixel band from y 50 + 28i. The seventh expert line (i = 6) ends at
        // 245, above the close button at 269.
        const QRect band(QPoint(20, 50 + 28 * i), QPoint(right - 1, 77 + 28 * i));
        p.drawText(band, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   p.fontMetrics().elidedText(m_lines[i], Qt::ElideRight, band.width()));
    }
}
