/*
 * Each alias below is a std::unique_ptr whose deleter calls the OpenSSL release function made for
 * that type. Code that creates or decodes an object can then return early on any failed step, and
 * whatever it already made is freed. Buffers that OpenSSL allocates for output, such as DER
 * encodings, get a second deleter that calls OPENSSL_free.
 */
#pragma once

#include <memory>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

// Owners for the OpenSSL objects the agent creates; each releases with its matching free.
template <class T, void (*Free)(T*)>
struct OpenSslFree {
    // Free is a template argument, not a stored pointer, so the deleter has no state and all
    // owners of one type share one deleter type.
    void operator()(T* object) const { Free(object); }
};

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using OsslParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using OsslParamPtr = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM, OSSL_PARAM_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSslFree<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using Asn1GeneralizedTimePtr =
    std::unique_ptr<ASN1_GENERALIZEDTIME, OpenSslFree<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>>;

// Memory OpenSSL allocated for a result (OPENSSL_malloc), released with OPENSSL_free.
struct OpenSslMemoryFree {
    // OPENSSL_free needs only the pointer, so these owners keep no length; the caller keeps that
    // apart.
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
using OpenSslString = std::unique_ptr<char, OpenSslMemoryFree>;
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslMemoryFree>;
