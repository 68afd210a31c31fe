#pragma once

#include <cstddef>
#include <vector>

// DER SubjectPublicKeyInfo structures rebuilt from the raw key parts a token hands out. An empty
// result is the only sign of failure.
namespace PublicKeyUtilsSubjectPublicKeyInfo {

// RSA key of this modulus (unsigned big-endian) with the public exponent 65537.
std::vector<unsigned char> GetDER(const std::vector<unsigned char>& modulus);

// EC key from DER domain parameters (a named curve's object identifier) and a DER OCTET STRING
// holding the point, as CKA_EC_PARAMS and CKA_EC_POINT carry them. The point keeps its form.
std::vector<unsigned char> GetDER(const unsigned char* params, size_t paramsLength, const unsigned char* point,
                                  size_t pointLength);

} // namespace PublicKeyUtilsSubjectPublicKeyInfo
