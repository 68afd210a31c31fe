/*
 * Shows the trusted servers that TrustedServers::Load returns, one list row per entry and in the
 * same order, so a row index is an index into entries. prepare loads them again and rebuilds the
 * texts and the list. removeSelected removes the entry through TrustedServers::Remove and then
 * calls prepare, so the list shows the file after the removal. With no entries, a placeholder row
 * is shown, the list is disabled and Remove stays off.
 */
#include "app/ui/TrustedServersDialog.h"

#include "app/Texts.h"
#include "app/policy/ServerText.h"
#include "app/policy/TrustedServers.h"
#include "util/Guarded.h"
#include "util/Logger.h"

#include "ui_TrustedServersDialog.h"

#include <QPushButton>

namespace {

constexpr const char* kContext = "TrustedServersDialog";

QString Text(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowKey);
}

} // namespace

TrustedServersDialog::TrustedServersDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TrustedServersDialog>())
{
    ui->setupUi(this);
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->removeButton, &QPushButton::clicked, this,
            [this] { RunGuarded("PanelTrustedServersController::removeSelected()", [this] { removeSelected(); }); });
    connect(ui->serverList, &QListWidget::currentRowChanged, this,
            [this](int row) { ui->removeButton->setEnabled(row >= 0 && !entries.empty()); });
}

TrustedServersDialog::~TrustedServersDialog() = default;

void TrustedServersDialog::prepare()
{
    setWindowTitle(Text("Quorvane: trusted servers"));
    ui->introLabel->setText(Text("These servers may connect without asking first:"));
    ui->removeButton->setText(Text("Remove"));
    ui->closeButton->setText(Text("Close"));
    entries = TrustedServers::Load();
    ui->serverList->clear();
    for (const TrustedServerList::Entry& entry : entries)
        ui->serverList->addItem(ServerText::Clean(QString::fromStdString(entry.server), 80) + QStringLiteral("  (")
                                + QString::fromStdString(entry.protocol) + QLatin1Char(')'));
    if (entries.empty())
        ui->serverList->addItem(Text("No trusted servers"));
    ui->serverList->setEnabled(!entries.empty());
    // Remove starts disabled; selecting row 0 below switches it on again through the
    // currentRowChanged handler when there are entries.
    ui->removeButton->setEnabled(false);
    if (!entries.empty())
        ui->serverList->setCurrentRow(0);
}

void TrustedServersDialog::showTrustedServersDialog()
{
    prepare();
    exec();
}

void TrustedServersDialog::removeSelected()
{
    const int row = ui->serverList->currentRow();
    // The row is checked against entries, so the placeholder row, which has no entry, is never
    // removed.
    if (row < 0 || static_cast<size_t>(row) >= entries.size())
        return;
    // Copied, because prepare below replaces entries.
    const TrustedServerList::Entry entry = entries[static_cast<size_t>(row)];
    // Only a removal that took away at least one entry is logged; the list is loaded again either
    // way.
    if (TrustedServers::Remove(entry.server, entry.protocol) > 0)
        Logger_Log("PanelTrustedServersController. The user removed %s (%s) from the trusted servers.\n",
                   entry.server.c_str(), entry.protocol.c_str());
    prepare();
}
