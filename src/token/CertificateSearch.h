#pragma once

#include "token/ModuleList.h"
#include "token/ModuleRegistry.h"
#include "token/Session.h"
#include "token/TokenObjects.h"

#include <optional>
#include <string>
#include <vector>

// Finding certificates on the signing protocol's cards: the first look for the card that holds a
// request's certificate, and the same card found again after its module was let go.
namespace CardSigning {

// What the first look at the cards found: the card and the certificate a request names.
struct CertificateCard {
    std::string modulePath;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO tokenInfo {};
    ModuleRegistry::CERTIFICATE certificate;
    std::string holder;
};

// First look: which card holds the certificate. The module lease ends with the walk, before
// anybody is asked for anything. Whether any slot with a token was seen.
bool FindCertificateCard(CardAccess::ModuleList modules, const char* inner, const std::vector<unsigned char>& requested,
                         std::optional<CertificateCard>& found);

// The certificate's token found again (same serial number and label) after the lease was let go:
// its slot and session. False when it is gone; failure says why, where a call said so.
bool FindAgain(const char* inner, const ModuleRegistry::ProviderLease& module, const CertificateCard& found,
               CK_SLOT_ID& slot, ModuleRegistry::Session& session, TokenResult& failure);

} // namespace CardSigning
