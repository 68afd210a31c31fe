#include "app/ui/QuestionWindow.h"

#include <QDialog>
#include <QIcon>
#include <QLayout>
#include <QStringList>

namespace QuestionWindow {

void Prepare(QDialog& dialog)
{
    dialog.setWindowFlags(
        (dialog.windowFlags() & ~Qt::WindowType_Mask & ~Qt::WindowMinMaxButtonsHint & ~Qt::WindowContextHelpButtonHint)
        | Qt::Dialog | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint
        // The question comes while the user is in the browser that caused it: never behind it.
        | Qt::WindowStaysOnTopHint);
    dialog.setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
    // The size hint of the laid out texts, at whatever scale and font; recomputed when they change.
    dialog.layout()->setSizeConstraint(QLayout::SetFixedSize);
    dialog.setSizeGripEnabled(false);
}

void Present(QDialog& dialog, const QString& activation)
{
    if (!activation.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activation.toLatin1());
    // QDialog centres a window without parent on the screen before it first shows; on Wayland the
    // compositor places it.
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
}

QString Spoken(const QStringList& lines)
{
    QStringList shown;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            shown.append(trimmed);
    }
    return shown.join(QLatin1Char('\n'));
}

} // namespace QuestionWindow
