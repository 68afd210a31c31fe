#pragma once

#include <cstdint>
#include <string>

// What token operations report to the command layer: plain values, one record per reader,
// card, key, certificate or signature. Operations that fill a vector empty it first and append
// in the order they found things.
namespace CardRecords {

struct READER_INFO_TO_RETURN {
    std::string name; // slot description without trailing blanks; unique within one result
    bool card_present = false;
};

struct CARD_INFO_TO_RETURN {
    std::string reader_name;
    std::string model;    // configured model name, the token's own, or "unknown"
    std::string number;   // serial number without trailing blanks: how every operation addresses the card
    std::string internal; // the token's utcTime field without trailing blanks
    int32_t min_pin_len = 0;
    int32_t max_pin_len = 0;
    bool initialized = false;
    int32_t pin_counter = 0;      // tries left, reported by the card in the firmware version's minor byte
    int32_t puk_counter = 0;      // tries left, reported by the card in the hardware version's minor byte
    std::string card_certificate; // Base64; empty when the token announces none
};

struct PUBLIC_KEY_TO_RETURN {
    std::string type;                // "RSA" or "EC"
    int32_t length = 0;              // RSA modulus bits; 0 for EC
    std::string curve;               // EC curve name from the curve table; empty when unknown or RSA
    std::string value;               // Base64 of the DER SubjectPublicKeyInfo
    std::string proof_of_generation; // Base64 of the vendor attribute; empty when absent
};

struct CERTIFICATE_TO_RETURN {
    std::string serial_number; // upper-case hex, no leading zeros
    bool qualified = false;
    std::string issuer;     // commonName
    std::string subject;    // commonName
    std::string not_before; // YYYY-MM-DD hh:mm:ss
    std::string not_after;
    std::string value; // Base64 of the DER certificate
};

struct SIGNATURE_TO_RETURN {
    std::string hash;      // as the request gave it
    std::string signature; // Base64
};

// Fixed underlying types: a value outside the enumerators is a defined value that the signing
// operations refuse, not undefined behaviour.
enum CERTIFICATES_SEARCH_FILTER : int32_t {
    CERTIFICATES_ALL = 0,
    CERTIFICATES_QUALIFIED = 1,
    CERTIFICATES_NON_QUALIFIED = 2,
};

enum HASH_TYPE : int32_t {
    HASH_SHA1 = 0,
    HASH_SHA256 = 1,
    HASH_SHA384 = 2,
    HASH_SHA512 = 3,
};

} // namespace CardRecords
