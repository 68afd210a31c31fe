#pragma once

#include <p11-kit/pkcs11.h>
// p11-kit renames plain words such as count and value with macros; only the standard names are used.
#undef count
#undef value

#include <string>

// The floor's card part: the PKCS#11 calls the agent's token layer makes for each inventory
// command, in the same order, made directly on the module and nothing around them.
class RawInventory {
public:
    RawInventory() = default;
    ~RawInventory();
    RawInventory(const RawInventory&) = delete;
    RawInventory& operator=(const RawInventory&) = delete;

    // dlopen and C_Initialize with CKF_OS_LOCKING_OK, as the agent does.
    bool load(const std::string& modulePath, std::string& error);

    // Each returns false when a call failed.
    bool readerList();
    bool cardList();
    bool publicKeyList(const std::string& cardNumber);
    bool certificateList(const std::string& cardNumber);

private:
    bool slotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG& count);
    // The card search: slot list, then slot and token information until the serial matches.
    bool findCard(const std::string& cardNumber, CK_SLOT_ID& slot);
    // One search with a handle per C_FindObjects call, as the agent's search loop.
    bool find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count, CK_OBJECT_HANDLE* found,
              CK_ULONG& foundCount);
    // Lengths first, then the values.
    bool readAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count,
                        bool acceptTypeInvalid);

    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
};
