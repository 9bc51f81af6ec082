/*
 * Helpers for Qt GUI tests that answer modal dialogs and check what the dialogs show. ModalHandler
 * polls for the active modal dialog and runs its action once on each new one. KeyDriver wraps a
 * handler: it records each dialog's class, waits for the dialog to become active, and after a
 * deadline rejects any modal that is still open. Other helpers build sample volume records and a
 * main window whose device page lists them. The accessibility checks compare the texts widgets
 * show with the accessible tree's texts, and find pressable controls that have no accessible name.
 */
#include "DialogTestSupport.h"

#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/PicWnd.h"
#include "CkCtrl/SkinControls.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

namespace kvtest {

ModalHandler::ModalHandler(std::function<void(QDialog*)> act) : m_act(std::move(act))
{
    // The action runs from a timer because a dialog's exec blocks the test's own call stack, while
    // timers still fire in the dialog's nested event loop.
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // m_seen holds guarded pointers so a dialog that was already handled is not acted on
        // twice; destroyed entries are dropped first.
        std::erase_if(m_seen, [](const QPointer<QDialog>& d) { return d.isNull(); });
        if (dlg && std::find(m_seen.begin(), m_seen.end(), dlg) == m_seen.end()) {
            // Guarded before the action runs, because the action may close or delete the dialog.
            const QPointer<QDialog> acted(dlg);
            m_seen.emplace_back(dlg);
            // count counts distinct dialogs, not timer ticks.
            ++count;
            m_act(dlg);
            // An act that failed an assertion returned before it answered:
            // the dialog goes, or its loop would hold the test for good.
            if (::testing::Test::HasFatalFailure() && acted && acted->isVisible())
                acted->QDialog::done(QDialog::Rejected);
        }
    });
    // Polls every 20 ms until the handler is destroyed.
    m_timer.start(20);
}

KeyDriver::KeyDriver(std::function<void(QDialog*)> act, int deadlineMs)
    : m_handler([this, act](QDialog* dlg) {
          // Appends the dialog's class name to seen before the action runs.
          seen << QLatin1String(dlg->metaObject()->className());
          (void)QTest::qWaitForWindowActive(dlg, 2000); // best effort: the keys go to the dialog itself
          act(dlg);
      })
{
    // Once m_late is running, each tick rejects whatever modal is active and sets timedOut.
    m_late.callOnTimeout([this] {
        if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            timedOut = true;
            dlg->reject();
        }
    });
    // Once deadlineMs has passed, the watchdog repeats every 50 ms, so a dialog the action never
    // answered, or one opened later, cannot hang the test. With m_late as context, the single shot
    // is dropped if the driver is gone.
    QTimer::singleShot(deadlineMs, &m_late, [this] { m_late.start(50); });
}

bool TabTo(QWidget* window, QWidget* target)
{
    // At most 40 Tab presses; returns false if focus never reaches target.
    for (int i = 0; i < 40 && window->focusWidget() != target; ++i)
        WindowKey(window, Qt::Key_Tab);
    return window->focusWidget() == target;
}

PartInfoList SampleVolumes(int count)
{
    PartInfoList volumes;
    // Volume i is named "Volume i" at /dev/sdbi, with 62914560 sectors of which 20971520 are free;
    // a count of zero or less gives an empty list.
    for (int i = 1; i <= count; ++i) {
        PartInfo v;
        v.kind = PART_KIND_VOLUME;
        v.usable = v.isVolume = 1;
        v.sectorCount = v.deviceSectors = 62914560;
        v.freeSectors = 20971520;
        v.name = u"Volume " + kv::W(std::to_string(i));
        v.volumePath = u"/dev/sdb" + kv::W(std::to_string(i));
        volumes.push_back(v);
    }
    return volumes;
}

std::unique_ptr<CKorvaneDlg> DevicePageWindow(const PartInfoList& records, int mode)
{
    MainPageFactory pages;
    pages.devicePage = [records](CKorvaneDlg* w) {
        // The enumerator ignores its int argument, always hands back a copy of records and reports
        // 1.
        return std::make_unique<CDevSelDlg>(w, [records](PartInfoList& out, int) {
            out = records;
            return 1;
        });
    };
    auto window = std::make_unique<CKorvaneDlg>(nullptr, pages);
    // Stops the main timer and drops the device monitor so nothing refreshes the list during the
    // test; the geometry is fixed so layouts are the same on every run.
    window->MainTimer().stop();
    window->SetDeviceMonitor(nullptr);
    window->setMinimumSize(0, 0);
    window->setGeometry(0, 0, 1130, 820);
    window->StartRecoveryMode(mode);
    return window;
}

std::function<void(QDialog*)> Press(int button)
{
    // 1 clicks the first button and any other value clicks the second; dialogs other than
    // CMessageDlg are rejected.
    return [button](QDialog* dlg) {
        if (auto* box = qobject_cast<CMessageDlg*>(dlg))
            QTest::mouseClick(button == 1 ? box->FirstButton() : box->SecondButton(), Qt::LeftButton);
        else
            dlg->reject();
    };
}

QString MessageText(QDialog* dlg)
{
    if (auto* box = qobject_cast<CMessageDlg*>(dlg))
        return box->Text();
    if (auto* box = qobject_cast<QMessageBox*>(dlg))
        return box->text();
    return {};
}

namespace {

void FindUnnamed(QAccessibleInterface* node, QStringList& unnamed, int depth = 0)
{
    // Depth is capped at 40.
    if (!node || depth > 40)
        return;
    const QAccessible::Role role = node->role();
    const bool pressable = role == QAccessible::Button || role == QAccessible::CheckBox ||
                           role == QAccessible::RadioButton || role == QAccessible::Link ||
                           role == QAccessible::MenuItem || role == QAccessible::EditableText ||
                           role == QAccessible::SpinBox || role == QAccessible::ComboBox ||
                           (node->actionInterface() &&
                            node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Reported when visible and its name is blank; uses the class name, or "?" without an object.
    if (pressable && !node->state().invisible && node->text(QAccessible::Name).trimmed().isEmpty())
        unnamed << QLatin1String(node->object() ? node->object()->metaObject()->className() : "?");
    for (int i = 0; i < node->childCount(); ++i)
        FindUnnamed(node->child(i), unnamed, depth + 1);
}

// What a widget shows as text, and then its children's.
void ShownTexts(QWidget* w, QStringList& out)
{
    if (!w->isVisible())
        return;
    // Mnemonic '&' markers are removed; password-style edits are skipped.
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        out << QString(b->text()).remove(QLatin1Char('&'));
    else if (auto* l = qobject_cast<QLabel*>(w))
        out << QString(l->text()).remove(QLatin1Char('&'));
    else if (auto* s = qobject_cast<CTransparentStatic*>(w))
        out << s->Text();
    else if (auto* e = qobject_cast<QLineEdit*>(w); e && e->echoMode() == QLineEdit::Normal)
        out << e->text();
    else if (auto* g = qobject_cast<CSxGroupBox*>(w))
        out << g->Caption();
    else if (auto* p = qobject_cast<CPicWnd*>(w))
        out << p->Text().split(QStringLiteral("\r\n"));
    // These checks are outside the else chain, so one widget can add several texts.
    if (auto* m = qobject_cast<CMessageDlg*>(w))
        out << m->Text();
    if (auto* d = qobject_cast<CSkinDialogEx*>(w))
        out << d->Caption();
    // SelectedId zero means no item is selected.
    if (auto* menu = qobject_cast<CBitMenuDlg*>(w); menu && menu->SelectedId()) {
        const BitMenuItem& item = menu->Item(menu->SelectedId());
        out << item.title << item.subtitle;
        for (const QString& line : item.lines)
            out << line;
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
        // The rows in view, and the header when it shows.
        const QAbstractItemModel* model = view->model();
        auto* tree = qobject_cast<QTreeView*>(view);
        if (tree && !tree->header()->isHidden())
            for (int c = 0; c < model->columnCount(); ++c)
                out << model->headerData(c, Qt::Horizontal).toString();
        // Walks down from the item at the viewport's top-left corner and stops at the first item
        // outside the viewport. Trees follow expanded rows with indexBelow; other views step by
        // row in column 0.
        for (QModelIndex i = view->indexAt(QPoint(1, 1)); i.isValid();
             i = tree ? tree->indexBelow(i) : model->index(i.row() + 1, 0)) {
            if (!view->viewport()->rect().intersects(view->visualRect(i)))
                break;
            for (int c = 0; c < (tree ? model->columnCount() : 1); ++c)
                out << i.siblingAtColumn(c).data().toString();
        }
        // An item view's child widgets are not walked.
        return;
    }
    // Child windows are skipped.
    for (QObject* child : w->children())
        if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow())
            ShownTexts(cw, out);
}

void AccessibleTexts(QAccessibleInterface* node, QStringList& out, int depth = 0)
{
    if (!node || depth > 40 || node->state().invisible)
        return;
    for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
        if (const QString text = node->text(t).simplified(); !text.isEmpty())
            out << text;
    for (int i = 0; i < node->childCount(); ++i)
        AccessibleTexts(node->child(i), out, depth + 1);
}

} // namespace

std::string TextsMissingFromAccessibleTree(QWidget* top)
{
    QStringList shown, heard, missing;
    ShownTexts(top, shown);
    AccessibleTexts(QAccessible::queryAccessibleInterface(top), heard);
    // A shown text counts as heard when any accessible text contains it, e.g. "Scan" inside "Scan
    // disk"; blanks and duplicates are skipped, and the result is empty when every text is found.
    for (const QString& text : shown) {
        const QString want = text.simplified();
        if (!want.isEmpty() && !missing.contains(want) &&
            std::none_of(heard.begin(), heard.end(), [&](const QString& h) { return h.contains(want); }))
            missing << want;
    }
    return missing.join(QStringLiteral(" | ")).toStdString();
}

std::string UnnamedControls(QWidget* w)
{
    QStringList unnamed;
    FindUnnamed(QAccessible::queryAccessibleInterface(w), unnamed);
    // Comma-separated class names; empty when every control is named.
    return unnamed.join(QStringLiteral(", ")).toStdString();
}

} // namespace kvtest
