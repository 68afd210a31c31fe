/*
 * Finds certificates, private keys and public keys on a card through a PKCS#11 session and reads
 * their attributes into the token layer's records. Every search goes through FindObjects, which
 * fetches handles one at a time up to a cap and ends any search it started; every read goes
 * through ReadAttributes, which asks each attribute's length, allocates, then asks the values. A
 * list function replaces its output only once all objects were read, so on any failure the output
 * is left empty.
 */
#include "token/TokenObjects.h"

#include "util/PublicKeyUtilsSubjectPublicKeyInfo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ModuleRegistry {

namespace {

// Lengths first, then the values: every wanted attribute gets a buffer of its reported length.
// An attribute whose length is unavailable gets none when it is optional; a required one cannot
// be read (CKR_HOST_MEMORY, as no buffer of that size can be had).
struct AttributeRead {
    CK_ATTRIBUTE_TYPE type;
    // When true, a length of CK_UNAVAILABLE_INFORMATION leaves present false instead of failing
    // the whole read.
    bool optional;
    Bytes buffer;
    // True once a buffer was given; set back to false when the second call reports the value
    // unavailable.
    bool present = false;
};

// acceptTypeInvalid lets CKR_ATTRIBUTE_TYPE_INVALID through both calls, so an object lacking an
// optional attribute can still be read; under the standard the module then marks that entry
// unavailable, which still fails a required one.
TokenResult ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::vector<AttributeRead>& reads,
                           bool acceptTypeInvalid, CK_FUNCTION_LIST_PTR functionList)
{
    std::vector<CK_ATTRIBUTE> attributes;
    attributes.reserve(reads.size());
    // First call: each pValue is null, so the module reports only the lengths.
    for (const AttributeRead& read : reads)
        attributes.push_back({read.type, nullptr, 0});
    const auto accepted = [acceptTypeInvalid](CK_RV rv) {
        return rv == CKR_OK || (acceptTypeInvalid && rv == CKR_ATTRIBUTE_TYPE_INVALID);
    };

    CK_RV rv = functionList->C_GetAttributeValue(session, object, attributes.data(), attributes.size());
    if (!accepted(rv))
        return TokenResult::FromModule(rv, "C_GetAttributeValue");
    try {
        for (size_t i = 0; i < reads.size(); ++i) {
            // An optional attribute that is unavailable keeps a null pValue, so the second call
            // only asks its length again and writes nothing.
            if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                if (!reads[i].optional)
                    return TokenResult::FromModule(CKR_HOST_MEMORY);
                attributes[i].pValue = nullptr;
                continue;
            }
            // A reported length above MAX_MODULE_BYTES is refused before anything is allocated.
            if (attributes[i].ulValueLen > MAX_MODULE_BYTES)
                return TokenResult::FromModule(CKR_HOST_MEMORY);
            // resize may throw bad_alloc; the handler below turns it into CKR_HOST_MEMORY.
            reads[i].buffer.resize(attributes[i].ulValueLen);
            reads[i].present = true;
            attributes[i].pValue = reads[i].buffer.data();
        }
    } catch (const std::bad_alloc&) {
        return TokenResult::FromModule(CKR_HOST_MEMORY);
    }
    // Second call fills the buffers; the same results as in the first call are accepted.
    rv = functionList->C_GetAttributeValue(session, object, attributes.data(), attributes.size());
    if (!accepted(rv))
        return TokenResult::FromModule(rv, "C_GetAttributeValue");
    // Example of the trim below: a 256-byte buffer with 300 reported keeps 256 bytes; with 200
    // reported it shrinks to 200.
    for (size_t i = 0; i < reads.size(); ++i) {
        // A value that became unavailable between the two calls is handled as in the first pass:
        // fatal if required, dropped if optional.
        if (reads[i].present && attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            if (!reads[i].optional)
                return TokenResult::FromModule(CKR_HOST_MEMORY);
            reads[i].present = false;
        } else if (reads[i].present) {
            // A module that claims more than it was given room for is not believed.
            reads[i].buffer.resize(std::min<CK_ULONG>(attributes[i].ulValueLen, reads[i].buffer.size()));
        }
    }
    // Absent optional attributes come back with present false and an empty buffer.
    return {};
}

// Ends a started object search on every way out: a session whose search was left open could
// search no more.
class SearchRun {
public:
    // Constructed only after C_FindObjectsInit succeeded, so the destructor's C_FindObjectsFinal
    // always matches a started search.
    SearchRun(CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functionList)
        : session(session)
        , functionList(functionList)
    {
    }
    // Runs on every return from FindObjects after the init, errors and a reached cap included; its
    // result is not checked.
    ~SearchRun() { functionList->C_FindObjectsFinal(session); }
    SearchRun(const SearchRun&) = delete;
    SearchRun& operator=(const SearchRun&) = delete;

private:
    CK_SESSION_HANDLE session;
    CK_FUNCTION_LIST_PTR functionList;
};

// Reads a CK_ULONG attribute whether the module returned the platform's CK_ULONG width or 4 bytes,
// in native byte order; any other length gives 0. Example: a 4-byte 2048 on a platform with an
// 8-byte CK_ULONG still reads as 2048.
CK_ULONG ReadUlong(const Bytes& bytes)
{
    CK_ULONG value = 0;
    if (bytes.size() == sizeof value)
        std::memcpy(&value, bytes.data(), sizeof value);
    else if (bytes.size() == sizeof(uint32_t)) {
        uint32_t narrow = 0;
        std::memcpy(&narrow, bytes.data(), sizeof narrow);
        value = narrow;
    }
    return value;
}

// Objects of one class and one kind (key type or certificate type), with the given bytes where
// they are given. The kind comes first in the template, as cards index by it.
TokenResult FindOfKind(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE kindType,
                       CK_ULONG kind, std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, const Bytes*>> given,
                       std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount, CK_FUNCTION_LIST_PTR functionList)
{
    // The template points at the parameters kind and objectClass, which live until FindObjects
    // returns.
    std::vector<CK_ATTRIBUTE> search = {
        {kindType, &kind, sizeof kind},
        {CKA_CLASS, &objectClass, sizeof objectClass},
    };
    // A null pointer leaves that attribute out so it does not narrow the search; a non-null empty
    // Bytes adds an attribute of length 0.
    for (const auto& [type, bytes] : given) {
        if (bytes != nullptr)
            search.push_back({type, const_cast<unsigned char*>(bytes->data()), bytes->size()});
    }
    return FindObjects(session, search.data(), search.size(), handles, maxCount, functionList);
}

TokenResult FindPublicKeys(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, std::vector<CK_OBJECT_HANDLE>& handles,
                           CK_FUNCTION_LIST_PTR functionList)
{
    return FindOfKind(session, CKO_PUBLIC_KEY, CKA_KEY_TYPE, keyType, {}, handles, MAX_OBJECTS, functionList);
}

} // namespace

// Returns at most maxCount handles, one C_FindObjects call per handle; handles is cleared first
// and filled only on success.
TokenResult FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG attributeCount,
                        std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount, CK_FUNCTION_LIST_PTR functionList)
{
    handles.clear();
    CK_RV rv = functionList->C_FindObjectsInit(session, attributes, attributeCount);
    if (rv != CKR_OK)
        return TokenResult::FromModule(rv, "C_FindObjectsInit");
    // From here every return, including the errors below, ends the search.
    const SearchRun run(session, functionList);
    std::vector<CK_OBJECT_HANDLE> found;
    // Stopping at maxCount leaves further matches unread; with maxCount 0 no C_FindObjects call is
    // made at all.
    while (found.size() < maxCount) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        rv = functionList->C_FindObjects(session, &handle, 1, &count);
        if (rv != CKR_OK)
            return TokenResult::FromModule(rv, "C_FindObjects");
        // A count of 0 means no more objects match.
        if (count == 0)
            break;
        try {
            found.push_back(handle);
        } catch (const std::bad_alloc&) {
            return TokenResult::FromModule(CKR_HOST_MEMORY);
        }
    }
    handles = std::move(found);
    return {};
}

// Either id or value may be null; with both null every X.509 certificate matches, up to maxCount.
TokenResult FindCertificates(CK_SESSION_HANDLE session, const Bytes* id, const Bytes* value,
                             std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount,
                             CK_FUNCTION_LIST_PTR functionList)
{
    return FindOfKind(session, CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKC_X_509, {{CKA_ID, id}, {CKA_VALUE, value}},
                      handles, maxCount, functionList);
}

// Private keys of keyType, narrowed by id and subject where these are given.
TokenResult FindPrivateKeys(CK_SESSION_HANDLE session, const Bytes* id, const Bytes* subject, CK_KEY_TYPE keyType,
                            std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount,
                            CK_FUNCTION_LIST_PTR functionList)
{
    return FindOfKind(session, CKO_PRIVATE_KEY, CKA_KEY_TYPE, keyType, {{CKA_ID, id}, {CKA_SUBJECT, subject}}, handles,
                      maxCount, functionList);
}

// Reads CKA_VALUE and CKA_ID of up to MAX_OBJECTS X.509 certificates; both are required, so one
// certificate missing either fails the whole list.
TokenResult ReadCertificatesList(CK_SESSION_HANDLE session, std::vector<CERTIFICATE>& list,
                                 CK_FUNCTION_LIST_PTR functionList)
{
    list.clear();
    std::vector<CK_OBJECT_HANDLE> handles;
    if (const TokenResult found = FindCertificates(session, nullptr, nullptr, handles, MAX_OBJECTS, functionList);
        !found.ok())
        return found;
    std::vector<CERTIFICATE> read;
    for (CK_OBJECT_HANDLE handle : handles) {
        // acceptTypeInvalid is false here: an object lacking either attribute fails with the
        // module's own result.
        std::vector<AttributeRead> attributes = {{CKA_VALUE, false, {}}, {CKA_ID, false, {}}};
        if (const TokenResult read = ReadAttributes(session, handle, attributes, false, functionList); !read.ok())
            return read;
        read.push_back({std::move(attributes[0].buffer), std::move(attributes[1].buffer)});
    }
    list = std::move(read);
    return {};
}

namespace {

// The public keys of one type: for each, the two attributes that make its SubjectPublicKeyInfo
// and the vendor proof of generation where it has one, made into a record by build.
template <class Key, class Build>
TokenResult ReadPublicKeys(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE first,
                           CK_ATTRIBUTE_TYPE second, Build build, std::vector<Key>& list,
                           CK_FUNCTION_LIST_PTR functionList)
{
    // Cleared first so that the caller sees an empty list on every failure below.
    list.clear();
    std::vector<CK_OBJECT_HANDLE> handles;
    if (const TokenResult found = FindPublicKeys(session, keyType, handles, functionList); !found.ok())
        return found;
    std::vector<Key> read;
    for (CK_OBJECT_HANDLE handle : handles) {
        // Only the proof of generation is optional, and type-invalid is accepted so keys without
        // it still read.
        std::vector<AttributeRead> attributes = {{first, false, {}},
                                                 {second, false, {}},
                                                 {CKA_PROOF_OF_GENERATION, true, {}}};
        if (const TokenResult read = ReadAttributes(session, handle, attributes, true, functionList); !read.ok())
            return read;
        // build gets the first and second attributes in that order, so each caller's attribute
        // types must match its builder's parameters.
        Key key = build(attributes[0].buffer, attributes[1].buffer);
        // A key without a proof leaves key.proof as build made it.
        if (attributes[2].present)
            key.proof = std::move(attributes[2].buffer);
        read.push_back(std::move(key));
    }
    list = std::move(read);
    return {};
}

} // namespace

TokenResult ReadPublicKeysListRSA(CK_SESSION_HANDLE session, std::vector<PUBLIC_KEY_INFO_RSA>& list,
                                  CK_FUNCTION_LIST_PTR functionList)
{
    const auto build = [](const Bytes& modulus, const Bytes& bits) {
        PUBLIC_KEY_INFO_RSA key;
        key.spki = PublicKeyUtilsSubjectPublicKeyInfo::GetDER(modulus);
        // A CKA_MODULUS_BITS of an unexpected size reads as 0; the value is narrowed to 32 bits.
        key.modulusBits = static_cast<uint32_t>(ReadUlong(bits));
        return key;
    };
    // CKA_MODULUS then CKA_MODULUS_BITS, matching the builder's (modulus, bits) order.
    return ReadPublicKeys(session, CKK_RSA, CKA_MODULUS, CKA_MODULUS_BITS, build, list, functionList);
}

TokenResult ReadPublicKeysListEC(CK_SESSION_HANDLE session, std::vector<PUBLIC_KEY_INFO_EC>& list,
                                 CK_FUNCTION_LIST_PTR functionList)
{
    const auto build = [](const Bytes& point, const Bytes& params) {
        PUBLIC_KEY_INFO_EC key;
        // The parameters are copied into the record first and the SubjectPublicKeyInfo is built
        // from that copy, so both come from the same bytes.
        key.ecParams = params;
        key.spki = PublicKeyUtilsSubjectPublicKeyInfo::GetDER(key.ecParams.data(), key.ecParams.size(), point.data(),
                                                              point.size());
        return key;
    };
    // CKA_EC_POINT then CKA_EC_PARAMS, matching the builder's (point, params) order.
    return ReadPublicKeys(session, CKK_EC, CKA_EC_POINT, CKA_EC_PARAMS, build, list, functionList);
}

} // namespace ModuleRegistry
