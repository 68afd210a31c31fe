/*
 * A modal message box with a title, two lines of text and an Ok button. MessageBoxOkButton fills
 * in the texts through prepare, then blocks in exec until the dialog is accepted or closed.
 */
#include "app/PanelConfirmController.h"

#include "ui_PanelConfirmController.h"

#include <QPushButton>

PanelConfirmController::PanelConfirmController(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PanelConfirmController>())
{
    ui->setupUi(this);
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

PanelConfirmController::~PanelConfirmController() = default;

void PanelConfirmController::MessageBoxOkButton(const QString& title, const QString& firstLine,
                                                const QString& secondLine)
{
    prepare(title, firstLine, secondLine);
    exec();
}

void PanelConfirmController::prepare(const QString& title, const QString& firstLine, const QString& secondLine)
{
    setWindowTitle(title);
    ui->panelConfirmLabel1->setText(firstLine);
    ui->panelConfirmLabel2->setText(secondLine);
    // Ok is made the default button, so Enter accepts the dialog.
    ui->buttons->button(QDialogButtonBox::Ok)->setDefault(true);
}
