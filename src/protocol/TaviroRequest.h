#pragma once

#include "util/Wipe.h"

#include <array>
#include <cstddef>
#include <string>

enum class TaviroField : int;

// One card-management request, read once from the server's text. Each command reads the members
// it takes (its row's members, TaviroCommand.h); the rest stay empty.
struct TaviroRequest {
    TaviroRequest() = default;
    ~TaviroRequest() { WipeString(credentials[0]); } // may be a clear PUK, only Base64-encoded
    TaviroRequest(const TaviroRequest&) = delete;
    TaviroRequest& operator=(const TaviroRequest&) = delete;

    std::string command;
    std::string cardNumber;
    // The PINs and PUKs as Base64 texts, in the order the command names them (current before new,
    // PUK before PIN).
    std::array<std::string, 3> credentials;
    bool firstEncrypted = true; // false: the first came as the clear PUK ("old_puk", "puk")
    std::string keyType;
    std::string sizeOrCurve; // "length" as decimal text or "curve", whichever stands last
    std::string value;       // Base64 text of a SubjectPublicKeyInfo or a certificate
    bool alsoDelete = false; // "delete_certificate", "delete_key_pair"

    const std::string* text = nullptr; // the message as received, for the log

    // The text a member fills; null for the boolean.
    const std::string* Text(TaviroField field) const;
    std::string* Text(TaviroField field)
    {
        return const_cast<std::string*>(static_cast<const TaviroRequest&>(*this).Text(field));
    }
};

// Where a request member's value goes; the JSON type follows from it.
enum class TaviroField : int {
    CardNumber,
    Credential1,
    Credential2,
    Credential3,
    ClearCredential1, // the first credential, sent in clear
    KeyType,
    Length, // integer
    Curve,
    Value,
    AlsoDelete, // boolean
};

// Which of a request's credentials a member fills (0 to 2), or NO_CREDENTIAL.
inline constexpr size_t NO_CREDENTIAL = static_cast<size_t>(-1);
size_t CredentialSlot(TaviroField field);

// One member a command takes. A required member that is missing or empty is answered
// "invalid_parameter" with absentComment and logged with absentLog; null texts stand for
// "Paramter <name> is absent." and "parameter <name> is absent". The second name of a credential,
// the second of "length" and "curve" and the flags are not required.
struct TaviroMember {
    const char* name;
    TaviroField field;
    bool required = true;
    const char* absentComment = nullptr;
    const char* absentLog = nullptr;
};
