#pragma once

#include "token/ModuleRegistry.h"
#include "token/TokenResult.h"

// One PKCS#11 session, opened for one operation and closed when it goes out of scope.
namespace ModuleRegistry {

class Session {
public:
    Session() = default;
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serial and read-write, with the agent's application marker and no callback.
    TokenResult open(CK_FUNCTION_LIST_PTR functionList, CK_SLOT_ID slot);
    void close();
    CK_SESSION_HANDLE handle() const { return session; }

private:
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool isOpen = false;
};

} // namespace ModuleRegistry
