#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class ConfirmDialog;
}

// The message box: a title, two lines and OK, shown modally. One controller per message.
class ConfirmDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConfirmDialog(QWidget* parent = nullptr);
    ~ConfirmDialog() override;

    // The texts come already translated; returns once the box has closed, by OK or its close control.
    void messageBoxOkButton(const QString& title, const QString& firstLine, const QString& secondLine);
    // The texts alone, without showing the box.
    void prepare(const QString& title, const QString& firstLine, const QString& secondLine);

private:
    std::unique_ptr<Ui::ConfirmDialog> ui;
};
