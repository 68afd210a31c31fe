/*
 * Opens and closes the one session a Session object holds, remembering the function list that
 * opened it so close calls into the same module.
 */
#include "token/Session.h"

namespace ModuleRegistry {

namespace {
// Handed to every C_OpenSession as the application pointer.
unsigned char applicationMarker = 0x11;
} // namespace

TokenResult Session::open(CK_FUNCTION_LIST_PTR functionList, CK_SLOT_ID slot)
{
    // Any session still held is closed first, so reopening never leaves one open.
    close();
    CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
    const CK_RV rv =
        functionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &applicationMarker, nullptr, &opened);
    // On failure the object stays closed and the module's result is still returned.
    if (rv == CKR_OK) {
        functions = functionList;
        session = opened;
        isOpen = true;
    }
    return TokenResult::FromModule(rv, "C_OpenSession");
}

void Session::close()
{
    if (isOpen)
        functions->C_CloseSession(session);
    isOpen = false;
    session = CK_INVALID_HANDLE;
}

} // namespace ModuleRegistry
