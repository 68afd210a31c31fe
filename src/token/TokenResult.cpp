/*
 * Maps each TokenResult to the one number log lines carry, and prints a result for test failure
 * messages. code() passes a module's CK_RV through unchanged and gives each of the system's own
 * outcomes a fixed code. operator<< joins that code with the failure, the failing call and the
 * slot when they are known.
 */
#include "token/TokenResult.h"

#include <p11-kit/p11-kit.h>

#include <ostream>

int64_t TokenResult::code() const
{
    switch (what) {
    case TokenFailure::None:
        return CKR_OK;
    // A module failure keeps the module's exact value, so a vendor code shows in logs just as the
    // module returned it.
    case TokenFailure::Module:
        return static_cast<int64_t>(value);
    case TokenFailure::CardNotPresent:
        return 0x80000001;
    case TokenFailure::NoCard:
    // Both outcomes share one logged code, so a log line cannot tell them apart.
    case TokenFailure::NoToken:
        return 0x80000002;
    case TokenFailure::OneAboveLimit:
        return 0x80000008;
    case TokenFailure::CertificateNotFound:
        return 0x8000000F;
    case TokenFailure::CertificateExists:
        return 0x80000010;
    case TokenFailure::OneBelowLimit:
        return 0x80000011;
    case TokenFailure::BothBelowLimit:
        return 0x80000012;
    case TokenFailure::BothAboveLimit:
        return 0x80000013;
    case TokenFailure::BelowAndAboveLimit:
        return 0x80000014;
    case TokenFailure::CertificateTooLong:
        return 0x80000020;
    case TokenFailure::HashTooLong:
        return 0x80000021;
    case TokenFailure::HashLengthMismatch:
        return 0x80000022;
    case TokenFailure::TooManyHashes:
        return 0x80000023;
    case TokenFailure::CardRemoved:
        return 0x80000024;
    case TokenFailure::ConnectionClosed:
        return 0x80000025;
    // These have always been logged under the PKCS#11 value whose meaning is nearest.
    case TokenFailure::KeyNotFound:
        return CKR_KEY_NEEDED;
    case TokenFailure::UnusableInput:
        return CKR_DATA_INVALID;
    case TokenFailure::UnknownCurve:
        return CKR_ARGUMENTS_BAD;
    }
    // Reached only for a value outside the enumeration, since every enumerator has a case above.
    return CKR_GENERAL_ERROR;
}

std::ostream& operator<<(std::ostream& out, const TokenResult& result)
{
    // std::dec restores decimal, so the slot number and any later output on the stream are not
    // printed in hex.
    out << "TokenResult(failure " << static_cast<int>(result.failure()) << ", code 0x" << std::hex << result.code()
        << std::dec;
    if (result.failure() == TokenFailure::Module)
        out << " " << p11_kit_strerror(result.rv());
    if (result.call() != nullptr)
        out << ", " << result.call();
    if (result.slotKnown())
        out << ", slot " << result.slot();
    return out << ")";
}
