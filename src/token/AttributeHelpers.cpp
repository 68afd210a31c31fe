/*
 * Turns what PKCS#11 tokens store into the texts of the result records. It trims blank-padded
 * token fields, maps DER curve parameters to protocol curve names and back through one fixed
 * table, and decodes certificates with OpenSSL. CertificateRecord parses the DER once, then
 * ReadName reads the issuer and subject, FormatASN1Time the validity dates, SerialNumber the
 * serial and CertIsQualified the qcStatements extension. OpenSSL allocations are held in the
 * OpenSslPtr wrappers, so they are released on every return path.
 */
#include "token/AttributeHelpers.h"

#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <openssl/objects.h>

namespace ModuleRegistry {

namespace {

// der is compared whole, length included, against a token's parameter bytes.
struct CurveName {
    std::vector<unsigned char> der;
    const char* name;
};

// Order matters: lookups take the first match. "P-512" is what the protocol calls secp521r1.
const std::array<CurveName, 7>& CurvesNames()
{
    // Built on the first call and shared by every later lookup.
    static const std::array<CurveName, 7> curvesNames = {{
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, "secp256k1"},
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "P-256"},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, "P-384"},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, "P-512"},
        {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1"},
        {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1"},
        {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1"},
    }};
    return curvesNames;
}

// ASN1_STRING_to_UTF8 allocates the output; on a negative length out is left untouched and the
// caller decides what to do.
bool ToUtf8(const ASN1_STRING* value, std::string& out)
{
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return false;
    OpenSslBytes owned(utf8);
    // The length comes from the conversion, so zero bytes inside the value are kept.
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    return true;
}

// Only the first entry with this NID is read; when there is none, out keeps what it held (ReadName
// clears it first), and a conversion failure clears it.
void FirstOf(X509_NAME* name, int nid, std::string* out)
{
    if (out == nullptr)
        return;
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return;
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    if (!ToUtf8(X509_NAME_ENTRY_get_data(entry), *out))
        out->clear();
}

std::string Label(const ASN1_OBJECT* type)
{
    // Known objects get their short name, such as "CN"; unknown ones fall through to dotted
    // numeric text.
    const int nid = OBJ_obj2nid(type);
    if (nid != NID_undef) {
        if (const char* shortName = OBJ_nid2sn(nid))
            return shortName;
    }
    char dotted[128];
    // The final 1 asks for numeric form only; an OID longer than the buffer is cut short, and a
    // failure gives an empty label.
    const int length = OBJ_obj2txt(dotted, sizeof dotted, type, 1);
    if (length <= 0)
        return {};
    // Older OpenSSL builds do not know this one by name.
    if (std::strcmp(dotted, "2.5.4.97") == 0)
        return "organizationIdentifier";
    return dotted;
}

void ReadName(X509_NAME* name, std::string* organization, std::string* organizationalUnit, std::string* email,
              std::string* listing, std::string* commonName)
{
    // Every wanted output is emptied first, so a null name leaves them all empty.
    for (std::string* out : {organization, organizationalUnit, email, listing, commonName}) {
        if (out != nullptr)
            out->clear();
    }
    if (name == nullptr)
        return;
    // The listing is built only when asked for; entries that do not convert to UTF-8 are skipped
    // rather than ending the walk.
    if (listing != nullptr) {
        for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
            X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
            std::string value;
            if (!ToUtf8(X509_NAME_ENTRY_get_data(entry), value))
                continue;
            *listing += Label(X509_NAME_ENTRY_get_object(entry)) + "=" + value + "\n";
        }
    }
    FirstOf(name, NID_organizationName, organization);
    FirstOf(name, NID_organizationalUnitName, organizationalUnit);
    FirstOf(name, NID_pkcs9_emailAddress, email);
    FirstOf(name, NID_commonName, commonName);
}

std::string SerialNumber(X509* certificate)
{
    // The serial becomes a BIGNUM and then hex text; a failure at either step gives an empty
    // string.
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!serial)
        return {};
    OpenSslString hex(BN_bn2hex(serial.get()));
    return hex ? std::string(hex.get()) : std::string();
}

} // namespace

// Stops at the first zero byte or at length, then drops trailing blanks; a 32-byte field holding
// "ABC" followed by 29 blanks gives "ABC".
std::string PKCS11StringToAsciizString(const unsigned char* src, size_t length)
{
    const auto* text = reinterpret_cast<const char*>(src);
    size_t end = 0;
    while (end < length && text[end] != '\0')
        ++end;
    while (end > 0 && text[end - 1] == ' ')
        --end;
    return std::string(text, end);
}

std::string ECParamsToECCurveName(const unsigned char* params, size_t length)
{
    for (const CurveName& curve : CurvesNames()) {
        // The sizes are compared first, so params is read only up to length; the first entry that
        // matches wins.
        if (curve.der.size() == length && std::equal(curve.der.begin(), curve.der.end(), params))
            return curve.name;
    }
    return {};
}

std::vector<unsigned char> ECCurveNameToECParams(const std::string& name)
{
    for (const CurveName& curve : CurvesNames()) {
        // An exact, case-sensitive match, so "p-256" is unknown and gives empty parameters.
        if (name == curve.name)
            return curve.der;
    }
    return {};
}

void CertificateGetIssuer(X509* certificate, std::string* organization, std::string* organizationalUnit,
                          std::string* email, std::string* listing, std::string* commonName)
{
    ReadName(certificate ? X509_get_issuer_name(certificate) : nullptr, organization, organizationalUnit, email,
             listing, commonName);
}

bool CertificateGetOwner(X509* certificate, std::string* organization, std::string* organizationalUnit,
                         std::string* email, std::string* listing, std::string* commonName)
{
    X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    ReadName(subject, organization, organizationalUnit, email, listing, commonName);
    return subject != nullptr;
}

std::string FormatASN1Time(const ASN1_TIME* time)
{
    if (time == nullptr)
        return {};
    // Both UTCTime and GeneralizedTime are turned into GeneralizedTime, which starts with 14
    // digits YYYYMMDDhhmmss; anything shorter gives an empty string.
    Asn1GeneralizedTimePtr general(ASN1_TIME_to_generalizedtime(time, nullptr));
    if (!general || ASN1_STRING_length(general.get()) < 14)
        return {};
    const std::string digits(reinterpret_cast<const char*>(ASN1_STRING_get0_data(general.get())), 14);
    // Fractions and the zone suffix after the 14 digits are dropped.
    return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " + digits.substr(8, 2) + ":"
           + digits.substr(10, 2) + ":" + digits.substr(12, 2);
}

bool CertIsQualified(X509* certificate)
{
    if (certificate == nullptr)
        return false;
    // A start index of -1 searches from the first extension, and any index of 0 or more means the
    // extension is present.
    return X509_get_ext_by_NID(certificate, NID_qcStatements, -1) >= 0;
}

CardRecords::CERTIFICATE_TO_RETURN CertificateRecord(const std::vector<unsigned char>& der)
{
    const unsigned char* cursor = der.data();
    // d2i_X509 gives null for bytes it cannot parse; every helper below accepts a null
    // certificate.
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    CardRecords::CERTIFICATE_TO_RETURN record;
    std::string listing;
    // Each ReadName call clears listing, so it ends up holding only the subject's entries, and the
    // record keeps neither listing.
    CertificateGetIssuer(certificate.get(), nullptr, nullptr, nullptr, &listing, &record.issuer);
    CertificateGetOwner(certificate.get(), nullptr, nullptr, nullptr, &listing, &record.subject);
    if (certificate) {
        record.not_before = FormatASN1Time(X509_get0_notBefore(certificate.get()));
        record.not_after = FormatASN1Time(X509_get0_notAfter(certificate.get()));
        record.serial_number = SerialNumber(certificate.get());
    }
    // A certificate that did not parse counts as not qualified.
    record.qualified = CertIsQualified(certificate.get());
    record.value = Base64Utils::Encode(der.data(), der.size());
    return record;
}

} // namespace ModuleRegistry
