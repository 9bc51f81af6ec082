/*
 * Builds the two menu pages the main window can show in place of the device page. The classic page
 * has a row of four picture buttons and five help lines below them. Three buttons ask the main
 * window to start a recovery mode, the fourth opens the help link, and the help lines change as
 * the pointer enters or leaves a button. The big-button page shows the entries of kModes as tabs
 * down its left side. Selecting a tab repaints that entry's title, subtitle and feature lines on
 * the right and shows or hides Start and Tutorial. Start either passes the entry's mode to the
 * main window or, when the mode is 0, opens the entry's brand link.
 */
#include "dialogs/MenuPages.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "config/ReportChannel.h"
#include "dialogs/AboutDlg.h"
#include "dialogs/DlgText.h"
#include "dialogs/KorvaneDlg.h"

#include <QPainter>

namespace {

// ---- classic page ----

struct ClassicButton {
    int id;
    // The two pictures handed to SetImages, the resting one first.
    const char* normal;
    const char* active;
};
// The constructor indexes this table alongside its captions, so the order decides each button's
// click handler: index 0 deleted files, 1 partition, 2 device, 3 help.
constexpr ClassicButton kClassicButtons[4] = {
    {CMainMenuDlg::IDC_DELETED, "OldMianBtn/DelFileRecoveryNormal.bmp", "OldMianBtn/DelFileRecoveryUp.bmp"},
    {CMainMenuDlg::IDC_PARTITION, "OldMianBtn/PartFileRecoveryNormal.bmp", "OldMianBtn/PartFileRecoveryUp.bmp"},
    {CMainMenuDlg::IDC_DEVICE, "OldMianBtn/DiskFileRecoveryNormal.bmp", "OldMianBtn/DiskFileRecoveryUp.bmp"},
    {CMainMenuDlg::IDC_SUPPORT, "OldMianBtn/SoftHelpNormal.bmp", "OldMianBtn/SoftHelpUp.bmp"},
};

// The help lines while the pointer is on a button ("" = an empty line).
struct HoverLines {
    int id;
    // Five language keys, one for each help line; an empty key blanks its line without looking up
    // a text.
    const char* keys[5];
};
constexpr HoverLines kHoverLines[] = {
    {CMainMenuDlg::IDC_DELETED, {"MenuHelpDel1", "MenuHelpDel2", "MenuHelpDel3", "MenuHelpDel4", ""}},
    {CMainMenuDlg::IDC_PARTITION,
     {"MenuHelpPart1", "MenuHelpPart2", "MenuHelpPart3", "MenuHelpPart4", "MenuHelpPart5"}},
    {CMainMenuDlg::IDC_DEVICE, {"MenuHelpDisk1", "MenuHelpDisk2", "MenuHelpDisk3", "MenuHelpDisk4", "MenuHelpDisk5"}},
    {CMainMenuDlg::IDC_SUPPORT, {"", "MenuHelpTut2", "", "", ""}},
};
// The page opens with the start lines; leaving a button shows the leave
// lines, whose last one differs.
constexpr const char* kStartLines[5] = {"MenuHelp1", "MenuHelp2", "MenuHelp3", "MenuHelp4", "MenuHelp5"};
constexpr const char* kLeaveLines[5] = {"MenuHelp1", "MenuHelp2", "MenuHelp3", "MenuHelp4", "MenuHelpLeave5"};

// Always returns five entries. An empty key gives an empty QString, so the support set gives a
// blank line, the MenuHelpTut2 text and then three blanks.
QStringList LangLines(const char* const (&keys)[5])
{
    QStringList lines;
    for (const char* key : keys)
        lines << (*key ? kv::Lang(key) : QString());
    return lines;
}

// ---- big-button page ----

struct ModeDef {
    int id;
    const char* caption;     // language key
    const char* normal;      // pictures ("" none)
    const char* active;
    int mode;                // the recovery mode Start begins; 0: Start opens `startLink`
    const char* startLink;   // brand setting
    const char* tutorial;    // brand setting of the Tutorial button
    const char* textPrefix;  // language keys <prefix>Title, <prefix>Line1..
    // Only <prefix>Line1 up to <prefix>Line<lineCount> are read; the lines after them stay empty.
    int lineCount;
    const char* subtitle;    // language key
    // A hidden entry still gets a button and an item, so FindMode and Item find it; it is just not
    // shown.
    bool hidden;
    // Tabs are 60 high, so the visible ones at 3, 63 and so on up to 303 sit edge to edge.
    int top;
};
// Buttons and m_items are both built in this order, so Item can map a button's index to its texts.
// The first entry is selected when the page opens.
constexpr ModeDef kModes[] = {
    {CBitMenuDlg::IDC_MODE_ALL, "ModeDeep", "NewMainBtn/NewAllRecoveryN.bmp", "NewMainBtn/NewAllRecoveryD.bmp", 1, "",
     "HelpDeep", "FeatDeep", 5, "FeatSubtitle", false, 3},
    {1121, "ModeDelete", "NewMainBtn/NewDelRecoveryN.bmp", "NewMainBtn/NewDelRecoveryD.bmp", 2, "", "HelpDelete",
     "FeatDelete", 3, "FeatSubtitle", false, 63},
    {1122, "ModeFormat", "NewMainBtn/NewFormatRecoveryN.bmp", "NewMainBtn/NewFormatRecoveryD.bmp", 3, "",
     "HelpFormat", "FeatFormat", 6, "FeatSubtitle", false, 123},
    {1123, "ModeUsb", "NewMainBtn/NewUsbRecoveryN.bmp", "NewMainBtn/NewUsbRecoveryD.bmp", 4, "", "HelpUsbDev",
     "FeatUsb", 6, "FeatSubtitle", false, 183},
    {1124, "ModeRecycle", "NewMainBtn/NewRecycleRecoveryN.bmp", "NewMainBtn/NewRecycleRecoveryD.bmp", 5, "",
     "HelpRecycle", "FeatRecycle", 3, "FeatSubtitle", false, 243},
    {CBitMenuDlg::IDC_MODE_DISK, "ModeDisk", "NewMainBtn/NewDiskRecoveryN.bmp", "NewMainBtn/NewDiskRecoveryD.bmp", 6,
     "", "HelpPartLost", "FeatDisk", 5, "FeatSubtitle", false, 303},
    {CBitMenuDlg::IDC_ANDROID, "ModeAndroid", "", "", 0, "Android", "HelpAndroid", "FeatAndroid", 5,
     "FeatSubtitleApp", true, 498},
    {CBitMenuDlg::IDC_IPHONE, "ModeIphone", "", "", 0, "Iphone", "HelpIphone", "FeatIphone", 5, "FeatSubtitleApp",
     true, 438},
    {CBitMenuDlg::IDC_EXPERT_ITEM, "ModeExpert", "NewMainBtn/NewHelpN.bmp", "NewMainBtn/NewHelpD.bmp", 0, "HelpSoft",
     "", "FeatExpert", 3, "FeatSubtitleService", true, 363},
};

// Linear search; gives null for an id that is not in the table, such as the 0 that SelectedId
// gives when no tab is selected.
const ModeDef* FindMode(int id)
{
    for (const ModeDef& m : kModes)
        if (m.id == id)
            return &m;
    return nullptr;
}

// An empty name gives a null image without a skin lookup.
QImage SkinButtonPicture(const char* name)
{
    return *name ? kv::SkinPicture(QLatin1String(name), kKeyMagenta) : QImage();
}

} // namespace

// ---------------------------------------------------------------- classic page

CMainMenuDlg::CMainMenuDlg(CKorvaneDlg* mainWnd) : CSkinChildDialog(mainWnd), m_mainWnd(mainWnd)
{
    // The fourth caption uses the HelpButtonText setting as a language key when it is set, and the
    // MenuSupport key otherwise.
    const QString captions[4] = {
        kv::Lang("MenuDeleted"), kv::Lang("MenuPartition"), kv::Lang("MenuDevice"),
        // Some brands call the help button a tutorial.
        kv::LangText(kv::SoftCfg(u"HelpButtonText").isEmpty() ? QStringLiteral("MenuSupport")
                                                               : kv::SoftCfg(u"HelpButtonText")),
    };
    for (int i = 0; i < 4; ++i) {
        const ClassicButton& def = kClassicButtons[i];
        auto* b = new CBmpButton(this, def.id);
        b->SetImages(SkinButtonPicture(def.normal), SkinButtonPicture(def.active));
        b->setText(captions[i]);
        b->setAccessibleName(captions[i]);
        // Every button reports its hover to OnButtonHover, which swaps the help lines.
        connect(b, &CSkinButtonBase::SkinButtonHover, this, &CMainMenuDlg::OnButtonHover);
        m_buttons[i] = b;
    }
    // Deleted files and partition files start the all-files mode for brands
    // whose device page lists everything in one mode.
    const bool allFiles = kv::SoftFlag(u"AllFilesModes");
    // With AllFilesModes set, both of the first two buttons start mode 1; otherwise they start
    // modes 2 and 3. The flag is read only once, here.
    connect(m_buttons[0], &QAbstractButton::clicked, this, [this, allFiles] { StartMode(allFiles ? 1 : 2); });
    connect(m_buttons[1], &QAbstractButton::clicked, this, [this, allFiles] { StartMode(allFiles ? 1 : 3); });
    connect(m_buttons[2], &QAbstractButton::clicked, this, [this] { StartMode(6); });
    connect(m_buttons[3], &QAbstractButton::clicked, this, [] { OpenUrl(kv::SoftCfg(u"HelpSoft")); });
    m_buttons[3]->setEnabled(kv::WebUrl(kv::SoftCfg(u"HelpSoft")).isValid()); // no tutorial: nothing to open

    const QFont lineFont = CreateNamedFont(QStringLiteral("MenuNom"));
    for (int i = 0; i < 5; ++i) {
        auto* line = new CTransparentStatic(QString(), this);
        line->SetTextFont(lineFont);
        line->SetSingleLine(true);
        line->SetEndEllipsis(true);
        // Only the first help line gets its own text colour; the others keep the default.
        if (i == 0)
            line->SetTextColor(0x0000FF);
        m_lines[i] = line;
    }
    SetHelpLines(LangLines(kStartLines));
    // The partition button takes the first focus, not the first button.
    m_buttons[1]->setFocus();
}

// Gives null for an id that none of the four buttons has.
CBmpButton* CMainMenuDlg::Button(int id) const
{
    for (CBmpButton* b : m_buttons)
        if (b->Id() == id)
            return b;
    return nullptr;
}

// Reads back the texts shown now, always five of them.
QStringList CMainMenuDlg::HelpLines() const
{
    QStringList lines;
    for (const CTransparentStatic* line : m_lines)
        lines << line->Text();
    return lines;
}

void CMainMenuDlg::SetHelpLines(const QStringList& lines)
{
    for (int i = 0; i < 5; ++i) {
        // QStringList::value gives an empty string past the end of the list, so a short list
        // blanks the remaining lines and extra entries are ignored.
        m_lines[i]->SetText(lines.value(i));
        m_lines[i]->setAccessibleName(lines.value(i));
    }
}

void CMainMenuDlg::OnButtonHover(int id, int code)
{
    // Any leave shows the leave set. Otherwise the set of the hovered button is shown, and an id
    // with no set leaves the lines unchanged.
    if (code == kHoverLeave) {
        SetHelpLines(LangLines(kLeaveLines));
        return;
    }
    for (const HoverLines& set : kHoverLines)
        if (set.id == id) {
            SetHelpLines(LangLines(set.keys));
            return;
        }
}

void CMainMenuDlg::StartMode(int mode)
{
    // Without a main window the click is ignored.
    if (m_mainWnd)
        m_mainWnd->StartRecoveryMode(mode);
}

void CMainMenuDlg::LayoutControls(int cx, int cy)
{
    // Nothing is placed while the fifth help line is not yet set.
    if (!m_lines[4])
        return;
    // Narrow pages keep the first button and the first help line inside.
    const int X = std::max(42, (cx - 620) / 2);
    const int Y = std::max(30, (cy - 300) / 2);
    for (int i = 0; i < 3; ++i)
        m_buttons[i]->setGeometry(X - 42 + 187 * i, Y - 30, 139, 184);
    m_buttons[3]->setGeometry(X + 519, Y - 30, 139, 184);
    for (int i = 0; i < 5; ++i)
        m_lines[i]->setGeometry(X - 7, Y + 190 + 28 * i, 550, 22);
}

// ---------------------------------------------------------------- big-button page

CBitMenuDlg::CBitMenuDlg(CKorvaneDlg* mainWnd) : CSkinChildDialog(mainWnd), m_mainWnd(mainWnd)
{
    // The texts must be loaded before the first selection, because Item looks up m_items by the
    // button's index.
    CreateModeButtons();
    LoadFeatureTexts();
    m_bullet = ProgramBitmap(336);
    // Selecting the first entry also sets which push buttons show and the page's accessible
    // description.
    SelectModeButton(m_modeButtons.front());
}

void CBitMenuDlg::CreateModeButtons()
{
    for (const ModeDef& def : kModes) {
        auto* b = new CTabButton(this, def.id);
        // The active picture is passed for both of the last two pictures SetImages takes.
        b->SetImages(SkinButtonPicture(def.normal), SkinButtonPicture(def.active), SkinButtonPicture(def.active));
        b->setText(kv::Lang(def.caption));
        b->setAccessibleName(b->text());
        b->setGeometry(0, def.top, 210, 60);
        b->setVisible(!def.hidden);
        // A click only selects the tab; recovery starts only from Start.
        connect(b, &QAbstractButton::clicked, this, [this, b] { SelectModeButton(b); });
        m_modeButtons.push_back(b);
    }

    const QFont bigFont = CreateNamedFont(QStringLiteral("BigBtn"));
    // All three push buttons share a font and a size of 160 x 48 at y 440. At x 370, 570 and 770
    // they leave 40 pixels between each other.
    auto makePush = [&](int id, const QString& text, uint32_t textColor, int iconId, int x) {
        auto* b = new CSkinButton(this, id);
        b->setText(text);
        b->setAccessibleName(text);
        b->setFont(bigFont);
        b->SetTextColor(textColor);
        b->SetDisabledTextColor(0x99A8AC);
        b->SetIcon(ProgramBitmap(iconId), 24);
        b->setGeometry(x, 440, 160, 48);
        return b;
    };
    m_start = makePush(IDC_START, kv::Lang("StartRecovery"), 0xFFFFFF, 379, 370);
    // Only Start gets picture backgrounds, from five program bitmaps.
    m_start->SetBitmaps(374, 373, 373, 374, 374);
    // The caption is chosen by the VideoHelp setting; the link it opens depends on the selected
    // mode, through TutorialLink.
    const QString tutorialText =
        kv::SoftCfg(u"VideoHelp").isEmpty() ? kv::Lang("MenuTutorial") : kv::Lang("VideoHelp");
    m_tutorial = makePush(IDC_TUTORIAL, tutorialText, 0x303030, 378, 570);
    m_needExpert = makePush(IDC_NEED_EXPERT, kv::Lang("ExpertService"), 0x303030, 416, 770);
    m_needExpert->hide(); // no brand shows it; the expert item does the same
    connect(m_start, &QAbstractButton::clicked, this, &CBitMenuDlg::OnStartRecovery);
    connect(m_tutorial, &QAbstractButton::clicked, this, &CBitMenuDlg::OnTutorial);
    connect(m_needExpert, &QAbstractButton::clicked, this, &CBitMenuDlg::OnNeedExpert);
}

void CBitMenuDlg::LoadFeatureTexts()
{
    // Clearing first makes a repeated call replace the items, keeping them in step with kModes.
    m_items.clear();
    for (const ModeDef& def : kModes) {
        BitMenuItem item;
        const QString prefix = QLatin1String(def.textPrefix);
        item.title = kv::LangText(prefix + QStringLiteral("Title"));
        item.subtitle = kv::Lang(def.subtitle);
        // For example, the format entry reads FeatFormatLine1 to FeatFormatLine6, while the
        // recycle entry reads only three.
        for (int k = 0; k < def.lineCount; ++k)
            item.lines[size_t(k)] = kv::LangText(prefix + QStringLiteral("Line%1").arg(k + 1));
        // The contact data takes the fourth and fifth lines, each only when its setting is
        // non-empty. The entry reads three language lines, so those two slots are otherwise empty.
        if (def.id == IDC_EXPERT_ITEM) {
            // The brand's own contact data; no lines without it.
            const QString phone = kv::SoftCfg(u"ExpertPhone");
            const QString chat = kv::SoftCfg(u"ExpertQQ");
            if (!phone.isEmpty())
                item.lines[3] = kv::LabelValue("ConsultPhone", phone);
            if (!chat.isEmpty())
                item.lines[4] = kv::LabelValue("ConsultChat", chat);
        }
        m_items.push_back(item);
    }
}

CTabButton* CBitMenuDlg::ModeButton(int id) const
{
    for (CTabButton* b : m_modeButtons)
        if (b->Id() == id)
            return b;
    return nullptr;
}

CSkinButton* CBitMenuDlg::PushButton(int id) const
{
    switch (id) {
    case IDC_START: return m_start;
    case IDC_TUTORIAL: return m_tutorial;
    case IDC_NEED_EXPERT: return m_needExpert;
    default: return nullptr;
    }
}

int CBitMenuDlg::SelectedId() const
{
    for (CTabButton* b : m_modeButtons)
        if (b->IsSelected())
            return b->Id();
    return 0;
}

// Returns the item at the button's index. An unknown id gets a static empty item, so the reference
// always stays valid.
const BitMenuItem& CBitMenuDlg::Item(int id) const
{
    for (size_t i = 0; i < m_modeButtons.size(); ++i)
        if (m_modeButtons[i]->Id() == id)
            return m_items[i];
    static const BitMenuItem none;
    return none;
}

bool CBitMenuDlg::ExpertSelected() const { return SelectedId() == IDC_EXPERT_ITEM; }

QString CBitMenuDlg::TutorialLink() const
{
    const ModeDef* def = FindMode(SelectedId());
    // Empty when no tab is selected or the entry names no tutorial setting; otherwise the
    // setting's value, which may itself be empty.
    return def && *def->tutorial ? kv::Q(GetSoftCfg(kv::W(def->tutorial))) : QString();
}

void CBitMenuDlg::UpdatePushButtons()
{
    // Start and Tutorial belong to the modes; the expert item has neither. A
    // Tutorial button shows only when the mode has a tutorial to open.
    m_start->setVisible(!ExpertSelected());
    // Tutorial also hides for a mode whose tutorial setting holds no value.
    m_tutorial->setVisible(!ExpertSelected() && !TutorialLink().isEmpty());
}

void CBitMenuDlg::SelectModeButton(CTabButton* button)
{
    // Reselecting the current tab does nothing, so the page is not repainted.
    if (!button || button->IsSelected())
        return;
    // Clearing the other tabs first keeps at most one tab selected.
    for (CTabButton* b : m_modeButtons)
        if (b->IsSelected())
            b->SetSelected(false);
    button->SetSelected(true);
    UpdatePushButtons();
    const BitMenuItem& item = Item(button->Id());
    // The description carries what the page paints: the title, the subtitle and the non-empty
    // lines, one per line.
    QStringList description{item.title, item.subtitle};
    for (const QString& line : item.lines)
        if (!line.isEmpty())
            description << line;
    setAccessibleDescription(description.join(QLatin1Char('\n')));
    // The texts are painted as part of the background, so it must be redrawn for the new item.
    MarkBackgroundStale();
}

void CBitMenuDlg::OnStartRecovery()
{
    const ModeDef* def = FindMode(SelectedId());
    if (!def)
        return;
    // Modes 1 to 6 go to the main window; the entries with mode 0 open the URL held in their
    // startLink setting.
    if (def->mode != 0) {
        if (m_mainWnd)
            m_mainWnd->StartRecoveryMode(def->mode);
    } else {
        OpenUrl(kv::Q(GetSoftCfg(kv::W(def->startLink))));
    }
}

void CBitMenuDlg::OnTutorial() { OpenUrl(TutorialLink()); }

void CBitMenuDlg::OnNeedExpert()
{
    // Queued like every usage event: the window never waits for the server.
    SendEventReport(EVT_NEED_EXPERT, u"Need expert", 1);
    // The page waits here until the support dialog closes.
    CSupporterDlg dlg(this, true);
    dlg.exec();
}

void CBitMenuDlg::DrawExtraBackground(QPainter& p)
{
    // The tab column gets one fill and the rest another; max keeps the width from going negative
    // on a page narrower than 210.
    p.fillRect(0, 0, 210, height(), FromColorRef(0xF4F3F2));
    p.fillRect(210, 0, std::max(0, width() - 210), height(), FromColorRef(0xFFFFFF));
    const int selected = SelectedId();
    // With no tab selected, only the two fills are drawn.
    if (!selected)
        return;
    const BitMenuItem& item = Item(selected);
    p.setPen(FromColorRef(0x000000));
    const auto line = [&p](const QRect& r, const QString& text) {
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   p.fontMetrics().elidedText(text, Qt::ElideRight, r.width()));
    };
    // A narrow page ends the texts with an ellipsis before its edge.
    const int right = std::min(969, width() - 8);
    p.setFont(CreateNamedFont(QStringLiteral("MenuBig")));
    // A width of 800 ends the texts at x 792; any width of 977 or more ends them at 969.
    line(QRect(QPoint(310, 50), QPoint(right, 89)), item.title);
    p.setFont(CreateNamedFont(QStringLiteral("MenuNom")));
    line(QRect(QPoint(310, 110), QPoint(right, 144)), item.subtitle);
    for (int k = 0; k < 6; ++k) {
        const QString& text = item.lines[size_t(k)];
        // The first line always gets a bullet, and later lines only when they hold text. Each line
        // box sits 35 pixels below the previous one, and its bullet 14 pixels below the box's top.
        if (k == 0 || !text.isEmpty())
            p.drawImage(325, 159 + 35 * k, m_bullet);
        line(QRect(QPoint(340, 145 + 35 * k), QPoint(right, 179 + 35 * k)), text);
    }
}
