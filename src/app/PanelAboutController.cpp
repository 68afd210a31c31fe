#include "app/PanelAboutController.h"

#include "app/Texts.h"
#include "ui_PanelAboutController.h"

#include <QIcon>
#include <QPushButton>

namespace {

constexpr const char* kContext = "PanelAboutController";

} // namespace

PanelAboutController::PanelAboutController(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PanelAboutController>())
{
    ui->setupUi(this);
    ui->panelAboutImageView->setPixmap(QIcon(QStringLiteral(":/icons/quorvane.svg")).pixmap(64, 64));
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

PanelAboutController::~PanelAboutController() = default;

void PanelAboutController::ShowAboutDialog()
{
    prepare();
    exec();
}

void PanelAboutController::prepare()
{
    using Texts::Missing;
    setWindowTitle(Texts::Text(kContext, "About title", Missing::ShowEmpty));
    ui->panelAboutCopyrightLabel->setText(Texts::Text(kContext, "About copyright", Missing::ShowEmpty));
    // The version line is the translated label, a space and the build's version. With no
    // translation the line starts with that space.
    ui->panelAboutVersionLabel->setText(Texts::Text(kContext, "About version version", Missing::ShowEmpty) + ' '
                                        + QStringLiteral(QUORVANE_VERSION));
    ui->panelAboutTextView->setText(Texts::Text(kContext, "About text", Missing::ShowEmpty));
    ui->buttons->button(QDialogButtonBox::Ok)->setDefault(true);
}

QString PanelAboutController::versionLine() const
{
    return ui->panelAboutVersionLabel->text();
}
