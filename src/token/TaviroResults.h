#pragma once

#include <cstdint>

// The token layer's own results for the card-management protocol; all lie above every PKCS#11
// value, which the layer passes up unchanged.
namespace TokenToolsPKCS11Taviro {

inline constexpr int64_t RESULT_CARD_NOT_PRESENT = 0x80000001;
inline constexpr int64_t RESULT_NO_CARD = 0x80000002;

// Decryption failures: the first credential alone, a later one alone, two, all three.
inline constexpr int64_t RESULT_DECRYPT_FIRST = 0x80000003;
inline constexpr int64_t RESULT_DECRYPT_OTHER = 0x80000004;
inline constexpr int64_t RESULT_DECRYPT_TWO = 0x80000005;
inline constexpr int64_t RESULT_DECRYPT_THREE = 0x80000006;

// Credentials too long: the first alone, a later one alone, two, all three.
inline constexpr int64_t RESULT_TOO_LONG_FIRST = 0x8000000B;
inline constexpr int64_t RESULT_TOO_LONG_OTHER = 0x8000000C;
inline constexpr int64_t RESULT_TOO_LONG_TWO = 0x8000000D;
inline constexpr int64_t RESULT_TOO_LONG_THREE = 0x8000000E;

// New PUK and PIN against the card's length limits.
inline constexpr int64_t RESULT_ONE_ABOVE_LIMIT = 0x80000008;
inline constexpr int64_t RESULT_ONE_BELOW_LIMIT = 0x80000011;
inline constexpr int64_t RESULT_BOTH_BELOW_LIMIT = 0x80000012;
inline constexpr int64_t RESULT_BOTH_ABOVE_LIMIT = 0x80000013;
inline constexpr int64_t RESULT_BELOW_AND_ABOVE_LIMIT = 0x80000014;

} // namespace TokenToolsPKCS11Taviro
