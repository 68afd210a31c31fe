#pragma once

#include <QString>

// The user-facing texts: each is looked up by its key (the English source text) in the
// translation that the system locale picks, English where none fits.
namespace Texts {

// What a key without a translation shows: the key itself, or nothing.
enum class Missing { ShowKey, ShowEmpty };

// Loads the catalogue for the locale (":/i18n/quorvane_<lang>.qm", else English) and installs it.
void Install(const QString& localeName = {});

// The text for key in context; what Missing says when the catalogue has no entry for it.
QString Text(const char* context, const char* key, Missing missing);

} // namespace Texts
