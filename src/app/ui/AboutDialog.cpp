/*
 * Builds the About box from its designer form, setting the 64 by 64 icon once in the constructor.
 * The texts are filled in by prepare, which showAboutDialog calls each time before its modal loop,
 * so they follow the language in use at that moment.
 */
#include "app/ui/AboutDialog.h"

#include "app/Texts.h"
#include "ui_AboutDialog.h"

#include <QIcon>
#include <QPushButton>

namespace {

constexpr const char* kContext = "AboutDialog";

} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::AboutDialog>())
{
    ui->setupUi(this);
    ui->panelAboutImageView->setPixmap(QIcon(QStringLiteral(":/icons/quorvane.svg")).pixmap(64, 64));
    // Only accepted is connected, so OK closes the box with accept.
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

AboutDialog::~AboutDialog() = default;

void AboutDialog::showAboutDialog()
{
    prepare();
    exec();
}

void AboutDialog::prepare()
{
    using Texts::Missing;
    setWindowTitle(Texts::Text(kContext, "About title", Missing::ShowEmpty));
    ui->panelAboutCopyrightLabel->setText(Texts::Text(kContext, "About copyright", Missing::ShowEmpty));
    // The version line is the translated phrase, a space, then the QUORVANE_VERSION string fixed
    // at build time.
    ui->panelAboutVersionLabel->setText(Texts::Text(kContext, "About version version", Missing::ShowEmpty) + ' '
                                        + QStringLiteral(QUORVANE_VERSION));
    ui->panelAboutTextView->setText(Texts::Text(kContext, "About text", Missing::ShowEmpty));
    ui->buttons->button(QDialogButtonBox::Ok)->setDefault(true);
}

QString AboutDialog::versionLine() const
{
    // The label is read back as last set, so it holds the version only after prepare has run.
    return ui->panelAboutVersionLabel->text();
}
