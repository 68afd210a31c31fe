#pragma once

// Control interface of the PKCS#11 test double (libpkcs11_double.so).
//
// A test that loads the module itself (dlopen of the same path returns the same instance; copy the
// file for an independent one) reaches these functions through dlsym. Another process (the agent)
// is configured at load time through two environment variables:
//   PKCS11_DOUBLE_DESCRIPTION  path of a JSON description (below). A file that cannot be read or
//                              parsed is reported on stderr and makes every C_Initialize answer
//                              CKR_GENERAL_ERROR.
//   PKCS11_DOUBLE_CONFIG       "key=value;key=value", e.g. "cantlock=1;slots=2;initialize_rv=0x191",
//                              applied after the description. Numbers are read with strtol base 0.
//
// ---- Bare and described ----------------------------------------------------------------------
// Until a description is in force the double is bare: C_Initialize, C_Finalize, C_GetInfo,
// C_GetFunctionList and C_GetSlotList work, every other entry point answers
// CKR_FUNCTION_NOT_SUPPORTED. pkcs11_double_describe (or PKCS11_DOUBLE_DESCRIPTION) makes it
// described: then C_GetSlotInfo, C_GetTokenInfo, C_OpenSession, C_CloseSession,
// C_CloseAllSessions, C_GetSessionInfo, C_Login, C_Logout, C_InitPIN, C_SetPIN, C_CreateObject,
// C_DestroyObject, C_GetAttributeValue, C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal,
// C_GenerateKeyPair, C_GenerateRandom, C_SignInit and C_Sign behave as PKCS#11 2.40 describes. The
// rest (mechanisms, ...) stays CKR_FUNCTION_NOT_SUPPORTED. All but C_GetFunctionList need C_Initialize.
//
// ---- Description (JSON) ----------------------------------------------------------------------
// Unknown members, wrong types, texts too long for their field and duplicate slot ids make the
// whole description bad (-1, reason on stderr, state unchanged). Numbers may also be given as
// texts ("0xFFFF0200"). "hex" values are hexadecimal digits; blanks and colons between bytes are
// ignored. A "text" is a JSON string (its UTF-8 bytes) or {"hex": "..."} for exact bytes.
//
// {
//   "slots": [ {
//     "id": 5,                       required, unique
//     "description": text,           slotDescription, 64 bytes blank-padded (default: blanks)
//     "manufacturer": text,          manufacturerID, 32 (default: blanks)
//     "flags": 6,                    CK_SLOT_INFO flags (default CKF_REMOVABLE_DEVICE|CKF_HW_SLOT);
//                                    CKF_TOKEN_PRESENT is set exactly when there is a token
//     "token": {                     absent or null: the reader is empty
//       "label": text,               32 bytes blank-padded        (all texts default to blanks)
//       "manufacturer": text,        32
//       "model": text,               16
//       "serial": text,              16
//       "utc_time": text,            16
//       "flags": 1037,               CK_TOKEN_INFO flags (default CKF_RNG | CKF_LOGIN_REQUIRED |
//                                    CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED = 0x40D)
//       "min_pin": 4, "max_pin": 8,  PIN length limits for user and SO PIN (default 4 and 8); the
//                                    PINs, defaults included, must lie within them
//       "max_session_count": 0,      0: unlimited; otherwise C_OpenSession gives CKR_SESSION_COUNT
//       "max_rw_session_count": 0,   reported only (it carries the vendor's block announcement)
//       "firmware": [1, 3],          version [major, minor] (default [0, 0])
//       "hardware": [2, 5],
//       "user_pin": text,            default "1234"
//       "so_pin": text,              default "12345678"
//       "pin_tries": 3,              tries left for the user PIN. When given (or pin_tries_max),
//       "pin_tries_max": 3,          tries are counted: the firmware minor byte shows the tries
//                                    left and the flags CKF_USER_PIN_COUNT_LOW (tries < max),
//                                    _FINAL_TRY (1) and _LOCKED (0) follow them. Without them a
//                                    wrong PIN never locks and the described byte and flags stand.
//                                    pin_tries_max defaults to pin_tries and vice versa.
//       "puk_tries": 10,             the same for the SO PIN, in the hardware minor byte and the
//       "puk_tries_max": 10,         CKF_SO_PIN_* flags
//       "card_certificate_block": hex,  C_GenerateRandom of exactly this many bytes returns it;
//                                    max_rw_session_count defaults to 0xFFFF0000 | its length
//       "proof_on_generate": false,  true: C_GenerateKeyPair gives the public key the vendor
//                                    attribute 0x80000001 = SHA-256 of its DER SubjectPublicKeyInfo
//       "objects": [ {               token objects, handles given in description order
//         "class": "certificate",    or "data", "public_key", "private_key", "secret_key", a number
//         "key_type": "rsa",         or "ec", a number                     -> CKA_KEY_TYPE
//         "certificate_type": "x509",  default for certificates          -> CKA_CERTIFICATE_TYPE
//         "token": true,             CKA_TOKEN (default true)
//         "private": false,          CKA_PRIVATE (default true for private and secret keys only)
//         "id": hex,                 CKA_ID        (default empty for keys and certificates)
//         "label": text,             CKA_LABEL     (default empty)
//         "value": hex,              CKA_VALUE
//         "subject": hex,            CKA_SUBJECT   (certificates: taken from "value" when absent)
//         "modulus": hex,            CKA_MODULUS
//         "modulus_bits": 2048,      CKA_MODULUS_BITS (default: the bit length of "modulus")
//         "public_exponent": hex,    CKA_PUBLIC_EXPONENT
//         "ec_params": hex,          CKA_EC_PARAMS
//         "ec_point": hex,           CKA_EC_POINT (give the DER OCTET STRING, as cards store it)
//         "proof": hex,              vendor attribute 0x80000001, proof of generation
//         "attributes": {"0x80000002": hex, "0x170": "01"}   any attribute as raw bytes
//       } ]                          A member given as null removes the attribute (e.g. "id": null);
//     }                              "attributes" is applied last.
//   } ],
//   "fail": [ {"function": "C_FindObjects", "rv": "0x30", "after": 3, "times": 1, "slot": 5} ]
// }
//
// Object semantics: CKA_PRIVATE objects are found and read only while the user is logged in;
// creating or destroying them needs the user login, and token objects need a R/W session. Objects
// with CKA_TOKEN false live until their session closes. CKA_VALUE and the private RSA parts of a
// private or secret key with CKA_SENSITIVE true or CKA_EXTRACTABLE false answer
// CKR_ATTRIBUTE_SENSITIVE. C_GetAttributeValue answers every attribute of the template; one the
// object lacks gets CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID, a short buffer
// CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL; the first such problem in template order is
// the result. Searches match attributes byte for byte (CK_ULONG values as 8 native bytes) and fix
// their result at C_FindObjectsInit.
//
// Signing: C_SignInit takes CKM_RSA_PKCS with an RSA private key or CKM_ECDSA with an EC one
// (other mechanisms: CKR_MECHANISM_INVALID; the other key type: CKR_KEY_TYPE_INCONSISTENT; a key
// that is not a visible private key: CKR_KEY_HANDLE_INVALID; CKA_SIGN false:
// CKR_KEY_FUNCTION_NOT_PERMITTED). C_Sign "signs" by handing back exactly the data it was given,
// so tests see what the caller asked to sign; a null or short buffer reports the length (the
// latter with CKR_BUFFER_TOO_SMALL) and keeps the operation, anything else ends it. A key with
// CKA_ALWAYS_AUTHENTICATE true makes C_Sign answer CKR_USER_NOT_LOGGED_IN unless
// C_Login(CKU_CONTEXT_SPECIFIC) with the user PIN came after its C_SignInit; that login checks
// and counts the PIN like a user login, and needs the user logged in and an operation started.
//
// Login: per token, shared by all sessions of the process, ended by C_Logout or by closing the
// token's last session (C_Finalize closes all). C_Login checks, in order: user type, already
// logged in, SO with a R/O session open (CKR_SESSION_READ_ONLY_EXISTS), user PIN not initialised,
// tries 0 (CKR_PIN_LOCKED), length outside min/max (CKR_PIN_LEN_RANGE, no try used), wrong PIN
// (CKR_PIN_INCORRECT, one try used). Success restores the maximum tries. C_InitPIN needs the SO
// login and a PIN within min/max; it restores the user's tries. C_SetPIN (R/W session) changes
// the SO PIN when the SO is logged in and the user PIN otherwise: locked -> CKR_PIN_LOCKED, a new
// PIN outside min/max -> CKR_PIN_LEN_RANGE (no try used), then the old PIN is checked like C_Login.
//
// C_GenerateKeyPair: CKM_RSA_PKCS_KEY_PAIR_GEN (CKA_MODULUS_BITS 512 to 16384 required,
// CKA_PUBLIC_EXPONENT default 010001) and CKM_EC_KEY_PAIR_GEN (CKA_EC_PARAMS: any named curve
// OpenSSL knows, else CKR_CURVE_NOT_SUPPORTED). Real OpenSSL keys: the public key gets CKA_MODULUS,
// CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS or CKA_EC_POINT (DER OCTET STRING); both objects keep the
// template's attributes plus CKA_CLASS, CKA_KEY_TYPE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM.
//
// C_GenerateRandom is deterministic: each token has a running byte position (starting at 0) and
// returns position & 0xFF for each byte, so a fresh token gives 00 01 02 ...; the call that reads
// the card certificate block (above) does not move the position.
//
// ---- Failure injection -----------------------------------------------------------------------
// A rule names a modelled entry point (by its PKCS#11 name), a return value, and which calls fail:
// every call of that function (restricted to one slot id if the rule has one) from the moment the
// rule is added is counted by the rule, and calls number after+1 to after+times fail with rv
// (times 0: all calls from after+1 on).
// So after=0 fails the first call, after=1 the second of a C_GetSlotList pair, and for
// C_FindObjects with one handle per call after=3 fails once three handles were handed out.
// The count includes calls that fail for their own reasons. The injected call changes nothing.
// A rule with a slot applies to calls naming a slot or a session on it (never to C_GetSlotList).
// The rule is checked after the initialisation and session-handle checks, before all others
// (C_Initialize and C_Finalize: after their own checks).
// Rules from a description replace the previous rules; pkcs11_double_fail adds one.
//
// ---- Keys for pkcs11_double_set / pkcs11_double_get --------------------------------------------
// Settable (and readable):
//   get_function_list_rv   result of C_GetFunctionList (default 0)
//   function_list_null     1: C_GetFunctionList succeeds but hands out no list
//   initialize_rv          result forced on every C_Initialize (default 0: behave normally)
//   cantlock               1: C_Initialize answers CKR_CANT_LOCK when locking is requested
//   initialized            1: the module counts as initialised (next C_Initialize gives 0x191)
//   slots                  replaces the slots by n slots, ids 1..n, each holding a default token
//                          (read: the number of slots); does not make a bare double described
//   slot_list_delay_ms     C_GetSlotList sleeps this long inside the module
//   sign_delay_ms          C_Sign sleeps this long inside the module
//   hold_slot_list         1: C_GetSlotList waits inside the module until this is set to 0
//   reported_length        not 0: C_GetAttributeValue asked for lengths (null pValue) reports this
//                          length for every attribute, as a faulty module might
//   pin_tries@<slot>       tries left of the user PIN (0..255; turns counting on); read -1 when
//   puk_tries@<slot>       not counted. The same for the SO PIN.
//   random_position@<slot> the token's next C_GenerateRandom byte position
// Read only:
//   initialize_calls, finalize_calls      calls seen, failed ones included
//   calls:<C_Name>                        calls of any modelled entry point, failed ones included
//   calls:<C_Name>@<slot>                 calls naming that slot or a session on it, counted where
//                                         failure rules are checked (so after the initialisation
//                                         and session-handle checks)
//   first_call:<C_Name>, last_call:<C_Name>  running number (over all calls but C_Initialize,
//                                         C_Finalize and C_GetFunctionList) of the first and last
//                                         call of that entry point; 0 when never called
//   last_initialize_os_locking            1 when the last C_Initialize asked for CKF_OS_LOCKING_OK
//   inside                                threads inside the module now
//   max_concurrency                       most threads seen inside the module at once
//   finalize_during_call                  1 once C_Finalize was entered while another call was inside
//   described                             1 once a description is in force
//   open_sessions, open_sessions@<slot>   sessions open now (all slots, or one)
//   leaked_sessions                       sessions that C_Finalize found still open (cumulative)
//   last_open_flags                       flags of the last C_OpenSession (-1: none yet)
//   last_open_application                 first byte behind its application pointer (-1: null)
//   last_open_notify                      1 when it passed a notify callback, else 0
//   logged_in@<slot>                      0 nobody, 1 user, 2 SO
//   objects@<slot>                        objects on the token
//   last_mechanism                        mechanism of the last C_GenerateKeyPair (-1: none yet)
//   last_sign_mechanism                   mechanism of the last C_SignInit that started (-1: none)
//   pin_pad_logins                        C_Login calls with a null PIN on a token with
//                                         CKF_PROTECTED_AUTHENTICATION_PATH: the reader's pad
//                                         supplies the token's right PIN
// <slot> is a slot id (strtoull base 0). Keys naming a slot without a token are unknown.
//
// pkcs11_double_set returns 0, or -1 for an unknown or read-only key or a bad value;
// pkcs11_double_get returns -1 for an unknown key. pkcs11_double_reset restores the load-time
// state (defaults, then PKCS11_DOUBLE_DESCRIPTION, then PKCS11_DOUBLE_CONFIG): counters, rules,
// sessions and records are cleared, held calls go on; it keeps the count of threads inside.
//
// ---- Other control functions -----------------------------------------------------------------
// pkcs11_double_describe(json)        installs a description: 0, or -1 for a bad one. Replaces
//                                     slots, tokens, objects and rules and drops open sessions;
//                                     knobs and counters stay.
// pkcs11_double_fail(function, rv, after, times, slot)   adds a rule; slot < 0: any slot.
//                                     -1 for an unknown function name or after < 0.
// pkcs11_double_object_count(slot, cls)     objects on the slot's token of that class ("data",
//                                     "certificate", "public_key", "private_key", "secret_key";
//                                     null or "" for all); -1 for no token or an unknown class.
// pkcs11_double_object_handle(slot, cls, i) handle of the i-th such object in creation order, -1
//                                     when there is none.
// pkcs11_double_attribute(handle, type, buffer, size)   length of the object's attribute, -1
//                                     when the object or attribute is missing; copies at most size
//                                     bytes into buffer when it is not null. Ignores privacy.
// pkcs11_double_template(call, i, type, buffer, size)   the i-th attribute (type and value, as for
//                                     pkcs11_double_attribute) that the last call passed, in order;
//                                     call is "C_GenerateKeyPair.public",
//                                     "C_GenerateKeyPair.private" or "C_CreateObject"; -1 past
//                                     the end. Recorded once the session handle is valid, also
//                                     when the call then fails.

#define PKCS11_DOUBLE_API __attribute__((visibility("default")))

extern "C" {
PKCS11_DOUBLE_API int pkcs11_double_set(const char* key, long number);
PKCS11_DOUBLE_API long pkcs11_double_get(const char* key);
PKCS11_DOUBLE_API void pkcs11_double_reset();
PKCS11_DOUBLE_API int pkcs11_double_describe(const char* json);
PKCS11_DOUBLE_API int pkcs11_double_fail(const char* function, unsigned long rv, long after, long times, long slot);
PKCS11_DOUBLE_API int pkcs11_double_object_count(unsigned long slot, const char* cls);
PKCS11_DOUBLE_API long pkcs11_double_object_handle(unsigned long slot, const char* cls, unsigned long index);
PKCS11_DOUBLE_API long pkcs11_double_attribute(unsigned long handle, unsigned long type, void* buffer,
                                               unsigned long size);
PKCS11_DOUBLE_API long pkcs11_double_template(const char* call, unsigned long index, unsigned long* type, void* buffer,
                                              unsigned long size);
}

using Pkcs11DoubleSetFn = int (*)(const char*, long);
using Pkcs11DoubleGetFn = long (*)(const char*);
using Pkcs11DoubleResetFn = void (*)();
using Pkcs11DoubleDescribeFn = int (*)(const char*);
using Pkcs11DoubleFailFn = int (*)(const char*, unsigned long, long, long, long);
using Pkcs11DoubleObjectCountFn = int (*)(unsigned long, const char*);
using Pkcs11DoubleObjectHandleFn = long (*)(unsigned long, const char*, unsigned long);
using Pkcs11DoubleAttributeFn = long (*)(unsigned long, unsigned long, void*, unsigned long);
using Pkcs11DoubleTemplateFn = long (*)(const char*, unsigned long, unsigned long*, void*, unsigned long);
