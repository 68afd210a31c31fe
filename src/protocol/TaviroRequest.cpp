#include "protocol/TaviroRequest.h"

const std::string* TaviroRequest::Text(TaviroField field) const
{
    switch (field) {
    case TaviroField::CardNumber:
        return &cardNumber;
    case TaviroField::Credential1:
    case TaviroField::ClearCredential1:
        return &credentials[0];
    case TaviroField::Credential2:
        return &credentials[1];
    case TaviroField::Credential3:
        return &credentials[2];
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
    return nullptr;
}
