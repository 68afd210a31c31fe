#pragma once

#include <cstdint>
#include <iosfwd>

#include <p11-kit/pkcs11.h>

// What a token operation ended with. A module's PKCS#11 value and the system's own outcomes are
// kept apart, so no vendor code a module returns can pass for one of ours.
enum class TokenFailure : uint8_t {
    None,   // success
    Module, // a PKCS#11 call returned rv
    // The card lookup.
    CardNotPresent, // cards were there, not this one
    NoCard,         // no card at all
    // A new PUK and PIN against the card's length limits.
    OneAboveLimit,
    OneBelowLimit,
    BothBelowLimit,
    BothAboveLimit,
    BelowAndAboveLimit,
    // Key pairs and certificates.
    KeyNotFound,   // the key pair is not there
    UnusableInput, // a key, certificate or parameter the agent cannot use
    UnknownCurve,  // a curve outside the curve table
    CertificateExists,
    CertificateNotFound,
    // Signing.
    NoToken,            // no card in any signing slot
    CertificateTooLong, // the request's certificate, before any card is touched
    HashTooLong,
    HashLengthMismatch,
    TooManyHashes,
    CardRemoved,      // the card went away during the operation
    ConnectionClosed, // the connection that asked closed: nothing more was asked or signed
};

class [[nodiscard]] TokenResult {
public:
    constexpr TokenResult() = default; // success
    // Implicit, so an operation returns its outcome as it names it.
    constexpr TokenResult(TokenFailure failure)
        : what(failure)
    {
    }
    // A module's value: CKR_OK is success. call names the PKCS#11 function that returned it.
    static constexpr TokenResult FromModule(CK_RV rv, const char* call = nullptr)
    {
        TokenResult result;
        if (rv != CKR_OK) {
            result.what = TokenFailure::Module;
            result.value = rv;
            result.function = call;
        }
        return result;
    }
    // The same result, known to come from the card in this slot.
    constexpr TokenResult InSlot(CK_SLOT_ID slot) const
    {
        TokenResult result = *this;
        result.slotId = slot;
        result.knownSlot = true;
        return result;
    }

    constexpr bool ok() const { return what == TokenFailure::None; }
    constexpr TokenFailure failure() const { return what; }
    // The module's value; CKR_OK for success and for the system's own outcomes.
    constexpr CK_RV rv() const { return value; }
    // The PKCS#11 function that failed, when known.
    constexpr const char* call() const { return function; }
    // The slot of the card it happened on, when known.
    constexpr bool slotKnown() const { return knownSlot; }
    constexpr CK_SLOT_ID slot() const { return slotId; }
    // The number log lines show for this result: the module's value, or the code the system has
    // always logged for its own outcome.
    int64_t code() const;

    friend constexpr bool operator==(const TokenResult& result, TokenFailure failure) { return result.what == failure; }
    // True when a module returned exactly this value (CKR_OK: success).
    friend constexpr bool operator==(const TokenResult& result, CK_RV rv)
    {
        return rv == CKR_OK ? result.ok() : result.what == TokenFailure::Module && result.value == rv;
    }

private:
    TokenFailure what = TokenFailure::None;
    CK_RV value = CKR_OK;
    const char* function = nullptr;
    CK_SLOT_ID slotId = 0;
    bool knownSlot = false;
};

// For test failure messages: the failure and the logged code.
std::ostream& operator<<(std::ostream& out, const TokenResult& result);
