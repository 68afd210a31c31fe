/*
 * Holds one translator for the whole application and looks texts up in it directly. Install
 * replaces the catalogue with one for the locale, falling back to English. Text asks the catalogue
 * and applies the Missing rule when the catalogue has no entry.
 */
#include "app/Texts.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace Texts {

namespace {

std::unique_ptr<QTranslator> catalogue;

} // namespace

void Install(const QString& localeName)
{
    // The old translator is removed from the application before a new one is loaded.
    if (catalogue)
        QCoreApplication::removeTranslator(catalogue.get());
    auto loaded = std::make_unique<QTranslator>();
    const QLocale locale = localeName.isEmpty() ? QLocale() : QLocale(localeName);
    if (!loaded->load(locale, QStringLiteral("quorvane"), QStringLiteral("_"), QStringLiteral(":/i18n"))
        && !loaded->load(QStringLiteral("quorvane_en"), QStringLiteral(":/i18n")))
        return;
    catalogue = std::move(loaded);
    QCoreApplication::installTranslator(catalogue.get());
}

QString Text(const char* context, const char* key, Missing missing)
{
    if (catalogue) {
        QString text = catalogue->translate(context, key);
        // A null result means the catalogue has no entry for this key in this context.
        if (!text.isNull())
            return text;
    }
    return missing == Missing::ShowKey ? QString::fromUtf8(key) : QString();
}

} // namespace Texts
