/*
 * Holds the text constants exchanged with the server: the two protocol names, the command names
 * and the status strings. They are inline constexpr arrays, so every file that includes this one
 * shares a single definition and can compare or send them as C strings.
 */
#pragma once

// The protocols' vocabulary: their names, commands and statuses.
namespace Wire {

// These names tell the card-management protocol apart from the signing protocol.
inline constexpr char PROTOCOL_TAVIRO[] = "taviro";
inline constexpr char PROTOCOL_SIGNER[] = "signer";

// The success status; every other ERROR_ constant names a failure.
inline constexpr char ERROR_OK[] = "ok";
inline constexpr char ERROR_INVALID_COMMAND[] = "invalid_command";
// Used for malformed members, such as a wrong key type or a missing required member.
inline constexpr char ERROR_INVALID_PARAMETER[] = "invalid_parameter";

// Commands: the card-management protocol takes all but "sign_hash", the signing protocol
// "get_certificate_list" and "sign_hash".
inline constexpr char COMMAND_GET_READER_LIST[] = "get_reader_list";
inline constexpr char COMMAND_GET_CARD_LIST[] = "get_card_list";
inline constexpr char COMMAND_GET_PUBLIC_KEY_LIST[] = "get_public_key_list";
inline constexpr char COMMAND_GET_CERTIFICATE_LIST[] = "get_certificate_list";
inline constexpr char COMMAND_CHANGE_PIN[] = "change_pin";
inline constexpr char COMMAND_CHANGE_PUK[] = "change_puk";
inline constexpr char COMMAND_RESET_PIN[] = "reset_pin";
inline constexpr char COMMAND_SET_PUK_PIN[] = "set_puk_pin";
inline constexpr char COMMAND_GENERATE_KEY_PAIR[] = "generate_key_pair";
inline constexpr char COMMAND_DELETE_KEY_PAIR[] = "delete_key_pair";
inline constexpr char COMMAND_STORE_CERTIFICATE[] = "store_certificate";
inline constexpr char COMMAND_DELETE_CERTIFICATE[] = "delete_certificate";
inline constexpr char COMMAND_SIGN_HASH[] = "sign_hash";

// Statuses of one protocol or the other.
inline constexpr char ERROR_CARD_NOT_FOUND[] = "card_not_found";
inline constexpr char ERROR_PKCS_ERROR[] = "pkcs_error";
// The key commands answer a PIN that could not be decrypted with this status.
inline constexpr char ERROR_DECRYPT_ERROR[] = "decrypt_error";
// PinAnswer uses this status for both CKR_PIN_INVALID and CKR_PIN_LEN_RANGE.
inline constexpr char ERROR_PIN_LENGTH_INVALID[] = "pin_length_invalid";
// Sent together with a "pin_counter" member.
inline constexpr char ERROR_PIN_INCORRECT[] = "pin_incorrect";
inline constexpr char ERROR_PIN_LOCKED[] = "pin_locked";
inline constexpr char ERROR_PUK_LENGTH_INVALID[] = "puk_length_invalid";
inline constexpr char ERROR_PUK_INCORRECT[] = "puk_incorrect";
inline constexpr char ERROR_PUK_LOCKED[] = "puk_locked";
// The key and certificate commands report a missing key or certificate with this status rather
// than the two more specific ones below.
inline constexpr char ERROR_OBJECT_NOT_FOUND[] = "object_not_found";
// The constant's name has no final S, but the text has one.
inline constexpr char ERROR_ALREADY_EXIST[] = "already_exists";
inline constexpr char ERROR_CERTIFICATE_NOT_FOUND[] = "certificate_not_found";
inline constexpr char ERROR_KEY_NOT_FOUND[] = "key_not_found";
// One L in the name, two in the text.
inline constexpr char ERROR_USER_CANCELED[] = "user_cancelled";
inline constexpr char ERROR_AUTHENTICATION_FAILED[] = "authentication_failed";
inline constexpr char ERROR_DEVICE_FAILED[] = "device_failed";

} // namespace Wire
