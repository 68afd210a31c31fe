/*
 * Makes, straight on a PKCS#11 module loaded with dlopen, the calls of four inventory commands, so
 * they can be timed without the agent. load must succeed first, because every other method
 * dereferences the function list it sets. The key and certificate commands find the card by its
 * serial and open a session. They then search objects one handle at a time and read attributes in
 * two passes, closing the session before returning. The destructor finalizes the module and
 * unloads the library.
 */
#include "RawInventory.h"

#include <cstring>
#include <dlfcn.h>
#include <vector>

namespace {

// Bounds the slot arrays on the stack; slotList refuses a module that reports more slots than
// this.
constexpr CK_ULONG kMaxSlots = 64;
constexpr CK_ULONG kMaxObjects = 16; // the agent reads at most this many objects of a kind
// The vendor attribute in which cards keep a key's proof of generation.
constexpr CK_ATTRIBUTE_TYPE kProofOfGeneration = CKA_VENDOR_DEFINED + 1;
// Its address is passed as the application pointer of every session opened here.
unsigned char applicationMarker = 0x11;

// Token text fields are fixed width and padded with spaces. Only trailing spaces are cut, so "1234
// " becomes "1234".
std::string Trimmed(const unsigned char* text, size_t size)
{
    while (size > 0 && text[size - 1] == ' ')
        --size;
    return std::string(reinterpret_cast<const char*>(text), size);
}

} // namespace

RawInventory::~RawInventory()
{
    // Finalizes only when load got as far as a usable function list; each failed step in load
    // resets the list to null.
    if (functions != nullptr)
        functions->C_Finalize(nullptr);
    if (handle != nullptr)
        dlclose(handle);
}

bool RawInventory::load(const std::string& modulePath, std::string& error)
{
    handle = dlopen(modulePath.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        error = dlerror();
        return false;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    // Leaving functions null on failure keeps the destructor from finalizing a module that was
    // never initialized.
    if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK) {
        error = "no function list";
        functions = nullptr;
        return false;
    }
    CK_C_INITIALIZE_ARGS args {};
    // Allows the module to use the system's own locking, with no mutex callbacks supplied.
    args.flags = CKF_OS_LOCKING_OK;
    if (functions->C_Initialize(&args) != CKR_OK) {
        error = "C_Initialize failed";
        functions = nullptr;
        return false;
    }
    return true;
}

bool RawInventory::slotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG& count)
{
    CK_ULONG wanted = 0;
    // The first call with a null array asks only for the count. A count above kMaxSlots fails
    // before anything is written to the array.
    if (functions->C_GetSlotList(tokenPresent, nullptr, &wanted) != CKR_OK || wanted > kMaxSlots)
        return false;
    count = wanted;
    // Zero slots counts as success with an empty list, and no second call is made.
    if (wanted == 0)
        return true;
    // count goes in as the array size and comes out as the number of slots written.
    return functions->C_GetSlotList(tokenPresent, slots, &count) == CKR_OK;
}

bool RawInventory::readerList()
{
    // Asks for slots with a token present and then for all slots, reading each slot's information
    // and discarding it; only the success of the calls matters.
    for (CK_BBOOL present : {CK_TRUE, CK_FALSE}) {
        CK_SLOT_ID slots[kMaxSlots];
        CK_ULONG count = 0;
        if (!slotList(present, slots, count))
            return false;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO info;
            if (functions->C_GetSlotInfo(slots[i], &info) != CKR_OK)
                return false;
        }
    }
    return true;
}

bool RawInventory::cardList()
{
    CK_SLOT_ID slots[kMaxSlots];
    CK_ULONG count = 0;
    if (!slotList(CK_TRUE, slots, count))
        return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO tokenInfo;
        if (functions->C_GetSlotInfo(slots[i], &slotInfo) != CKR_OK
            || functions->C_GetTokenInfo(slots[i], &tokenInfo) != CKR_OK)
            return false;
        // A card that announces a certificate block gets it read through a session of its own.
        const CK_ULONG announced = tokenInfo.ulMaxRwSessionCount;
        const CK_ULONG length = announced & 0xFFFF;
        // The block is read only when the upper 16 bits are all ones and the lower 16 bits lie
        // from 0x101 to 0xFFF. For example, 0xFFFF0200 gives 512 bytes, and the largest length,
        // 4095, fits the 4096-byte block.
        if ((announced >> 16) == 0xFFFF && length >= 0x101 && length <= 0xFFF) {
            CK_SESSION_HANDLE session;
            if (functions->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, &applicationMarker, nullptr,
                                         &session)
                != CKR_OK)
                return false;
            unsigned char block[4096];
            const CK_RV rv = functions->C_GenerateRandom(session, block, length);
            // The session is closed before the result is checked, so a failed read still leaves no
            // session open; the bytes themselves are discarded.
            functions->C_CloseSession(session);
            if (rv != CKR_OK)
                return false;
        }
    }
    return true;
}

bool RawInventory::findCard(const std::string& cardNumber, CK_SLOT_ID& slot)
{
    CK_SLOT_ID slots[kMaxSlots];
    CK_ULONG count = 0;
    if (!slotList(CK_TRUE, slots, count))
        return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO tokenInfo;
        // Slots whose information calls fail are skipped here, whereas cardList gives up on them.
        if (functions->C_GetSlotInfo(slots[i], &slotInfo) != CKR_OK
            || functions->C_GetTokenInfo(slots[i], &tokenInfo) != CKR_OK)
            continue;
        // The first exact serial match wins. No match, or no slots at all, returns false.
        if (Trimmed(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber) == cardNumber) {
            slot = slots[i];
            return true;
        }
    }
    return false;
}

bool RawInventory::find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count, CK_OBJECT_HANDLE* found,
                        CK_ULONG& foundCount)
{
    if (functions->C_FindObjectsInit(session, search, count) != CKR_OK)
        return false;
    foundCount = 0;
    // Takes one handle per call until the module returns none or kMaxObjects are held, so each
    // caller's array must hold kMaxObjects; further objects are not fetched.
    while (foundCount < kMaxObjects) {
        CK_ULONG got = 0;
        if (functions->C_FindObjects(session, &found[foundCount], 1, &got) != CKR_OK) {
            // The search is also finalized on the error path, leaving the session free for another
            // search.
            functions->C_FindObjectsFinal(session);
            return false;
        }
        if (got == 0)
            break;
        ++foundCount;
    }
    functions->C_FindObjectsFinal(session);
    return true;
}

bool RawInventory::readAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                                  CK_ULONG count, bool acceptTypeInvalid)
{
    // With acceptTypeInvalid set, an attribute the object lacks does not fail the read.
    const auto accepted = [acceptTypeInvalid](CK_RV rv) {
        return rv == CKR_OK || (acceptTypeInvalid && rv == CKR_ATTRIBUTE_TYPE_INVALID);
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        // Null values make the first call report only the lengths.
        attributes[i].pValue = nullptr;
        attributes[i].ulValueLen = 0;
    }
    if (!accepted(functions->C_GetAttributeValue(session, object, attributes, count)))
        return false;
    // The buffers live until the second call returns; the values are then dropped unread.
    std::vector<unsigned char> buffers[8];
    for (CK_ULONG i = 0; i < count && i < 8; ++i) {
        // Attributes reported as unavailable keep a null value for the second call.
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        buffers[i].resize(attributes[i].ulValueLen);
        attributes[i].pValue = buffers[i].data();
    }
    return accepted(functions->C_GetAttributeValue(session, object, attributes, count));
}

bool RawInventory::publicKeyList(const std::string& cardNumber)
{
    CK_SLOT_ID slot = 0;
    if (!findCard(cardNumber, slot))
        return false;
    CK_SESSION_HANDLE session;
    if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &applicationMarker, nullptr, &session)
        != CKR_OK)
        return false;
    bool ok = true;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    const struct {
        CK_KEY_TYPE type;
        CK_ATTRIBUTE_TYPE first;
        CK_ATTRIBUTE_TYPE second;
    } kinds[] = {{CKK_RSA, CKA_MODULUS, CKA_MODULUS_BITS}, {CKK_EC, CKA_EC_POINT, CKA_EC_PARAMS}};
    for (const auto& kind : kinds) {
        CK_KEY_TYPE keyType = kind.type;
        CK_ATTRIBUTE search[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType}, {CKA_CLASS, &keyClass, sizeof keyClass}};
        CK_OBJECT_HANDLE found[kMaxObjects];
        CK_ULONG foundCount = 0;
        // After any failure ok stays false and later searches are skipped, but the session is
        // still closed below.
        ok = ok && find(session, search, 2, found, foundCount);
        for (CK_ULONG i = 0; ok && i < foundCount; ++i) {
            CK_ATTRIBUTE attributes[] = {{kind.first, nullptr, 0},
                                         {kind.second, nullptr, 0},
                                         {kProofOfGeneration, nullptr, 0}};
            // The proof attribute may be absent, so an invalid attribute type is accepted here.
            ok = readAttributes(session, found[i], attributes, 3, true);
        }
    }
    functions->C_CloseSession(session);
    return ok;
}

bool RawInventory::certificateList(const std::string& cardNumber)
{
    CK_SLOT_ID slot = 0;
    if (!findCard(cardNumber, slot))
        return false;
    CK_SESSION_HANDLE session;
    if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &applicationMarker, nullptr, &session)
        != CKR_OK)
        return false;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
                             {CKA_CLASS, &certificateClass, sizeof certificateClass}};
    CK_OBJECT_HANDLE found[kMaxObjects];
    CK_ULONG foundCount = 0;
    bool ok = find(session, search, 2, found, foundCount);
    for (CK_ULONG i = 0; ok && i < foundCount; ++i) {
        CK_ATTRIBUTE attributes[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
        // Certificates are read without acceptTypeInvalid, so a certificate lacking either
        // attribute fails the command.
        ok = readAttributes(session, found[i], attributes, 2, false);
    }
    functions->C_CloseSession(session);
    return ok;
}
