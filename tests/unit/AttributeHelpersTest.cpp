/*
 * Tests the helpers that turn PKCS#11 and X.509 data into text: fixed-width PKCS#11 strings, the
 * table between EC curve names and their DER parameters, the owner and issuer name fields, ASN.1
 * times, the qualified-certificate check, and the certificate record built from DER bytes. Test
 * certificates are either assembled in memory with OpenSSL or produced by the shared certificate
 * factory.
 */
#include "token/AttributeHelpers.h"
#include "CertificateFactory.h"
#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

using namespace ModuleRegistry;

namespace {

// Reads two hex digits per byte and ignores an odd final digit; a pair that does not begin with a
// hex digit makes std::stoi throw.
std::vector<unsigned char> Hex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Text(const unsigned char* bytes, size_t length)
{
    return PKCS11StringToAsciizString(bytes, length);
}

// A certificate with the given subject entries (label, value) and issuer CN.
X509Ptr Certificate(const std::vector<std::pair<std::string, std::string>>& subject, bool qualified)
{
    // Only the subject, the issuer organization and, when asked for, the qcStatements extension
    // are set; the certificate carries no key, serial number or validity.
    X509Ptr certificate(X509_new());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& [label, value] : subject)
        X509_NAME_add_entry_by_txt(name, label.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(certificate.get());
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CA Org"), -1, -1, 0);
    if (qualified)
        TestSupport::AddQcStatements(certificate.get());
    return certificate;
}

} // namespace

TEST(AttributeHelpers, Pkcs11TextFieldsLoseTrailingBlanksAndEndAtAZeroByte)
{
    const unsigned char full[] = "0123456789ABCDEF";
    EXPECT_EQ(Text(full, 16), "0123456789ABCDEF");
    const unsigned char padded[] = "0012            ";
    EXPECT_EQ(Text(padded, 16), "0012");
    // The zero byte ends the text first, and the blanks before it are then trimmed, so the inner
    // space of "ab cd" survives.
    const unsigned char inner[] = "ab cd  \0xyz     ";
    EXPECT_EQ(Text(inner, 16), "ab cd");
    const unsigned char blanks[] = "                ";
    EXPECT_EQ(Text(blanks, 16), "");
    const unsigned char tabs[] = "ab\t             ";
    EXPECT_EQ(Text(tabs, 16), "ab\t"); // blanks only
}

TEST(AttributeHelpers, CurveTableBothWays)
{
    const struct {
        const char* name;
        const char* der;
    } table[] = {
        {"secp256k1", "06052B8104000A"},
        {"P-256", "06082A8648CE3D030107"},
        {"P-384", "06052B81040022"},
        {"P-512", "06052B81040023"},
        {"brainpoolP256r1", "06092B2403030208010107"},
        {"brainpoolP384r1", "06092B240303020801010B"},
        {"brainpoolP512r1", "06092B240303020801010D"},
    };
    // Each entry must convert both ways, so the one table checks the name-to-parameters and
    // parameters-to-name directions together.
    for (const auto& entry : table) {
        const auto der = Hex(entry.der);
        EXPECT_EQ(ECParamsToECCurveName(der.data(), der.size()), entry.name);
        EXPECT_EQ(ECCurveNameToECParams(entry.name), der);
    }
    // Parameters missing from the table, and a table entry cut short, both map to an empty name.
    const auto secp224r1 = Hex("06052B81040021");
    EXPECT_EQ(ECParamsToECCurveName(secp224r1.data(), secp224r1.size()), "");
    const auto truncated = Hex("06082A8648CE3D0301");
    EXPECT_EQ(ECParamsToECCurveName(truncated.data(), truncated.size()), "");
    // Names are matched exactly: a different case, a trailing space, the empty name and a name
    // outside the table all give empty parameters.
    for (const char* unknown : {"p-256", "P-521", "", "P-256 "})
        EXPECT_TRUE(ECCurveNameToECParams(unknown).empty()) << unknown;
}

TEST(AttributeHelpers, NamesListEveryAttributeAndPickTheFirstOfEachKind)
{
    X509Ptr certificate = Certificate({{"C", "DE"},
                                       {"O", "Example"},
                                       {"CN", "Test User"},
                                       {"CN", "Second"},
                                       {"2.5.4.97", "VATDE-123"},
                                       {"1.2.3.4.5", "custom"},
                                       {"emailAddress", "u@example.org"},
                                       {"OU", "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"}},
                                      false);
    // organization starts as "old" to show that the call overwrites it; the other outputs start
    // empty.
    std::string organization = "old", unit, email, listing, commonName;
    EXPECT_TRUE(CertificateGetOwner(certificate.get(), &organization, &unit, &email, &listing, &commonName));
    EXPECT_EQ(organization, "Example");
    EXPECT_EQ(unit, "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87");
    EXPECT_EQ(email, "u@example.org");
    EXPECT_EQ(commonName, "Test User");
    // The listing has one label=value line per subject entry, in certificate order and including
    // the second CN. Attributes OpenSSL knows are written by name, while 1.2.3.4.5 keeps its
    // dotted number. The single fields take the first entry of each kind, so commonName is "Test
    // User".
    EXPECT_EQ(listing, "C=DE\nO=Example\nCN=Test User\nCN=Second\norganizationIdentifier=VATDE-123\n1.2.3.4.5=custom\n"
                       "emailAddress=u@example.org\nOU=Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\n");

    std::string issuerName = "old";
    // Null pointers skip those outputs. organization is reused, so it must now hold the issuer's
    // O, replacing the subject's.
    CertificateGetIssuer(certificate.get(), &organization, nullptr, nullptr, nullptr, &issuerName);
    EXPECT_EQ(organization, "CA Org");
    EXPECT_EQ(issuerName, ""); // the issuer has no commonName
}

TEST(AttributeHelpers, TimesAreWrittenAsDateAndTime)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"491231235959Z", "2049-12-31 23:59:59"},
        {"500101000000Z", "1950-01-01 00:00:00"},
        {"20311224090500Z", "2031-12-24 09:05:00"},
    };
    // Two-digit years follow the UTCTime split at 50, so 49 reads as 2049 and 50 as 1950; the
    // four-digit form is read as written.
    for (const auto& c : cases) {
        ASN1_TIME* time = ASN1_TIME_new();
        ASSERT_EQ(ASN1_TIME_set_string(time, c.text), 1) << c.text;
        EXPECT_EQ(FormatASN1Time(time), c.expected);
        ASN1_TIME_free(time);
    }
    // A null time gives empty text.
    EXPECT_EQ(FormatASN1Time(nullptr), "");
}

TEST(AttributeHelpers, QualifiedMeansAQcStatementsExtension)
{
    EXPECT_TRUE(CertIsQualified(Certificate({{"CN", "Q"}}, true).get()));
    EXPECT_FALSE(CertIsQualified(Certificate({{"CN", "N"}}, false).get()));
    // A null certificate counts as not qualified.
    EXPECT_FALSE(CertIsQualified(nullptr));
}

TEST(AttributeHelpers, CertificateRecordsReadWhatTheDerHoldsAndKeepTheValue)
{
    // The factory's certificate is self-signed, has serial 0x1A2B and is qualified; the serial
    // comes back as uppercase hex without a prefix.
    const TestSupport::Bytes der = TestSupport::MakeCertificate("Jan Kowalski", 0x1A2B, true);
    const CardRecords::CERTIFICATE_TO_RETURN record = CertificateRecord(der);
    EXPECT_EQ(record.subject, "Jan Kowalski");
    EXPECT_EQ(record.issuer, "Jan Kowalski"); // self-signed
    EXPECT_EQ(record.serial_number, "1A2B");
    EXPECT_TRUE(record.qualified);
    // Nineteen characters is the "YYYY-MM-DD hh:mm:ss" form checked above; the exact times are not
    // fixed by this test.
    EXPECT_EQ(record.not_before.size(), 19u);
    EXPECT_EQ(record.not_after.size(), 19u);
    // value is the Base64 of the whole input.
    EXPECT_EQ(record.value, Base64Utils::Encode(der.data(), der.size()));

    // Bytes that are no certificate still have a record: the value alone.
    const TestSupport::Bytes junk = {0x30, 0x03, 0x02, 0x01};
    const CardRecords::CERTIFICATE_TO_RETURN empty = CertificateRecord(junk);
    EXPECT_TRUE(empty.subject.empty() && empty.issuer.empty() && empty.serial_number.empty());
    EXPECT_TRUE(empty.not_before.empty() && empty.not_after.empty());
    EXPECT_FALSE(empty.qualified);
    EXPECT_EQ(empty.value, "MAMCAQ==");
    // Empty input gives an empty value.
    EXPECT_EQ(CertificateRecord({}).value, "");
}
