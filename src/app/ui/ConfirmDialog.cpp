/*
 * Puts a title and two lines on the form and shows them modally; the OK button's accepted signal
 * accepts the dialog, and messageBoxOkButton is prepare followed by exec.
 */
#include "app/ui/ConfirmDialog.h"

#include "ui_ConfirmDialog.h"

#include <QPushButton>

ConfirmDialog::ConfirmDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::ConfirmDialog>())
{
    ui->setupUi(this);
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

ConfirmDialog::~ConfirmDialog() = default;

void ConfirmDialog::messageBoxOkButton(const QString& title, const QString& firstLine, const QString& secondLine)
{
    prepare(title, firstLine, secondLine);
    exec();
}

void ConfirmDialog::prepare(const QString& title, const QString& firstLine, const QString& secondLine)
{
    setWindowTitle(title);
    ui->panelConfirmLabel1->setText(firstLine);
    ui->panelConfirmLabel2->setText(secondLine);
    // OK is the default button, so Enter closes the box.
    ui->buttons->button(QDialogButtonBox::Ok)->setDefault(true);
}
