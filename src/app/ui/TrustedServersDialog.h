#pragma once

#include "util/TrustedServerList.h"

#include <QDialog>

#include <memory>
#include <vector>

namespace Ui {
class TrustedServersDialog;
}

// The servers the user chose to always allow, one line each (server and protocol), with Remove
// for the selected one. Reads the state file when shown and after each removal.
class TrustedServersDialog : public QDialog {
    Q_OBJECT
public:
    explicit TrustedServersDialog(QWidget* parent = nullptr);
    ~TrustedServersDialog() override;

    // Fills the list and shows the dialog modally; returns once it has closed.
    void showTrustedServersDialog();
    // The texts and the list alone, without showing the dialog.
    void prepare();
    // Removes the selected entry from the file.
    void removeSelected();

private:
    std::unique_ptr<Ui::TrustedServersDialog> ui;
    std::vector<TrustedServerList::Entry> entries;
};
