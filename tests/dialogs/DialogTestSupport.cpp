#include "DialogTestSupport.h"

#include "dialogs/MessageDlg.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

namespace kvtest {

ModalHandler::ModalHandler(std::function<void(QDialog*)> act) : m_act(std::move(act))
{
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        std::erase_if(m_seen, [](const QPointer<QDialog>& d) { return d.isNull(); });
        if (dlg && std::find(m_seen.begin(), m_seen.end(), dlg) == m_seen.end()) {
            m_seen.emplace_back(dlg);
            ++count;
            m_act(dlg);
        }
    });
    m_timer.start(20);
}

std::function<void(QDialog*)> Press(int button)
{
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
    if (!node || depth > 40)
        return;
    const QAccessible::Role role = node->role();
    const bool pressable = role == QAccessible::Button || role == QAccessible::CheckBox ||
                           role == QAccessible::RadioButton || role == QAccessible::Link ||
                           role == QAccessible::MenuItem || role == QAccessible::EditableText ||
                           role == QAccessible::SpinBox || role == QAccessible::ComboBox ||
                           (node->actionInterface() &&
                            node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    if (pressable && !node->state().invisible && node->text(QAccessible::Name).trimmed().isEmpty())
        unnamed << QLatin1String(node->object() ? node->object()->metaObject()->className() : "?");
    for (int i = 0; i < node->childCount(); ++i)
        FindUnnamed(node->child(i), unnamed, depth + 1);
}

} // namespace

std::string UnnamedControls(QWidget* w)
{
    QStringList unnamed;
    FindUnnamed(QAccessible::queryAccessibleInterface(w), unnamed);
    return unnamed.join(QStringLiteral(", ")).toStdString();
}

} // namespace kvtest
