/*
 * Maps each request member's field to the string in TaviroRequest that it fills, and maps
 * credential fields to a slot.
 */
#include "protocol/TaviroRequest.h"

// The encrypted and the clear first credential share slot 0; every field that is not a credential
// gives NO_CREDENTIAL.
size_t CredentialSlot(TaviroField field)
{
    switch (field) {
    case TaviroField::Credential1:
    case TaviroField::ClearCredential1:
        return 0;
    case TaviroField::Credential2:
        return 1;
    case TaviroField::Credential3:
        return 2;
    default:
        return NO_CREDENTIAL;
    }
}

const std::string* TaviroRequest::Text(TaviroField field) const
{
    switch (field) {
    case TaviroField::CardNumber:
        return &cardNumber;
    case TaviroField::Credential1:
    case TaviroField::ClearCredential1:
    case TaviroField::Credential2:
    case TaviroField::Credential3:
        // For these four cases CredentialSlot gives 0 to 2, so the index stays inside the
        // three-element array.
        return &credentials[CredentialSlot(field)];
    case TaviroField::KeyType:
        return &keyType;
    case TaviroField::Length:
    case TaviroField::Curve:
        return &sizeOrCurve;
    case TaviroField::Value:
        return &value;
    case TaviroField::AlsoDelete:
        return nullptr;
    }
    // Reached only for a value outside the enum's named members.
    return nullptr;
}
