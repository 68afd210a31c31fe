/*
 * Finds certificates on the tokens of the signing modules, both to list them for the server and to
 * locate the card that holds one given certificate. WalkSlots drives both searches through
 * ForEachModuleUntil and ListSlots and hands each slot with a token to a visitor.
 * ReadSlotCertificates opens a session on that slot and reads its certificate objects, and Parses
 * drops any that are not X.509. FindCertificateCard saves the module path, slot, token information
 * and holder of the first match. FindAgain later finds that same card again in one module and
 * leaves a session open on it.
 */
#include "token/CertificateSearch.h"

#include "token/AttributeHelpers.h"
#include "token/CardSigning.h"
#include "token/ModuleWalk.h"
#include "token/TokenObjects.h"
#include "util/DisplayText.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/OpenSslPtr.h"
#include "util/RuntimeParams.h"

#include <functional>

namespace CardSigning {

namespace {

using ModuleRegistry::ProviderLease;

// What a walk says it retrieves, and how bad a failed first slot list is ("ERROR", "WARNING").
struct WalkTexts {
    // Verb phrase put into the "Retrieving all ..." log line of each module.
    const char* retrieving;
    const char* slotListSeverity;
};

// Visits every slot with a token of every signing module, in configuration order and then in the
// module's slot order, until visit returns false. True when some module named at least one slot.
bool WalkSlots(CardAccess::ModuleList modules, const char* inner, const WalkTexts& texts,
               const std::function<bool(const ProviderLease&, CK_SLOT_ID)>& visit)
{
    // Set only when some module returns a non-empty slot list, so a run where every module fails
    // or has no token gives false.
    bool anySlot = false;
    // This lambda returns false only when visit does, and that ends the module walk too: a visitor
    // that stops in one slot skips all later slots and modules.
    const auto visitModule = [&](const RuntimeParams::Provider& entry, ProviderLease& module) {
        const char* path = entry.providerPath;
        Logger_Log("%s.Retrieving all %s for ->%s.\n", inner, texts.retrieving, path);
        const CardAccess::SlotList list = CardAccess::ListSlots(module.functions(), true);
        // The first call's failure is logged as this walk's severity says, with its own spacing.
        if (list.failed == CardAccess::SlotList::Failed::Count) {
            Logger_Log("%s.[%s].C_GetSlotList() failed ( %08X)  for ->%s.\n", inner, texts.slotListSeverity,
                       static_cast<unsigned>(list.rv), path);
            return true;
        }
        if (list.counted == 0) {
            Logger_Log("%s.None slot with token found for ->%s.\n", inner, path);
            return true;
        }
        // Any other failure after a non-zero count is logged as a warning, whatever severity the
        // walk was given.
        if (list.failed != CardAccess::SlotList::Failed::None) {
            Logger_Log("%s.[WARNING].C_GetSlotList() failed ( %08X) for -> %s.\n", inner,
                       static_cast<unsigned>(list.rv), path);
            return true;
        }
        if (list.slots.empty())
            return true;
        anySlot = true;
        for (CK_SLOT_ID slot : list.slots) {
            if (!visit(module, slot))
                return false;
        }
        return true;
    };
    CardAccess::ForEachModuleUntil(modules, inner, visitModule, CardAccess::Unresponsive::AsNotLoaded);
    return anySlot;
}

// Whether certificate object index of the slot is an X.509 certificate; one that is not is
// logged as skipped.
bool Parses(const char* inner, const ModuleRegistry::Bytes& der, size_t index, CK_SLOT_ID slot)
{
    // d2i_X509 advances the cursor it is given, so it gets a copy of the data pointer; X509Ptr
    // frees the parsed object at once because only success matters here.
    const unsigned char* cursor = der.data();
    if (X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size()))) != nullptr)
        return true;
    Logger_Log("%s.[WARNING].Certificate object ( %d ) in slot %d is not a valid X.509 certificate. Skipped.\n", inner,
               static_cast<int>(index), static_cast<int>(slot));
    return false;
}

size_t SerialDigits(const std::string& serial)
{
    // A leading '-' is not counted, so "-0A1B" and "0A1B" both count 4.
    return !serial.empty() && serial[0] == '-' ? serial.size() - 1 : serial.size();
}

bool Admits(CardRecords::CERTIFICATES_SEARCH_FILTER filter, bool qualified)
{
    switch (filter) {
    case CardRecords::CERTIFICATES_ALL:
        return true;
    case CardRecords::CERTIFICATES_QUALIFIED:
        return qualified;
    case CardRecords::CERTIFICATES_NON_QUALIFIED:
        return !qualified;
    }
    // A filter value outside the three enumerators admits nothing.
    return false;
}

// The certificate objects of a slot's token, and its token information where tokenInfo is
// given; each failing call logged as a warning, and false then.
bool ReadSlotCertificates(const char* inner, const ProviderLease& module, CK_SLOT_ID slot, CK_TOKEN_INFO* tokenInfo,
                          std::vector<ModuleRegistry::CERTIFICATE>& list)
{
    CK_FUNCTION_LIST_PTR p11 = module.functions();
    const auto warn = [&](const char* call, CK_RV rv) {
        Logger_Log("%s.[WARNING].%s() failed ( %08X) for slot %d.\n", inner, call, static_cast<unsigned>(rv),
                   static_cast<int>(slot));
        return false;
    };
    // The slot information is fetched but never read; only the call's success decides whether the
    // slot is used.
    CK_SLOT_INFO slotInfo {};
    if (const CK_RV rv = p11->C_GetSlotInfo(slot, &slotInfo); rv != CKR_OK)
        return warn("C_GetSlotInfo", rv);
    if (tokenInfo != nullptr) {
        if (const CK_RV rv = p11->C_GetTokenInfo(slot, tokenInfo); rv != CKR_OK)
            return warn("C_GetTokenInfo", rv);
    }
    // The session is local to this call, so every certificate is read before it returns.
    ModuleRegistry::Session session;
    if (const TokenResult opened = session.open(p11, slot); !opened.ok())
        return warn("C_OpenSession", opened.rv());
    if (const TokenResult read = ModuleRegistry::ReadCertificatesList(session.handle(), list, p11); !read.ok())
        return warn("ReadCertificatesList", read.rv());
    return true;
}

} // namespace

// Returns WalkSlots' result, which says whether any slot was seen, not whether a match was found;
// found is set only on a match and left as it was otherwise.
bool FindCertificateCard(CardAccess::ModuleList modules, const char* inner, const std::vector<unsigned char>& requested,
                         std::optional<CertificateCard>& found)
{
    // Here a failed first slot list is only a warning, while the certificate listing logs it as an
    // error.
    const WalkTexts texts {"certificates", "WARNING"};
    return WalkSlots(modules, inner, texts, [&](const ProviderLease& module, CK_SLOT_ID slot) {
        CK_TOKEN_INFO tokenInfo {};
        std::vector<ModuleRegistry::CERTIFICATE> list;
        // A slot that cannot be read is skipped and the walk goes on to the next slot.
        if (!ReadSlotCertificates(inner, module, slot, &tokenInfo, list))
            return true;
        Logger_Log("%s.Retrieving all certificates ( %d ) for slot -> %d.\n", inner, static_cast<int>(list.size()),
                   static_cast<int>(slot));

        const ModuleRegistry::CERTIFICATE* match = nullptr;
        // The first entry whose DER bytes equal the request and that also parses wins; later
        // duplicates in the slot are not looked at.
        for (size_t i = 0; i < list.size() && match == nullptr; ++i) {
            if (list[i].value != requested)
                continue;
            // Its key type comes from the certificate itself.
            if (!Parses(inner, list[i].value, i, slot))
                continue;
            match = &list[i];
        }
        if (match == nullptr) {
            if (!list.empty())
                Logger_Log("%s. None certificate found that matches given certificate for slot -> %d.\n", inner,
                           static_cast<int>(slot));
            return true;
        }
        Logger_Log("%s. Certificate match in slot %d. Continue to do signatures...\n", inner, static_cast<int>(slot));
        found.emplace();
        found->modulePath = module->path;
        found->slot = slot;
        found->tokenInfo = tokenInfo;
        found->certificate = *match;
        found->holder =
            DisplayText::Clean(ModuleRegistry::CertificateRecord(match->value).subject, MAX_SHOWN_CHARACTERS);
        // Returning false ends the walk, so a certificate present on two cards resolves to the
        // first one in module order, then slot order.
        return false;
    });
}

// Looks for the card saved in found among this module's slots, again with tokens present. On true,
// slot names the card and session is open on it. failure keeps the last problem seen, so a false
// result can be reported; on true it may still hold an earlier candidate's failure.
bool FindAgain(const char* inner, const ProviderLease& module, const CertificateCard& found, CK_SLOT_ID& slot,
               ModuleRegistry::Session& session, TokenResult& failure)
{
    CK_FUNCTION_LIST_PTR p11 = module.functions();
    CardAccess::SlotList list = CardAccess::ListSlots(p11, true);
    // No slot, or too many to believe, is a card that is gone; a failed call says why.
    const bool callFailed =
        list.failed == CardAccess::SlotList::Failed::Count || list.failed == CardAccess::SlotList::Failed::Ids;
    // When the call itself did not fail (no slot, or too many), failure stays CKR_OK, so a card
    // that is gone is told apart from a failing module.
    failure = TokenResult::FromModule(callFailed ? list.rv : CKR_OK, "C_GetSlotList");
    if (list.failed != CardAccess::SlotList::Failed::None)
        return false;
    // The loop does not depend on the saved slot number: a card is recognised by its token
    // information, so it is found even if it now sits in another slot.
    CardAccess::PreferSlot(list.slots, found.slot);
    for (const CK_SLOT_ID candidate : list.slots) {
        CK_TOKEN_INFO info {};
        if (const CK_RV rv = p11->C_GetTokenInfo(candidate, &info); rv != CKR_OK) {
            failure = TokenResult::FromModule(rv, "C_GetTokenInfo").InSlot(candidate);
            continue;
        }
        if (!CardAccess::SameCard(info, found.tokenInfo))
            continue;
        // Each candidate reuses the caller's session object; on the matching candidate it is left
        // open for the signing that follows.
        if (const TokenResult opened = session.open(p11, candidate); !opened.ok()) {
            Logger_Log("%s.[WARNING].C_OpenSession() failed ( %08X) for slot %d.\n", inner,
                       static_cast<unsigned>(opened.rv()), static_cast<int>(candidate));
            failure = opened;
            continue;
        }
        std::vector<ModuleRegistry::CERTIFICATE> list;
        const TokenResult read = ModuleRegistry::ReadCertificatesList(session.handle(), list, p11);
        if (read.ok()) {
            for (const ModuleRegistry::CERTIFICATE& certificate : list) {
                // Both the value and the id must match, so an object holding the same certificate
                // under a different id is not taken.
                if (certificate.value == found.certificate.value && certificate.id == found.certificate.id) {
                    slot = candidate;
                    return true;
                }
            }
        } else {
            failure = read;
        }
    }
    return false;
}

TokenResult GetCertificatesList(CardAccess::ModuleList modules, bool keyPresent,
                                CardRecords::CERTIFICATES_SEARCH_FILTER filter,
                                std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates)
{
    static const char* const outer = "TokenToolsPKCS11Signer::GetCertificatesList()";
    static const char* const inner = "TokensToolsPKCS11Signer::_GetCertificatesList()";
    const LogScope outerScope(outer);
    const LogScope innerScope(inner);
    // The listing is the same whether or not the server asks for certificates with keys.
    static_cast<void>(keyPresent);
    // Cleared first so the result holds only what this walk finds.
    certificates.clear();

    const WalkTexts texts {"required data", "ERROR"};
    WalkSlots(modules, inner, texts, [&](const ProviderLease& module, CK_SLOT_ID slot) {
        std::vector<ModuleRegistry::CERTIFICATE> list;
        if (!ReadSlotCertificates(inner, module, slot, nullptr, list))
            return true;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!Parses(inner, list[i].value, i, slot))
                continue;
            CardRecords::CERTIFICATE_TO_RETURN record = ModuleRegistry::CertificateRecord(list[i].value);
            // For example, a serial of 64 hexadecimal digits is over the limit of 63 and is
            // skipped.
            if (SerialDigits(record.serial_number) > MAX_SERIAL_DIGITS) {
                Logger_Log("%s.[WARNING].Certificate object ( %d ) in slot %d has a serial number of %d hexadecimal "
                           "digits ( more than %d ). Skipped.\n",
                           inner, static_cast<int>(i), static_cast<int>(slot),
                           static_cast<int>(SerialDigits(record.serial_number)), static_cast<int>(MAX_SERIAL_DIGITS));
                continue;
            }
            Logger_Log("Certificate found.\nIssuer -> %s\nSubject -> %s\nSerial number -> %s\nValid not before -> "
                       "%s\nValid not after -> %s\nIs qualified -> %d\nValue ( base64 ) -> %s\n\n",
                       record.issuer.c_str(), record.subject.c_str(), record.serial_number.c_str(),
                       record.not_before.c_str(), record.not_after.c_str(), record.qualified ? 1 : 0,
                       record.value.c_str());
            // Each certificate is logged before the filter is applied, so the log also shows
            // certificates the filter rejects.
            if (Admits(filter, record.qualified))
                certificates.push_back(std::move(record));
        }
        return true;
    });
    // Always success: failing modules, slots and certificates have only been logged and passed
    // over.
    return {};
}

} // namespace CardSigning
