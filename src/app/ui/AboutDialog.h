#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class AboutDialog;
}

// The About box: image, name, version line, copyright and a short text. Created once and shown
// modally as often as the user asks.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    // Shows the box and returns once it has closed, by OK or its close control.
    void showAboutDialog();
    // Fills in the texts of the current language without showing the box.
    void prepare();

    QString versionLine() const;

private:
    std::unique_ptr<Ui::AboutDialog> ui;
};
