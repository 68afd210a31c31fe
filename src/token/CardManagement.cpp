/*
 * Lists what the PKCS#11 modules and their cards hold: readers, cards, public keys and
 * certificates. The reader and card lists walk every module with ForEachModule and skip slots
 * whose info cannot be read. The key and certificate lists go through ReadFromCard, which finds
 * one card by number under a NestedLogScope and then hands its open session to a read lambda built
 * on ReadList. Each function clears its output vector first, so on failure the caller sees an
 * empty or partly filled list.
 */
#include "token/CardManagement.h"

#include "token/AttributeHelpers.h"
#include "token/CardLookup.h"
#include "token/TokenObjects.h"
#include "util/Base64Utils.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/ResultMemo.h"

#include <algorithm>
#include <string>

namespace CardManagement {

using namespace CardAccess;

namespace {

// A linear search that keeps first-seen order and drops duplicates.
void AddOnce(std::vector<std::string>& names, const std::string& name)
{
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

std::string Base64(const std::vector<unsigned char>& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

// The card announces a certificate block of L bytes, 257 to 4095, as 0xFFFF0000 | L.
bool AnnouncedBlock(CK_ULONG maxRwSessionCount, CK_ULONG& length)
{
    // The top 16 bits must all be set. For example, 0xFFFF0400 announces 1024 bytes, while
    // 0xFFFF0100 gives 256, which is below the range and rejected.
    if ((maxRwSessionCount >> 16) != 0xFFFF)
        return false;
    length = maxRwSessionCount & 0xFFFF;
    return length >= 0x101 && length <= 0xFFF;
}

std::string Model(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info)
{
    std::string model = ModuleRegistry::PKCS11StringToAsciizString(info.model, sizeof info.model);
    // The module's count is capped at MAX_CARD_MODELS so the loop stays inside supportedCards.
    const uint32_t count = std::min<uint32_t>(entry.supportedCardCount, RuntimeParams::MAX_CARD_MODELS);
    // A module that lists no supported models reports every model as it is; otherwise a model must
    // match one of them exactly, or it becomes "unknown".
    if (count == 0)
        return model;
    for (uint32_t i = 0; i < count; ++i) {
        if (model == entry.supportedCards[i])
            return model;
    }
    return "unknown";
}

// Decoding a certificate with OpenSSL 3 costs far more than the card's own answer; a card
// answers with the same certificates every time.
CardRecords::CERTIFICATE_TO_RETURN DescribeRemembered(const std::vector<unsigned char>& der)
{
    static ResultMemo<CardRecords::CERTIFICATE_TO_RETURN, 64, 16384> memo;
    // The key is the whole DER byte string; a hit returns the stored record without calling
    // CertificateRecord.
    return memo.Get(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()),
                    [&der] { return ModuleRegistry::CertificateRecord(der); });
}

// The course both lists of one card's objects share: the entry and exit lines around the card's
// lookup and read. The card is made before the exit lines are due and so closed after them:
// giving the module back may log that it responds again.
TokenResult ReadFromCard(ModuleList modules, const char* outer, const char* inner, const char* cardNumber,
                         LastFailureRule rule,
                         const std::function<TokenResult(const char* inner, FoundCard& card)>& read)
{
    FoundCard card;
    const NestedLogScope scope(outer, inner);
    const TokenResult result = FindCard(modules, inner, cardNumber, rule, card);
    // A failed lookup is returned as it is, and read is never called.
    if (!result.ok())
        return result;
    return read(inner, card);
}

// One of the object layer's list reads on the card's session; a failure is logged with what was
// read and answered as its search's result.
template <class Record>
TokenResult ReadList(const char* inner, const char* what,
                     TokenResult (*reader)(CK_SESSION_HANDLE, std::vector<Record>&, CK_FUNCTION_LIST_PTR),
                     FoundCard& card, std::vector<Record>& list)
{
    // The reader works on the found card's session handle with the module's function list.
    const TokenResult read = reader(card.session.handle(), list, card.module.functions());
    if (read.ok())
        return {};
    Logger_Log("%s.[ERROR].%s() failed ( %08X) for slot %d.\n", inner, what, static_cast<unsigned>(read.rv()),
               static_cast<int>(card.slot));
    // A failed read is returned tagged with its slot.
    return read.InSlot(card.slot);
}

} // namespace

TokenResult GetReadersList(ModuleList modules, std::vector<CardRecords::READER_INFO_TO_RETURN>& readers)
{
    static const char* const inner = "TokensToolsPKCS11Taviro::_GetReadersList()";
    const NestedLogScope scope("TokenToolsPKCS11Taviro::GetReadersList()", inner);
    readers.clear();

    // withCard collects the readers seen in the token-present pass, all those seen in the pass
    // over every slot.
    std::vector<std::string> withCard;
    std::vector<std::string> all;
    ForEachModule(modules, inner, [&](const RuntimeParams::Provider& entry, ModuleRegistry::ProviderLease& module) {
        Logger_Log("%s.Retrieving all required data for ->%s.\n", inner, entry.providerPath);
        for (bool tokenPresent : {true, false}) {
            std::vector<CK_SLOT_ID> slots;
            // A slot-list failure ends this module's turn, including its second pass if the first
            // one failed.
            if (!GetSlotList(module, tokenPresent, inner, slots).ok())
                return;
            if (slots.empty())
                Logger_Log(tokenPresent ? "%s.None slot with token found for ->%s.\n"
                                        : "%s.None slot without token found for ->%s.\n",
                           inner, entry.providerPath);
            for (CK_SLOT_ID slot : slots) {
                CK_SLOT_INFO info {};
                if (!GetSlotInfo(module, slot, inner, info).ok())
                    continue;
                AddOnce(tokenPresent ? withCard : all, ReaderName(info));
            }
        }
    });

    // Output follows the order of the all-slots pass. A reader is marked present when it also
    // showed up with a token; a name seen only in the token pass is not output.
    for (const std::string& name : all) {
        const bool present = std::find(withCard.begin(), withCard.end(), name) != withCard.end();
        readers.push_back({name, present});
    }
    return {};
}

TokenResult GetCardsList(ModuleList modules, std::vector<CardRecords::CARD_INFO_TO_RETURN>& cards)
{
    static const char* const inner = "TokensToolsPKCS11Taviro::_GetCardsList()";
    const NestedLogScope scope("TokenToolsPKCS11Taviro::GetCardsList()", inner);
    cards.clear();

    ForEachModule(modules, inner, [&](const RuntimeParams::Provider& entry, ModuleRegistry::ProviderLease& module) {
        Logger_Log("%s.Retrieving all cards infos for ->%s.\n", inner, entry.providerPath);
        // The flags must say what the cards say now, not what the module remembers
        // (ReadTokenFresh); a module that cannot restart is logged by its slot list.
        if (entry.triesLeftFromFlags)
            static_cast<void>(ModuleRegistry::Restart(module));
        std::vector<CK_SLOT_ID> slots;
        if (!GetSlotList(module, true, inner, slots).ok())
            return;
        if (slots.empty()) {
            Logger_Log("%s.None slot with token found for ->%s.\n", inner, entry.providerPath);
            return;
        }
        for (CK_SLOT_ID slot : slots) {
            CK_SLOT_INFO slotInfo {};
            CK_TOKEN_INFO tokenInfo {};
            // A slot whose slot info or token info fails is left out of the list.
            if (!GetSlotInfo(module, slot, inner, slotInfo).ok() || !GetTokenInfo(module, slot, inner, tokenInfo).ok())
                continue;

            std::string certificateBlock;
            CK_ULONG blockLength = 0;
            // Only cards that announce a block in ulMaxRwSessionCount get a session and a block
            // read.
            if (AnnouncedBlock(tokenInfo.ulMaxRwSessionCount, blockLength)) {
                // The session lasts only until the end of this block.
                ModuleRegistry::Session session;
                if (const TokenResult opened = session.open(module.functions(), slot); !opened.ok()) {
                    Logger_Log("%s.[WARNING].C_OpenSession() failed ( %08X) for slot %d.\n", inner,
                               static_cast<unsigned>(opened.rv()), static_cast<int>(slot));
                    // A failed session or block read drops the whole card from the list, not just
                    // its block.
                    continue;
                }
                // 4096 bytes holds the largest announced length, 0xFFF = 4095.
                std::vector<unsigned char> block(4096);
                // The block is read with the announced length, and only those bytes are
                // Base64-encoded below.
                const CK_RV rv = module.functions()->C_GenerateRandom(session.handle(), block.data(), blockLength);
                if (rv != CKR_OK) {
                    Logger_Log("%s.[WARNING].C_GenerateRandom() failed ( %08X) for slot %d.\n", inner,
                               static_cast<unsigned>(rv), static_cast<int>(slot));
                    continue;
                }
                certificateBlock = Base64Utils::Encode(block.data(), blockLength);
            }
            Logger_Log("%s.All data for given card for retrieved ok in slot %d.\n", inner, static_cast<int>(slot));

            CardRecords::CARD_INFO_TO_RETURN card;
            card.reader_name = ReaderName(slotInfo);
            card.model = Model(entry, tokenInfo);
            card.number = CardNumber(tokenInfo);
            // internal is the token's blank-padded utcTime field, trimmed.
            card.internal = ModuleRegistry::PKCS11StringToAsciizString(tokenInfo.utcTime, sizeof tokenInfo.utcTime);
            card.min_pin_len = static_cast<int32_t>(tokenInfo.ulMinPinLen);
            card.max_pin_len = static_cast<int32_t>(tokenInfo.ulMaxPinLen);
            card.initialized = (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0;
            // Cards that are not initialized report 0 for both counters instead of reading the
            // token flags.
            card.pin_counter = card.initialized ? PinTriesLeft(entry, tokenInfo) : 0;
            card.puk_counter = card.initialized ? PukTriesLeft(entry, tokenInfo) : 0;
            card.card_certificate = std::move(certificateBlock);
            cards.push_back(std::move(card));
        }
    });
    return {};
}

TokenResult GetPublicKeysList(ModuleList modules, const char* cardNumber,
                              std::vector<CardRecords::PUBLIC_KEY_TO_RETURN>& keys)
{
    keys.clear();
    const auto read = [&](const char* inner, FoundCard& card) {
        // The EC keys are read only once the RSA keys are.
        std::vector<ModuleRegistry::PUBLIC_KEY_INFO_RSA> rsaKeys;
        std::vector<ModuleRegistry::PUBLIC_KEY_INFO_EC> ecKeys;
        // The EC read runs only after the RSA read succeeds; either failure ends the list with
        // that result.
        TokenResult result =
            ReadList(inner, "ReadPublicKeysListRSA", ModuleRegistry::ReadPublicKeysListRSA, card, rsaKeys);
        if (result.ok())
            result = ReadList(inner, "ReadPublicKeysListEC", ModuleRegistry::ReadPublicKeysListEC, card, ecKeys);
        if (!result.ok())
            return result;
        for (const auto& key : rsaKeys)
            keys.push_back({"RSA", static_cast<int32_t>(key.modulusBits), "", Base64(key.spki),
                            key.proof ? Base64(*key.proof) : std::string()});
        for (const auto& key : ecKeys)
            keys.push_back({"EC", 0, ModuleRegistry::ECParamsToECCurveName(key.ecParams.data(), key.ecParams.size()),
                            Base64(key.spki), key.proof ? Base64(*key.proof) : std::string()});
        return TokenResult {};
    };
    return ReadFromCard(modules, "TokensToolsPKCS11Taviro::GetPublicKeys()",
                        "TokensToolsPKCS11Taviro::_GetPublicKeys()", cardNumber, LastFailureRule::Ignore, read);
}

TokenResult GetCertificatesList(ModuleList modules, const char* cardNumber,
                                std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates)
{
    certificates.clear();
    const auto read = [&](const char* inner, FoundCard& card) {
        std::vector<ModuleRegistry::CERTIFICATE> list;
        const TokenResult result =
            ReadList(inner, "ReadCertificatesList", ModuleRegistry::ReadCertificatesList, card, list);
        if (!result.ok())
            return result;
        for (const auto& object : list) {
            // Every certificate is logged, but only those with a qcStatements extension are
            // returned.
            CardRecords::CERTIFICATE_TO_RETURN record = DescribeRemembered(object.value);
            Logger_Log(
                "Certificate found.\nIssuer -> %s\nSubject -> %s\nSerial number -> %s\nValid not before -> %s\nValid "
                "not after -> %s\nIs qualified -> %d\nValue ( base64 ) -> %s\n\n",
                record.issuer.c_str(), record.subject.c_str(), record.serial_number.c_str(), record.not_before.c_str(),
                record.not_after.c_str(), record.qualified ? 1 : 0, record.value.c_str());
            if (record.qualified)
                certificates.push_back(std::move(record));
        }
        return TokenResult {};
    };
    return ReadFromCard(modules, "TokenToolsPKCS11Taviro::GetCertificatesList()",
                        "TokensToolsPKCS11Taviro::_GetCertificatesList()", cardNumber, LastFailureRule::Apply, read);
}

} // namespace CardManagement
