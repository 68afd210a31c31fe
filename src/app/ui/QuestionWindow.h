#pragma once

#include <QString>
#include <QStringList>

class QDialog;

// The windows that ask the user something unbidden (the question before a new server, the PIN
// question, the PIN-pad notice) must behave as dialogs on every desktop, tiling ones included:
// the dialog window type (X11: _NET_WM_WINDOW_TYPE_DIALOG), no minimise or maximise, and their
// natural size fixed, so the window manager has nothing to stretch (Wayland: xdg-toplevel with
// min = max size, which sway floats; X11: min = max WM_NORMAL_HINTS, which i3 floats).
namespace QuestionWindow {

// Once, after setupUi: the window type, kept above other windows, the agent's icon, and the fixed
// size, which follows the texts later set.
void Prepare(QDialog& dialog);
// Shows the dialog centred (where the platform lets a window place itself), raised and active.
// activation: the token the desktop gave the link that caused the question (Wayland's
// XDG_ACTIVATION_TOKEN), so a compositor that keeps unbidden windows from taking the focus knows
// this one is wanted; Qt's Wayland shell takes it from the environment once.
void Present(QDialog& dialog, const QString& activation = {});
// The lines a screen reader speaks for the dialog: those not empty, one sentence each.
QString Spoken(const QStringList& lines);

} // namespace QuestionWindow
