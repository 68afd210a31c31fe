#pragma once

// The double's internal model, shared by its source files. Every member of State is guarded by
// State::mutex; functions named ...Locked expect the caller to hold it.

#include <p11-kit/pkcs11.h>
// The header's compatibility spellings are plain words; left defined they would rename our own
// identifiers (value, count, params, ...). The structures keep their classic member names.
#undef value
#undef value_len
#undef count
#undef parameter
#undef parameter_len
#undef params
#undef reserved

#include <array>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pkcs11double {

using Bytes = std::vector<unsigned char>;

// The entry points that are modelled; the others answer CKR_FUNCTION_NOT_SUPPORTED. Those up to
// GetSlotList also work before a description exists (EnterLocked relies on this order).
enum class Fn {
    Initialize,
    Finalize,
    GetInfo,
    GetFunctionList,
    GetSlotList,
    GetSlotInfo,
    GetTokenInfo,
    OpenSession,
    CloseSession,
    CloseAllSessions,
    GetSessionInfo,
    Login,
    Logout,
    InitPIN,
    SetPIN,
    CreateObject,
    DestroyObject,
    GetAttributeValue,
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    GenerateKeyPair,
    GenerateRandom,
    SignInit,
    Sign,
};
constexpr size_t kFunctionCount = static_cast<size_t>(Fn::Sign) + 1;

const char* FunctionName(Fn function);
std::optional<Fn> FunctionByName(const std::string& name);

// Attribute values are kept as the raw bytes a module hands out (CK_ULONG in native order).
struct Object {
    CK_OBJECT_HANDLE handle = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    CK_SESSION_HANDLE owner = 0; // the session of a session object; 0 for a token object

    const Bytes* Find(CK_ATTRIBUTE_TYPE type) const;
    std::optional<CK_ULONG> Ulong(CK_ATTRIBUTE_TYPE type) const;
    bool Flag(CK_ATTRIBUTE_TYPE type, bool absent) const;
    void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG number);
    void SetFlag(CK_ATTRIBUTE_TYPE type, bool flag);
};

struct Pin {
    std::string pin;
    bool counted = false; // false: wrong PINs never lock and the version byte is left alone
    long tries = 0;
    long maxTries = 0;
};

enum class Login { None, User, SO };

struct Token {
    std::array<CK_UTF8CHAR, 32> label {};
    std::array<CK_UTF8CHAR, 32> manufacturer {};
    std::array<CK_UTF8CHAR, 16> model {};
    std::array<CK_UTF8CHAR, 16> serial {};
    std::array<CK_UTF8CHAR, 16> utcTime {};
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    CK_ULONG minPin = 4;
    CK_ULONG maxPin = 8;
    CK_ULONG maxSessionCount = 0;
    CK_ULONG maxRwSessionCount = 0;
    CK_VERSION hardware {};
    CK_VERSION firmware {};
    Pin user {"1234"};
    Pin so {"12345678"};
    Bytes certificateBlock;
    bool proofOnGenerate = false;
    unsigned long randomPosition = 0;
    std::vector<Object> objects;
    Login login = Login::None;
};

struct Slot {
    CK_SLOT_ID id = 0;
    std::array<CK_UTF8CHAR, 64> description {};
    std::array<CK_UTF8CHAR, 32> manufacturer {};
    CK_FLAGS flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT; // CKF_TOKEN_PRESENT follows the token
    std::optional<Token> token;
};

struct FailureRule {
    Fn function = Fn::Initialize;
    CK_RV rv = CKR_GENERAL_ERROR;
    long after = 0;
    long times = 0; // 0 or less: every call from then on
    std::optional<CK_SLOT_ID> slot;
    long seen = 0;
};

struct Description {
    std::vector<Slot> slots;
    std::vector<FailureRule> rules;
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
    // The signature operation that C_SignInit started, until C_Sign ends it.
    bool signing = false;
    bool signNeedsContextLogin = false; // the key has CKA_ALWAYS_AUTHENTICATE true
    bool contextLoggedIn = false;       // C_Login(CKU_CONTEXT_SPECIFIC) since C_SignInit
};

using Template = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;

// Knobs and observations that are plain numbers, so one key table serves set, get and the
// environment.
struct Values {
    long getFunctionListRv = CKR_OK;
    long functionListNull = 0;
    long initializeRv = CKR_OK;
    long cantLock = 0;
    long initialized = 0;
    long slotListDelayMs = 0;
    long signDelayMs = 0;
    long holdSlotList = 0;
    long reportedLength = 0;

    long initializeCalls = 0;
    long finalizeCalls = 0;
    long lastInitializeOsLocking = 0;
    long inside = 0;
    long maxConcurrency = 0;
    long finalizeDuringCall = 0;

    long lastOpenFlags = -1;
    long lastOpenApplication = -1;
    long lastOpenNotify = -1;
    long lastMechanism = -1;
    long lastSignMechanism = -1;
    long leakedSessions = 0;
    long pinPadLogins = 0;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Values values;
    bool described = false;
    bool descriptionBroken = false; // the environment's description could not be used
    std::vector<Slot> slots;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::vector<FailureRule> rules;
    std::array<long, kFunctionCount> calls {};
    // Calls per slot (slot and session entry points), and when each entry point was first and
    // last entered (a running number over all calls counted by EnterLocked; 0: never), so tests
    // can check where and in which order a caller went without reading its log.
    std::map<std::pair<Fn, CK_SLOT_ID>, long> slotCalls;
    long callNumber = 0;
    std::array<long, kFunctionCount> firstCall {};
    std::array<long, kFunctionCount> lastCall {};
    CK_SESSION_HANDLE nextSession = 1;
    CK_OBJECT_HANDLE nextObject = 1;
    Template lastPublicTemplate;
    Template lastPrivateTemplate;
    Template lastCreateTemplate;
};

State& TheState();

// Marks one thread inside the module for the duration of an entry point.
class InsideModule {
public:
    explicit InsideModule(State& state, bool finalizing = false);
    ~InsideModule();
    InsideModule(const InsideModule&) = delete;
    InsideModule& operator=(const InsideModule&) = delete;

private:
    State& state_;
};

// Description (JSON) -> model. On failure returns false with a reason in error.
bool ParseDescription(const char* json, Description& out, std::string& error);
// Replaces slots, tokens, objects and failure rules; open sessions are dropped.
void InstallLocked(State& state, Description description);
Slot DefaultSlot(CK_SLOT_ID id);

// Lookups.
Slot* FindSlotLocked(State& state, CK_SLOT_ID id);
Object* FindObjectLocked(State& state, CK_OBJECT_HANDLE handle, Slot** slot = nullptr);
long SessionsOnSlotLocked(const State& state, CK_SLOT_ID slot, bool readWriteOnly = false);
void CloseSessionLocked(State& state, CK_SESSION_HANDLE handle);

// Every modelled entry point starts here: counts the call, refuses an uninitialised module and,
// before a description exists, everything beyond module and slot-list calls.
CK_RV EnterLocked(State& state, Fn function);
// The failure a rule injects into this call, or CKR_OK.
CK_RV InjectedLocked(State& state, Fn function, std::optional<CK_SLOT_ID> slot);
// The session with its slot and token, or CKR_SESSION_HANDLE_INVALID.
CK_RV SessionLocked(State& state, CK_SESSION_HANDLE handle, Session*& session, Slot*& slot);

// The common start of an entry point that takes a slot: counts the call, checks the module, applies
// the failure rules, then checks the slot (and, when needToken, that it holds a token).
CK_RV EnterSlotLocked(State& state, Fn function, CK_SLOT_ID slotId, bool needToken, const Slot*& slot);

// The common start of an entry point that takes a session: counts the call, checks the module
// and the session, then applies the failure rules for its slot.
CK_RV EnterSessionLocked(State& state, Fn function, CK_SESSION_HANDLE handle, Session*& session, Slot*& slot);

// Objects and attributes.
const char* ClassName(CK_OBJECT_CLASS cls);
std::optional<CK_OBJECT_CLASS> ClassByName(const std::string& name);
Bytes UlongBytes(CK_ULONG number);
Template RecordTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);
CK_RV TemplateToAttributes(const CK_ATTRIBUTE* attributes, CK_ULONG count, std::map<CK_ATTRIBUTE_TYPE, Bytes>& out);
void AddDefaultAttributes(Object& object, bool tokenObject);
bool Visible(const Token& token, const Object& object);
bool Matches(const Object& object, const CK_ATTRIBUTE* attributes, CK_ULONG count);
CK_RV ReadAttributes(const Object& object, CK_ATTRIBUTE* attributes, CK_ULONG count);
CK_ULONG BitLength(const Bytes& bigEndian);
Bytes DerOctetString(const Bytes& content);
Bytes SubjectOfCertificate(const Bytes& der);

struct GeneratedKey {
    Bytes modulus;
    Bytes publicExponent;
    Bytes ecPoint; // DER OCTET STRING, as CKA_EC_POINT holds it
    Bytes spki;
};
CK_RV GenerateRsaKey(CK_ULONG bits, const Bytes& publicExponent, GeneratedKey& key);
CK_RV GenerateEcKey(const Bytes& ecParams, GeneratedKey& key);
Bytes Sha256(const Bytes& data);

// Entry points of the function list.
CK_RV Initialize(CK_VOID_PTR initArgs);
CK_RV Finalize(CK_VOID_PTR reserved);
CK_RV GetInfo(CK_INFO_PTR info);
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR slotCount);
CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info);
CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV CloseSession(CK_SESSION_HANDLE session);
CK_RV CloseAllSessions(CK_SLOT_ID slotId);
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV LoginEntry(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
CK_RV Logout(CK_SESSION_HANDLE session);
CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength);
CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR object);
CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count);
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxObjects, CK_ULONG_PTR found);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length);
CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength);

} // namespace pkcs11double
