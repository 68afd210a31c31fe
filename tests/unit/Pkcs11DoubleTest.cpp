// Keeps the PKCS#11 test double honest: it must answer the agent's call patterns the way a
// module does. Each test loads its own copy of the module and goes through its function list.

#include "../pkcs11-double/Pkcs11Double.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>
// The header's compatibility spellings would rename ordinary words below.
#undef value
#undef count

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Drives a private copy of the PKCS#11 double through the call patterns the agent uses, and checks
// both the PKCS#11 answers and the state the double reports through its control functions.
// LoadedDouble loads a copy of the module, and the fixture initialises it the way the agent does.
// Each test then describes slots, tokens, objects and injected failures with describe or fail,
// calls the standard function list, and reads counters, PIN tries, sessions and kept templates
// back through get, objectCount, objectHandle and recorded. Template builds attribute arrays that
// own their values, and Open, Find and Read repeat the agent's session, search and two-step read.
// OpenSSL makes a real certificate and rebuilds public keys, so values read back are checked
// against encodings made outside the double. kProof, one past CKA_VENDOR_DEFINED, is the vendor
// attribute the double may put on public keys.
constexpr CK_ATTRIBUTE_TYPE kProof = CKA_VENDOR_DEFINED + 1;
// DER curve parameters given as CKA_EC_PARAMS to described and generated EC keys, and parsed by
// EcSpki to build a key. The tests compare these bytes exactly and never interpret them.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Lower-case hex, high nibble first, two characters per byte with no separators. For example
// {0x0a, 0xF3} becomes "0af3", the form the JSON descriptions take for binary values.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Copies a fixed-size PKCS#11 text field exactly, so blank padding and embedded zero bytes stay
// part of the compared string.
std::string Text(const CK_UTF8CHAR* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), size);
}

std::string Padded(const std::string& text, size_t size)
{
    // Fills text out to a field's width with spaces, as PKCS#11 pads its fixed-size fields;
    // Padded("L", 32) is "L" followed by 31 blanks. size must not be smaller than text.size().
    return text + std::string(size - text.size(), ' ');
}

// A self-signed P-256 certificate for "CN=Test User" and the DER of that subject name.
void MakeCertificate(Bytes& certificate, Bytes& subject)
{
    // The ASSERTs below return only from this helper, which is why the caller wraps it in
    // ASSERT_NO_FATAL_FAILURE.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    ASSERT_TRUE(key && x509);
    X509_NAME* name = X509_get_subject_name(x509.get());
    const auto* commonName = reinterpret_cast<const unsigned char*>("Test User");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, commonName, -1, -1, 0);
    // The issuer is the same name object as the subject, which makes the certificate self-signed;
    // it is valid from now for 3600 seconds, with serial 7.
    X509_set_issuer_name(x509.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
    X509_set_pubkey(x509.get(), key.get());
    ASSERT_GT(X509_sign(x509.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free must
    // release it; the same holds for the subject name below.
    int length = i2d_X509(x509.get(), &der);
    certificate.assign(der, der + length);
    OPENSSL_free(der);
    der = nullptr;
    // der is reset first so i2d_X509_NAME allocates a fresh buffer instead of writing into the one
    // just freed.
    length = i2d_X509_NAME(name, &der);
    subject.assign(der, der + length);
    OPENSSL_free(der);
}

// SubjectPublicKeyInfo of a P-256 point given as CKA_EC_POINT (DER OCTET STRING); empty if invalid.
Bytes EcSpki(const Bytes& ecPoint)
{
    const unsigned char* cursor = kP256.data();
    // d2i_KeyParams advances cursor, which is why a copy of kP256's pointer is passed and not the
    // constant itself.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_KeyParams(EVP_PKEY_EC, nullptr, &cursor,
                                                                          static_cast<long>(kP256.size())),
                                                            EVP_PKEY_free);
    // The point must be a DER OCTET STRING with a one-byte length equal to what follows. A 65-byte
    // uncompressed point arrives as 67 bytes: 0x04, 0x41, then the point. This means only points
    // shorter than 128 bytes are taken. EVP_PKEY_set1_encoded_public_key then rejects bytes that
    // are not a point on the curve.
    if (!key || ecPoint.size() < 2 || ecPoint[0] != 0x04 || ecPoint[1] != ecPoint.size() - 2
        || EVP_PKEY_set1_encoded_public_key(key.get(), ecPoint.data() + 2, ecPoint.size() - 2) != 1)
        return {};
    unsigned char* der = nullptr;
    // For a P-256 key this SubjectPublicKeyInfo is 91 bytes, which the key generation test asserts
    // before hashing it.
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0)
        return {};
    Bytes spki(der, der + length);
    OPENSSL_free(der);
    return spki;
}

Bytes Sha256(const Bytes& data)
{
    Bytes digest(32);
    unsigned int length = 0;
    // The length EVP_Digest reports is not checked; SHA-256 always writes 32 bytes, the size
    // reserved above.
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// An attribute template that owns its values; copies stay valid.
class Template {
public:
    // Stores the CK_ULONG in native byte order and width, as a module reads CK_ULONG attributes.
    Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG number)
    {
        Bytes bytes(sizeof number);
        std::memcpy(bytes.data(), &number, sizeof number);
        return Add(type, bytes);
    }
    // A one-byte CK_BBOOL holding CK_TRUE.
    Template& True(CK_ATTRIBUTE_TYPE type) { return Add(type, Bytes {CK_TRUE}); }
    Template& Add(CK_ATTRIBUTE_TYPE type, const Bytes& bytes)
    {
        // Entries keep the order of the calls, and recorded() in the generation test relies on
        // that order matching the array handed to the module.
        entries_.emplace_back(type, bytes);
        return *this;
    }
    // Rebuilds the CK_ATTRIBUTE array on every call so its pointers refer to this object's own
    // bytes. A copied Template therefore never points into the original. The array stays valid
    // only until the next Add or until the Template is destroyed.
    CK_ATTRIBUTE* data()
    {
        attributes_.clear();
        for (auto& [type, bytes] : entries_)
            attributes_.push_back({type, bytes.data(), bytes.size()});
        return attributes_.data();
    }
    // The number of entries, which matches the array data() returns as long as nothing is added in
    // between.
    CK_ULONG size() const { return entries_.size(); }
    const Bytes& at(size_t index) const { return entries_[index].second; }
    CK_ATTRIBUTE_TYPE type(size_t index) const { return entries_[index].first; }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> entries_;
    std::vector<CK_ATTRIBUTE> attributes_;
};

// A private instance of the double: a copy of the module file, loaded on its own.
class LoadedDouble {
public:
    // dlopen returns the same instance for a path already loaded, so copying the module to its own
    // file gives each LoadedDouble separate global state. copy_file throws if the target exists,
    // so names must be unique within the directory.
    LoadedDouble(const fs::path& directory, const std::string& name)
        : path_(directory / name)
    {
        fs::copy_file(PKCS11_DOUBLE_PATH, path_);
        // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL stops this copy's symbols
        // from satisfying lookups made by other copies.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw std::runtime_error(dlerror());
        // Every control entry point must exist; a missing one throws from Bind and fails the test
        // at load time.
        Bind(set, "pkcs11_double_set");
        Bind(get, "pkcs11_double_get");
        Bind(describe, "pkcs11_double_describe");
        Bind(fail, "pkcs11_double_fail");
        Bind(objectCount, "pkcs11_double_object_count");
        Bind(objectHandle, "pkcs11_double_object_handle");
        Bind(recorded, "pkcs11_double_template");
        CK_C_GetFunctionList getFunctionList = nullptr;
        Bind(getFunctionList, "C_GetFunctionList");
        // Both a failing return code and a null list are rejected, so p11 is usable whenever
        // construction succeeds.
        if (getFunctionList(&p11) != CKR_OK || p11 == nullptr)
            throw std::runtime_error("no function list");
    }
    // handle_ is never null here because the constructor throws before returning when dlopen
    // fails.
    ~LoadedDouble() { dlclose(handle_); }
    // Copying is deleted because two owners would each call dlclose on the same handle.
    LoadedDouble(const LoadedDouble&) = delete;
    LoadedDouble& operator=(const LoadedDouble&) = delete;

    CK_FUNCTION_LIST* p11 = nullptr;
    Pkcs11DoubleSetFn set = nullptr;
    Pkcs11DoubleGetFn get = nullptr;
    Pkcs11DoubleDescribeFn describe = nullptr;
    Pkcs11DoubleFailFn fail = nullptr;
    Pkcs11DoubleObjectCountFn objectCount = nullptr;
    Pkcs11DoubleObjectHandleFn objectHandle = nullptr;
    Pkcs11DoubleTemplateFn recorded = nullptr;

private:
    template <typename Function>
    void Bind(Function& function, const char* symbol)
    {
        // dlsym yields a void*, and the cast gives it the control function's type from
        // Pkcs11Double.h.
        function = reinterpret_cast<Function>(dlsym(handle_, symbol));
        if (function == nullptr)
            throw std::runtime_error(std::string("missing ") + symbol);
    }

    fs::path path_;
    void* handle_ = nullptr;
};

// Each test gets a freshly loaded and initialised double in its own temporary directory. The
// helpers send the same arguments and call order as the agent, so what the double records matches
// what the agent would leave.
class Pkcs11DoubleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every fixture loads its copy as double.so, which is unique because dir_ is new for each
        // test.
        double_ = std::make_unique<LoadedDouble>(dir_.path(), "double.so");
        ASSERT_EQ(Initialize(), CKR_OK);
    }

    void TearDown() override
    {
        // The return code is not checked; the threads test finalizes once itself and initialises
        // again so this call still has an initialised module to finalize.
        if (double_)
            p11()->C_Finalize(nullptr);
    }

    // As the agent initialises its modules.
    CK_RV Initialize()
    {
        // No mutex callbacks are given, and CKF_OS_LOCKING_OK asks the module to use
        // operating-system locking, which the threads test relies on.
        CK_C_INITIALIZE_ARGS args {};
        args.flags = CKF_OS_LOCKING_OK;
        return p11()->C_Initialize(&args);
    }

    CK_FUNCTION_LIST* p11() { return double_->p11; }
    LoadedDouble& control() { return *double_; }

    // As the agent opens sessions: serial and R/W, application byte 0x11, no callback.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot)
    {
        // The application pointer is kept by the session, so it points at static storage that
        // outlives the call; the double reports this byte back as last_open_application.
        static unsigned char application = 0x11;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        // EXPECT rather than ASSERT, so the helper can return a value and also run on the worker
        // threads; on failure it returns CK_INVALID_HANDLE.
        EXPECT_EQ(p11()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &application, nullptr, &session),
                  CKR_OK);
        return session;
    }

    // As the agent searches: one handle per C_FindObjects until none comes.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, Template search)
    {
        std::vector<CK_OBJECT_HANDLE> handles;
        EXPECT_EQ(p11()->C_FindObjectsInit(session, search.data(), search.size()), CKR_OK);
        for (;;) {
            CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
            CK_ULONG found = 0;
            // One handle per call; the loop ends on the first error as well as on zero found.
            // Under an injected C_FindObjects failure the result holds only the handles returned
            // before it.
            if (p11()->C_FindObjects(session, &handle, 1, &found) != CKR_OK || found == 0)
                break;
            handles.push_back(handle);
        }
        // C_FindObjectsFinal runs even after an error, so the session never stays in an active
        // search.
        EXPECT_EQ(p11()->C_FindObjectsFinal(session), CKR_OK);
        return handles;
    }

    // Length first, then the value.
    Bytes Read(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE attribute {type, nullptr, 0};
        // The first call has a null pValue, so the module only reports the length; the second call
        // supplies a buffer of exactly that size.
        EXPECT_EQ(p11()->C_GetAttributeValue(session, object, &attribute, 1), CKR_OK);
        Bytes bytes(attribute.ulValueLen);
        attribute.pValue = bytes.data();
        EXPECT_EQ(p11()->C_GetAttributeValue(session, object, &attribute, 1), CKR_OK);
        return bytes;
    }

    CK_TOKEN_INFO TokenInfo(CK_SLOT_ID slot)
    {
        CK_TOKEN_INFO info {};
        EXPECT_EQ(p11()->C_GetTokenInfo(slot, &info), CKR_OK);
        return info;
    }

    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const std::string& pin)
    {
        // The PKCS#11 prototype takes a non-const pointer, hence the const_cast. The PIN is passed
        // as bytes with an explicit length and no terminator. The same holds for InitPin and
        // SetPin.
        return p11()->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }

    CK_RV InitPin(CK_SESSION_HANDLE session, const std::string& pin)
    {
        return p11()->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }

    CK_RV SetPin(CK_SESSION_HANDLE session, const std::string& oldPin, const std::string& newPin)
    {
        return p11()->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data())), oldPin.size(),
                               reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data())), newPin.size());
    }

    // The agent's search templates.
    static Template Certificates()
    {
        // Type before class, in the order the agent builds its search, so a double that depends on
        // attribute order would show it here.
        return Template().Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Ulong(CKA_CLASS, CKO_CERTIFICATE);
    }
    static Template Keys(CK_OBJECT_CLASS cls, CK_KEY_TYPE type)
    {
        return Template().Ulong(CKA_KEY_TYPE, type).Ulong(CKA_CLASS, cls);
    }

    // dir_ is declared before double_, so members are destroyed in reverse order and the module is
    // unloaded before the directory holding its file goes away.
    TestSupport::TempDir dir_;
    std::unique_ptr<LoadedDouble> double_;
};

TEST_F(Pkcs11DoubleTest, SlotsAndTokensReadLikeTheDescribedReaders)
{
    // Bare until described, and a bad description changes nothing.
    EXPECT_EQ(p11()->C_GetSlotInfo(1, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    // An unknown key, a serial longer than the 16-byte field, a repeated slot id and trailing text
    // after the JSON are each refused with -1.
    EXPECT_EQ(control().describe(R"({"slots":[{"id":1,"colour":"red"}]})"), -1);
    EXPECT_EQ(control().describe(R"({"slots":[{"id":1,"token":{"serial":"0123456789abcdefX"}}]})"), -1);
    EXPECT_EQ(control().describe(R"({"slots":[{"id":1},{"id":1}]})"), -1);
    EXPECT_EQ(control().describe(R"({"slots":[]} x)"), -1);
    // After the four rejected descriptions, described still reads 0.
    EXPECT_EQ(control().get("described"), 0);

    // A serial with a zero byte inside, as exact bytes; the rest is blank-padded.
    ASSERT_EQ(control().describe(R"({"slots":[
        {"id":5,"description":"Reader A","token":{"label":"L","serial":{"hex":"30303132003132"},
         "model":"CardOS V5.3","manufacturer":"M","utc_time":"2024030514070900","min_pin":4,"max_pin":8,
         "flags":1037,"firmware":[1,9],"hardware":[2,9],"max_rw_session_count":"0xFFFF0200",
         "pin_tries":3,"puk_tries":10}},
        {"id":6,"description":"Reader B"}]})"),
              0);

    // With a null list, C_GetSlotList only reports a count. CK_TRUE counts only slots with a
    // token, which is slot 5 alone; CK_FALSE also counts the empty slot 6.
    CK_ULONG count = 0;
    ASSERT_EQ(p11()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_SLOT_ID slots[2] = {};
    // A one-entry buffer for two slots gives CKR_BUFFER_TOO_SMALL and writes the needed count, 2,
    // back into count. The next call uses that count.
    count = 1;
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(p11()->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
    // Slots come back in the order described.
    EXPECT_EQ(slots[0], 5u);
    EXPECT_EQ(slots[1], 6u);

    CK_SLOT_INFO slot {};
    ASSERT_EQ(p11()->C_GetSlotInfo(5, &slot), CKR_OK);
    EXPECT_EQ(Text(slot.slotDescription, 64), Padded("Reader A", 64));
    EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
    ASSERT_EQ(p11()->C_GetSlotInfo(6, &slot), CKR_OK);
    EXPECT_EQ(Text(slot.slotDescription, 64), Padded("Reader B", 64));
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(p11()->C_GetSlotInfo(7, &slot), CKR_SLOT_ID_INVALID);

    const CK_TOKEN_INFO info = TokenInfo(5);
    EXPECT_EQ(Text(info.label, 32), Padded("L", 32));
    // The literal is split so "\0" is followed by a separate "12" rather than read as the octal
    // escape "\012". The length 7 keeps the zero byte, and the serial bytes come through unchanged
    // with blanks padding them to 16.
    EXPECT_EQ(Text(info.serialNumber, 16), Padded(std::string("0012\0"
                                                              "12",
                                                              7),
                                                  16));
    EXPECT_EQ(Text(info.model, 16), Padded("CardOS V5.3", 16));
    EXPECT_EQ(Text(info.manufacturerID, 32), Padded("M", 32));
    // utcTime fills all 16 bytes, so no padding is added.
    EXPECT_EQ(Text(info.utcTime, 16), "2024030514070900");
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    EXPECT_EQ(info.flags, 1037u);
    EXPECT_EQ(info.ulMaxRwSessionCount, 0xFFFF0200u);
    // The tries left replace the described minor bytes.
    EXPECT_EQ(info.firmwareVersion.major, 1);
    // firmwareVersion.minor shows the 3 pin_tries instead of the described 9, and
    // hardwareVersion.minor shows the 10 puk_tries instead of 9.
    EXPECT_EQ(info.firmwareVersion.minor, 3);
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 10);
    CK_TOKEN_INFO none {};
    EXPECT_EQ(p11()->C_GetTokenInfo(6, &none), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(Pkcs11DoubleTest, ObjectsAreFoundOneAtATimeAndReadWithTheLengthRules)
{
    Bytes certificate;
    Bytes subject;
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(certificate, subject));
    // The leading zero byte does not count toward CKA_MODULUS_BITS. The eight remaining bytes give
    // the 64 bits checked below, while CKA_MODULUS keeps all nine bytes.
    const Bytes modulus = {0x00, 0xC3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const Bytes point = {0x04, 0x03, 0x04, 0x01, 0x02};
    // The first certificate has an id and label and a real value. The second has only a minimal
    // value, so it has no id and no subject to check.
    ASSERT_EQ(control().describe((R"({"slots":[{"id":5,"token":{"objects":[
        {"class":"certificate","id":"0a0b","label":"c","value":")"
                                  + Hex(certificate) + R"("},
        {"class":"certificate","value":"3003020100"},
        {"class":"public_key","key_type":"rsa","id":"01","modulus":")"
                                  + Hex(modulus) + R"(",
         "public_exponent":"010001","proof":"a1a2a3"},
        {"class":"public_key","key_type":"ec","id":"02","ec_params":")"
                                  + Hex(kP256) + R"(",
         "ec_point":")" + Hex(point)
                                  + R"("},
        {"class":"private_key","key_type":"rsa","id":"01"}]}}]})")
                                     .c_str()),
              0);
    const CK_SESSION_HANDLE session = Open(5);
    // The double records the flags, the application byte and whether a notify callback came with
    // the last C_OpenSession.
    EXPECT_EQ(control().get("last_open_flags"), static_cast<long>(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(control().get("last_open_application"), 0x11);
    EXPECT_EQ(control().get("last_open_notify"), 0);

    const std::vector<CK_OBJECT_HANDLE> certificates = Find(session, Certificates());
    ASSERT_EQ(certificates.size(), 2u);
    // Adding CKA_ID and the full CKA_VALUE narrows the search to the first described certificate.
    // Handles follow the description order.
    EXPECT_EQ(Find(session, Certificates().Add(CKA_ID, {0x0a, 0x0b}).Add(CKA_VALUE, certificate)),
              std::vector<CK_OBJECT_HANDLE> {certificates[0]});
    // CKA_SUBJECT was not described; the double gives the subject DER of the certificate value,
    // which matches the name MakeCertificate encoded.
    EXPECT_EQ(Read(session, certificates[0], CKA_SUBJECT), subject);
    EXPECT_EQ(Read(session, certificates[0], CKA_LABEL), (Bytes {'c'}));
    // A missing CKA_ID reads back as an empty value with CKR_OK, not as an error.
    EXPECT_EQ(Read(session, certificates[1], CKA_ID), Bytes {});

    // The agent's key reads: three lengths at once, the vendor attribute may be missing.
    const std::vector<CK_OBJECT_HANDLE> rsa = Find(session, Keys(CKO_PUBLIC_KEY, CKK_RSA));
    ASSERT_EQ(rsa.size(), 1u);
    CK_ATTRIBUTE lengths[3] = {{CKA_MODULUS, nullptr, 0}, {CKA_MODULUS_BITS, nullptr, 0}, {kProof, nullptr, 0}};
    // All three attributes exist on the RSA key, so a length query for all of them succeeds at
    // once.
    ASSERT_EQ(p11()->C_GetAttributeValue(session, rsa[0], lengths, 3), CKR_OK);
    EXPECT_EQ(lengths[0].ulValueLen, modulus.size());
    EXPECT_EQ(lengths[1].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(lengths[2].ulValueLen, 3u);
    CK_ULONG bits = 0;
    EXPECT_EQ(Read(session, rsa[0], CKA_MODULUS_BITS).size(), sizeof bits);
    std::memcpy(&bits, Read(session, rsa[0], CKA_MODULUS_BITS).data(), sizeof bits);
    EXPECT_EQ(bits, 64u);

    const std::vector<CK_OBJECT_HANDLE> ec = Find(session, Keys(CKO_PUBLIC_KEY, CKK_EC));
    ASSERT_EQ(ec.size(), 1u);
    Bytes pointRead(point.size());
    Bytes paramsRead(kP256.size());
    CK_ATTRIBUTE withoutProof[3] = {
        {CKA_EC_POINT, nullptr, 0},
        {CKA_EC_PARAMS, nullptr, 0},
        {kProof, nullptr, 0},
    };
    // The proof is missing on the EC key, so the call returns CKR_ATTRIBUTE_TYPE_INVALID. The
    // other two attributes still get their lengths, and only the missing one reads
    // CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(p11()->C_GetAttributeValue(session, ec[0], withoutProof, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(withoutProof[0].ulValueLen, point.size());
    EXPECT_EQ(withoutProof[1].ulValueLen, kP256.size());
    EXPECT_EQ(withoutProof[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    withoutProof[0].pValue = pointRead.data();
    withoutProof[1].pValue = paramsRead.data();
    // The same holds when buffers are given: the present values are copied even though the call as
    // a whole fails.
    EXPECT_EQ(p11()->C_GetAttributeValue(session, ec[0], withoutProof, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(pointRead, point);
    EXPECT_EQ(paramsRead, kP256);
    CK_ATTRIBUTE tooSmall {CKA_EC_PARAMS, paramsRead.data(), kP256.size() - 1};
    // A buffer one byte short fails, and the module reports CK_UNAVAILABLE_INFORMATION rather than
    // the needed length.
    EXPECT_EQ(p11()->C_GetAttributeValue(session, ec[0], &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // A private key shows only to the logged-in user.
    const Template privateKeys = Keys(CKO_PRIVATE_KEY, CKK_RSA).Add(CKA_ID, {0x01});
    EXPECT_TRUE(Find(session, privateKeys).empty());
    // "1234" is accepted as the user PIN because the token description sets none; later tests use
    // the same PIN.
    ASSERT_EQ(Login(session, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(Find(session, privateKeys).size(), 1u);
    ASSERT_EQ(p11()->C_Logout(session), CKR_OK);
    EXPECT_TRUE(Find(session, privateKeys).empty());
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
    // open_sessions counts sessions across all slots and returns to 0 once the only session
    // closes.
    EXPECT_EQ(control().get("open_sessions"), 0);
}

TEST_F(Pkcs11DoubleTest, PinTriesCountDownLockAndComeBack)
{
    // Three PIN tries and two PUK tries left out of a maximum of five. Tries left show in the
    // minor version bytes, as the first test checks.
    ASSERT_EQ(control().describe(R"({"slots":[{"id":5,"token":{"pin_tries":3,"puk_tries":2,"puk_tries_max":5}}]})"), 0);
    CK_SESSION_HANDLE session = Open(5);

    EXPECT_EQ(Login(session, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    // One wrong PIN leaves 2 tries and sets CKF_USER_PIN_COUNT_LOW. A second leaves 1 and sets
    // CKF_USER_PIN_FINAL_TRY.
    EXPECT_EQ(TokenInfo(5).firmwareVersion.minor, 2);
    EXPECT_NE(TokenInfo(5).flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(Login(session, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    EXPECT_NE(TokenInfo(5).flags & CKF_USER_PIN_FINAL_TRY, 0u);
    // Lengths outside the default range are refused before the PIN is compared, so pin_tries stays
    // at 1.
    EXPECT_EQ(Login(session, CKU_USER, "12"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Login(session, CKU_USER, "123456789"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(control().get("pin_tries@5"), 1);
    EXPECT_EQ(Login(session, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    EXPECT_NE(TokenInfo(5).flags & CKF_USER_PIN_LOCKED, 0u);
    // With the PIN locked, even the right PIN is refused and nobody is logged in.
    EXPECT_EQ(Login(session, CKU_USER, "1234"), CKR_PIN_LOCKED);
    EXPECT_EQ(control().get("logged_in@5"), 0);

    // The PUK unlocks the PIN; a right PUK restores the PUK's tries to their maximum.
    EXPECT_EQ(TokenInfo(5).hardwareVersion.minor, 2);
    // The SO logs in with the PUK; a right PUK raises hardwareVersion.minor from 2 to the maximum
    // of 5. logged_in@5 reads 2 for the SO, where 0 means nobody is logged in.
    EXPECT_EQ(Login(session, CKU_SO, "12345678"), CKR_OK);
    EXPECT_EQ(TokenInfo(5).hardwareVersion.minor, 5);
    EXPECT_EQ(control().get("logged_in@5"), 2);
    // C_InitPIN checks the new PIN's length as C_Login does: 3 characters fail, 4 pass.
    EXPECT_EQ(InitPin(session, "567"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(InitPin(session, "5678"), CKR_OK);
    // Setting a new user PIN restores its 3 tries and clears all three PIN warning flags.
    EXPECT_EQ(TokenInfo(5).firmwareVersion.minor, 3);
    EXPECT_EQ(TokenInfo(5).flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW), 0u);
    // With the SO logged in, C_SetPIN takes the PUK as the old PIN and changes it.
    EXPECT_EQ(SetPin(session, "12345678", "87654321"), CKR_OK); // the SO PIN
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
    // Closing the only session also ends its login.
    EXPECT_EQ(control().get("logged_in@5"), 0);

    // Without login C_SetPIN changes the user PIN; C_InitPIN needs the SO.
    session = Open(5);
    EXPECT_EQ(InitPin(session, "1111"), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SetPin(session, "5678", "12"), CKR_PIN_LEN_RANGE);
    // The wrong old PIN costs a try, and the right one at the next call restores all 3, as
    // pin_tries@5 shows.
    EXPECT_EQ(SetPin(session, "1234", "1111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(SetPin(session, "5678", "1111"), CKR_OK);
    EXPECT_EQ(control().get("pin_tries@5"), 3);
    // The old SO PIN no longer works after the change. This failure drops puk_tries from 5 to 4.
    EXPECT_EQ(Login(session, CKU_SO, "12345678"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(session, CKU_USER, "1111"), CKR_OK);
    // The right PUK is refused while the user is logged in, before any check that would restore
    // the tries, so puk_tries stays at 4.
    EXPECT_EQ(Login(session, CKU_SO, "87654321"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(control().get("puk_tries@5"), 4);
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11DoubleTest, FailuresAreInjectedAfterTheChosenNumberOfCalls)
{
    // The JSON failure rule lets one C_GetSlotList succeed, then returns 0x30 once. The third call
    // succeeds again.
    ASSERT_EQ(control().describe(R"({"slots":[
        {"id":5,"token":{"pin_tries":3,"objects":[{"class":"data"},{"class":"data"},{"class":"data"}]}},
        {"id":6,"token":{}}],
        "fail":[{"function":"C_GetSlotList","rv":"0x30","after":1,"times":1}]})"),
              0);
    CK_ULONG count = 0;
    EXPECT_EQ(p11()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(p11()->C_GetSlotList(CK_TRUE, nullptr, &count), 0x30u);
    EXPECT_EQ(p11()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);

    // Restricted to one slot, once.
    ASSERT_EQ(control().fail("C_GetTokenInfo", CKR_DEVICE_ERROR, 0, 1, 6), 0);
    CK_TOKEN_INFO info {};
    EXPECT_EQ(p11()->C_GetTokenInfo(5, &info), CKR_OK);
    EXPECT_EQ(p11()->C_GetTokenInfo(6, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_GetTokenInfo(6, &info), CKR_OK);

    // From the third C_FindObjects on, after two handles.
    const CK_SESSION_HANDLE session = Open(5);
    // Two calls pass, and a count of 0 keeps failing with no limit; -1 matches any slot. Find
    // therefore gets two handles and stops at the third call. The fourth call below, in a new
    // search with no template, fails too.
    ASSERT_EQ(control().fail("C_FindObjects", CKR_DEVICE_MEMORY, 2, 0, -1), 0);
    const std::vector<CK_OBJECT_HANDLE> found = Find(session, Template().Ulong(CKA_CLASS, CKO_DATA));
    EXPECT_EQ(found.size(), 2u);
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG got = 0;
    ASSERT_EQ(p11()->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11()->C_FindObjects(session, &handle, 1, &got), CKR_DEVICE_MEMORY);
    EXPECT_EQ(p11()->C_FindObjectsFinal(session), CKR_OK);
    // Calls that return an injected failure are still counted: three in Find plus one here.
    EXPECT_EQ(control().get("calls:C_FindObjects"), 4);

    // An injected login failure leaves the card's tries alone.
    ASSERT_EQ(control().fail("C_Login", CKR_PIN_INCORRECT, 0, 1, -1), 0);
    EXPECT_EQ(Login(session, CKU_USER, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(control().get("pin_tries@5"), 3);
    EXPECT_EQ(Login(session, CKU_USER, "1234"), CKR_OK);

    // fail returns -1 for a function name it does not take and 0 for one it does.
    EXPECT_EQ(control().fail("C_Encrypt", CKR_DEVICE_ERROR, 0, 0, -1), -1);
    EXPECT_EQ(control().fail("C_GenerateRandom", CKR_DEVICE_ERROR, 0, 0, -1), 0);
    unsigned char random[4] = {};
    EXPECT_EQ(p11()->C_GenerateRandom(session, random, sizeof random), CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11DoubleTest, CallsAreCountedPerSlotAndNumberedInOrder)
{
    ASSERT_EQ(control().describe(R"({"slots":[{"id":5,"token":{}},{"id":6,"token":{}}]})"), 0);
    // A function never called reads 0 for first_call.
    EXPECT_EQ(control().get("first_call:C_Login"), 0);
    CK_TOKEN_INFO info {};
    EXPECT_EQ(p11()->C_GetTokenInfo(6, &info), CKR_OK);
    const CK_SESSION_HANDLE session = Open(5);
    EXPECT_EQ(Login(session, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(p11()->C_Logout(session), CKR_OK);
    // A call that returns an error is still counted for its session's slot.
    EXPECT_EQ(p11()->C_Logout(session), CKR_USER_NOT_LOGGED_IN); // failed calls count too
    // An invalid session handle has no slot, so the call counts only toward the total:
    // calls:C_Logout is 3 while calls:C_Logout@5 is 2.
    EXPECT_EQ(p11()->C_Logout(999), CKR_SESSION_HANDLE_INVALID); // but on no slot

    // GetTokenInfo takes a slot directly, so it counts for slot 6 only.
    EXPECT_EQ(control().get("calls:C_GetTokenInfo@6"), 1);
    EXPECT_EQ(control().get("calls:C_GetTokenInfo@5"), 0);
    EXPECT_EQ(control().get("calls:C_OpenSession@5"), 1);
    EXPECT_EQ(control().get("calls:C_Logout@5"), 2);
    EXPECT_EQ(control().get("calls:C_Logout"), 3);
    // An unknown function name reads -1, not 0.
    EXPECT_EQ(control().get("calls:C_Unknown@5"), -1);
    // first_call and last_call are numbers from one sequence shared by all functions, so they
    // order calls across functions. The three C_Logout calls come one after another, so the last
    // is two after the first.
    EXPECT_LT(control().get("first_call:C_GetTokenInfo"), control().get("first_call:C_OpenSession"));
    EXPECT_LT(control().get("first_call:C_OpenSession"), control().get("first_call:C_Login"));
    EXPECT_EQ(control().get("first_call:C_Logout") + 2, control().get("last_call:C_Logout"));
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11DoubleTest, SignaturesEchoTheDataAndAlwaysAuthenticateKeysWantThePinAgain)
{
    // On the second key, attribute 0x202 is CKA_ALWAYS_AUTHENTICATE set true. On the third key,
    // 0x108 is CKA_SIGN set false, which gives CKR_KEY_FUNCTION_NOT_PERMITTED below.
    ASSERT_EQ(control().describe(R"({"slots":[{"id":5,"token":{"pin_tries":3,"objects":[
        {"class":"private_key","key_type":"rsa","id":"01"},
        {"class":"private_key","key_type":"ec","id":"02","attributes":{"0x202":"01"}},
        {"class":"private_key","key_type":"rsa","id":"03","attributes":{"0x108":"00"}}]}}]})"),
              0);
    const CK_SESSION_HANDLE session = Open(5);
    CK_MECHANISM rsa {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM ecdsa {CKM_ECDSA, nullptr, 0};
    CK_MECHANISM sha256Rsa {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Private keys stay hidden until the login.
    EXPECT_EQ(p11()->C_SignInit(session, &rsa, 1), CKR_KEY_HANDLE_INVALID);
    ASSERT_EQ(Login(session, CKU_USER, "1234"), CKR_OK);
    // An empty template matches every object, here the three private keys, now visible after login
    // and in description order.
    const std::vector<CK_OBJECT_HANDLE> keys = Find(session, {});
    ASSERT_EQ(keys.size(), 3u);

    // Only the mechanisms the double supports are accepted: CKM_SHA256_RSA_PKCS is refused, and
    // ECDSA on an RSA key gives CKR_KEY_TYPE_INCONSISTENT.
    EXPECT_EQ(p11()->C_SignInit(session, &sha256Rsa, keys[0]), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11()->C_SignInit(session, &ecdsa, keys[0]), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(p11()->C_SignInit(session, &rsa, keys[2]), CKR_KEY_FUNCTION_NOT_PERMITTED);
    unsigned char data[3] = {1, 2, 3};
    unsigned char signature[8] = {};
    CK_ULONG length = 2;
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11()->C_SignInit(session, &rsa, keys[0]), CKR_OK);
    // A second C_SignInit while a signature is pending fails and leaves the first operation in
    // place.
    EXPECT_EQ(p11()->C_SignInit(session, &rsa, keys[0]), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(control().get("last_sign_mechanism"), static_cast<long>(CKM_RSA_PKCS));
    // A short buffer learns the length and keeps the operation.
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_BUFFER_TOO_SMALL);
    // The signature is the data echoed back, so three bytes are needed. CKR_BUFFER_TOO_SMALL keeps
    // the operation, so the next C_Sign can finish it.
    EXPECT_EQ(length, 3u);
    length = sizeof signature;
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
    EXPECT_EQ(Hex(Bytes(signature, signature + length)), "010203");
    // A successful C_Sign ends the operation, so a further C_Sign has nothing to continue.
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_OPERATION_NOT_INITIALIZED);

    // The key that wants the PIN for every signature.
    EXPECT_EQ(Login(session, CKU_CONTEXT_SPECIFIC, "1234"), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11()->C_SignInit(session, &ecdsa, keys[1]), CKR_OK);
    // Without a context-specific login, C_Sign on this key fails and ends the operation, which is
    // why C_SignInit succeeds again rather than returning CKR_OPERATION_ACTIVE.
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(p11()->C_SignInit(session, &ecdsa, keys[1]), CKR_OK);
    EXPECT_EQ(Login(session, CKU_CONTEXT_SPECIFIC, "9999"), CKR_PIN_INCORRECT);
    // A wrong context-specific PIN costs a user PIN try, and the right one restores all 3.
    EXPECT_EQ(control().get("pin_tries@5"), 2);
    EXPECT_EQ(Login(session, CKU_CONTEXT_SPECIFIC, "1234"), CKR_OK);
    EXPECT_EQ(control().get("pin_tries@5"), 3);
    length = sizeof signature;
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
    // The next signature wants it again.
    ASSERT_EQ(p11()->C_SignInit(session, &ecdsa, keys[1]), CKR_OK);
    EXPECT_EQ(p11()->C_Sign(session, data, sizeof data, signature, &length), CKR_USER_NOT_LOGGED_IN);
    // Every C_Sign call counts, including the failed ones: four in the RSA part and three on the
    // EC key.
    EXPECT_EQ(control().get("calls:C_Sign"), 7);
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11DoubleTest, GeneratedKeysAreRealAndTheTemplatesAreKept)
{
    // With proof_on_generate, each generated public key gets kProof set to the SHA-256 of its
    // SubjectPublicKeyInfo. The certificate block is returned by C_GenerateRandom, as checked at
    // the end.
    ASSERT_EQ(control().describe(R"({"slots":[{"id":5,"token":{"proof_on_generate":true,
        "card_certificate_block":"c0c1c2"}}]})"),
              0);
    const CK_SESSION_HANDLE session = Open(5);
    const Bytes id(20, 0x5A);
    // The agent's generation templates.
    Template publicTemplate =
        Template().True(CKA_TOKEN).True(CKA_ENCRYPT).True(CKA_VERIFY).Add(CKA_ID, id).Add(CKA_EC_PARAMS, kP256);
    Template privateTemplate = Template()
                                   .True(CKA_TOKEN)
                                   .True(CKA_PRIVATE)
                                   .True(CKA_DECRYPT)
                                   .Add(CKA_ID, id)
                                   .True(CKA_SIGN)
                                   .True(CKA_SENSITIVE);
    CK_MECHANISM ecMechanism {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    // Generating keys requires a logged-in user, and this attempt creates nothing; the object
    // counts below include only the two pairs made after login.
    EXPECT_EQ(p11()->C_GenerateKeyPair(session, &ecMechanism, publicTemplate.data(), publicTemplate.size(),
                                       privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey),
              CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(session, CKU_USER, "1234"), CKR_OK);
    ASSERT_EQ(p11()->C_GenerateKeyPair(session, &ecMechanism, publicTemplate.data(), publicTemplate.size(),
                                       privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey),
              CKR_OK);

    // The generated point goes through OpenSSL; a valid P-256 key yields a 91-byte
    // SubjectPublicKeyInfo, and the proof is compared with its hash.
    const Bytes spki = EcSpki(Read(session, publicKey, CKA_EC_POINT));
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(Read(session, publicKey, kProof), Sha256(spki));
    EXPECT_EQ(Find(session, Keys(CKO_PRIVATE_KEY, CKK_EC).Add(CKA_ID, id)), std::vector<CK_OBJECT_HANDLE> {privateKey});
    EXPECT_EQ(control().get("last_mechanism"), static_cast<long>(CKM_EC_KEY_PAIR_GEN));
    // recorded gives back the private template exactly as passed, in order, with each type and
    // value. The 64-byte buffer holds every entry, the largest being the 20-byte id, and a
    // negative length fails the test.
    for (CK_ULONG i = 0; i < privateTemplate.size(); ++i) {
        unsigned long type = 0;
        Bytes value(64);
        const long length = control().recorded("C_GenerateKeyPair.private", i, &type, value.data(), value.size());
        ASSERT_GE(length, 0);
        value.resize(static_cast<size_t>(length));
        EXPECT_EQ(type, privateTemplate.type(i));
        EXPECT_EQ(value, privateTemplate.at(i));
    }
    // An index one past the last entry returns -1.
    EXPECT_EQ(control().recorded("C_GenerateKeyPair.private", privateTemplate.size(), nullptr, nullptr, 0), -1);

    CK_MECHANISM rsaMechanism {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Template rsaPublic = Template().True(CKA_TOKEN).Ulong(CKA_MODULUS_BITS, 1024).Add(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    ASSERT_EQ(p11()->C_GenerateKeyPair(session, &rsaMechanism, rsaPublic.data(), rsaPublic.size(),
                                       privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey),
              CKR_OK);
    const Bytes modulus = Read(session, publicKey, CKA_MODULUS);
    // 1024 bits make a 128-byte modulus whose top bit is set, so its first byte is at least 0x80.
    ASSERT_EQ(modulus.size(), 128u);
    EXPECT_GE(modulus[0], 0x80);
    EXPECT_EQ(Read(session, publicKey, CKA_PUBLIC_EXPONENT), (Bytes {1, 0, 1}));
    EXPECT_EQ(control().objectCount(5, "public_key"), 2);
    EXPECT_EQ(control().objectCount(5, "private_key"), 2);

    // A curve the card does not know creates nothing.
    Template badCurve = Template().Add(CKA_EC_PARAMS, {0x06, 0x03, 0x2A, 0x03, 0x04});
    // An unknown curve returns CKR_CURVE_NOT_SUPPORTED and adds no object; a null class counts
    // objects of every class, still 2 + 2.
    EXPECT_EQ(p11()->C_GenerateKeyPair(session, &ecMechanism, badCurve.data(), badCurve.size(), nullptr, 0, &publicKey,
                                       &privateKey),
              CKR_CURVE_NOT_SUPPORTED);
    EXPECT_EQ(control().objectCount(5, nullptr), 4);

    // Certificate objects come and go; a session object goes with its session.
    Template certificate = Certificates().True(CKA_TOKEN).Add(CKA_LABEL, {'x'}).Add(CKA_VALUE, {0x30, 0x00});
    CK_OBJECT_HANDLE stored = 0;
    ASSERT_EQ(p11()->C_CreateObject(session, certificate.data(), certificate.size(), &stored), CKR_OK);
    // The slot had no certificates before, so index 0 among certificates is the one just created.
    EXPECT_EQ(control().objectHandle(5, "certificate", 0), static_cast<long>(stored));
    EXPECT_EQ(p11()->C_DestroyObject(session, stored), CKR_OK);
    // Destroying the same handle a second time fails, because the first call removed the object.
    EXPECT_EQ(p11()->C_DestroyObject(session, stored), CKR_OBJECT_HANDLE_INVALID);
    Template sessionObject = Template().Ulong(CKA_CLASS, CKO_DATA);
    const CK_SESSION_HANDLE other = Open(5);
    // Without CKA_TOKEN the data object belongs to session other and disappears when that session
    // closes.
    ASSERT_EQ(p11()->C_CreateObject(other, sessionObject.data(), sessionObject.size(), &stored), CKR_OK);
    EXPECT_EQ(control().objectCount(5, "data"), 1);
    EXPECT_EQ(p11()->C_CloseSession(other), CKR_OK);
    EXPECT_EQ(control().objectCount(5, "data"), 0);

    // Predictable random bytes; asking for the block's length reads the card certificate block.
    Bytes random(4);
    ASSERT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    // Random bytes count up from 0. A request exactly as long as card_certificate_block returns
    // the block instead.
    EXPECT_EQ(random, (Bytes {0, 1, 2, 3}));
    random.resize(3);
    ASSERT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    EXPECT_EQ(random, (Bytes {0xc0, 0xc1, 0xc2}));
    EXPECT_EQ(TokenInfo(5).ulMaxRwSessionCount, 0xFFFF0003u);
}

TEST_F(Pkcs11DoubleTest, ManyThreadsShareATokenAndNoSessionIsLeft)
{
    ASSERT_EQ(control().describe(R"({"slots":[{"id":5,"token":{"objects":[
        {"class":"certificate","value":"3000"}]}}]})"),
              0);
    // 4 threads of 25 rounds each share one token; the fixture helpers use only EXPECT, so a
    // failure in a thread does not return out of it.
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kRounds; ++i) {
                const CK_SESSION_HANDLE session = Open(5);
                const std::vector<CK_OBJECT_HANDLE> found = Find(session, Certificates());
                EXPECT_EQ(found.size(), 1u);
                if (!found.empty()) {
                    EXPECT_EQ(Read(session, found[0], CKA_VALUE), (Bytes {0x30, 0x00}));
                }
                EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(control().get("open_sessions"), 0);
    // Every round opens exactly one session, so the count is 4 × 25 = 100 and none stays open.
    EXPECT_EQ(control().get("calls:C_OpenSession"), kThreads * kRounds);

    // C_Finalize closes what the application left open, and says so.
    Open(5);
    // The session opened just before is not kept; C_CloseAllSessions must still close it, so
    // open_sessions@5 reads 2.
    CK_SESSION_HANDLE second = Open(5);
    EXPECT_EQ(control().get("open_sessions@5"), 2);
    EXPECT_EQ(p11()->C_CloseAllSessions(5), CKR_OK);
    EXPECT_EQ(p11()->C_CloseSession(second), CKR_SESSION_HANDLE_INVALID);
    Open(5);
    // C_Finalize closes the one session still open and reports it through leaked_sessions.
    ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(control().get("open_sessions"), 0);
    EXPECT_EQ(control().get("leaked_sessions"), 1);
    // The module is initialised again so the fixture's TearDown finalizes it as in every other
    // test.
    ASSERT_EQ(Initialize(), CKR_OK);
}

// Names a description file for the modules loaded meanwhile; no other test sees it.
class ScopedDescription {
public:
    // The third argument of setenv replaces any earlier value. The variable is removed when the
    // object goes out of scope, and the double reads it while its copy is loaded.
    explicit ScopedDescription(const fs::path& file) { setenv("PKCS11_DOUBLE_DESCRIPTION", file.c_str(), 1); }
    ~ScopedDescription() { unsetenv("PKCS11_DOUBLE_DESCRIPTION"); }
    ScopedDescription(const ScopedDescription&) = delete;
    ScopedDescription& operator=(const ScopedDescription&) = delete;
};

// The agent's process gets its cards from a file named in the environment.
TEST_F(Pkcs11DoubleTest, DescriptionFileIsReadAtLoad)
{
    const fs::path good = dir_.path() / "good.json";
    const fs::path bad = dir_.path() / "bad.json";
    TestSupport::WriteFile(good, R"({"slots":[{"id":9,"token":{"serial":"0012"}}],
        "fail":[{"function":"C_GetTokenInfo","rv":6}]})");
    // The serial 0012 has no quotes, and JSON does not allow a number with a leading zero, so this
    // file cannot be parsed.
    TestSupport::WriteFile(bad, R"({"slots":[{"id":9,"token":{"serial":0012}}]})");

    std::unique_ptr<LoadedDouble> described;
    std::unique_ptr<LoadedDouble> broken;
    {
        ScopedDescription environment(good);
        // Each scope ends before C_Initialize, so the description is taken while the copy loads,
        // not later.
        described = std::make_unique<LoadedDouble>(dir_.path(), "described.so");
    }
    {
        ScopedDescription environment(bad);
        broken = std::make_unique<LoadedDouble>(dir_.path(), "broken.so");
    }

    ASSERT_EQ(described->p11->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(described->p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 9u);
    CK_TOKEN_INFO info {};
    // The failure rule gives no after or times, so the very first C_GetTokenInfo returns the
    // rule's rv 6, which is CKR_FUNCTION_FAILED.
    EXPECT_EQ(described->p11->C_GetTokenInfo(9, &info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(described->p11->C_Finalize(nullptr), CKR_OK);

    // A copy that could not read its file still loads and binds. The load problem shows when
    // C_Initialize returns CKR_GENERAL_ERROR, and described stays 0.
    EXPECT_EQ(broken->p11->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_EQ(broken->get("described"), 0);
}

} // namespace
