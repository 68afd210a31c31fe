// The double's state, its control interface (Pkcs11Double.h) and the bookkeeping that every entry
// point shares: call counts, failure injection, session lookup.

#include "Pkcs11Double.h"

#include "DoubleState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pkcs11double {

namespace {

// Keeps one process-wide State behind its mutex and offers it two ways: the extern C control
// functions at the end, and the Locked helpers that PKCS#11 entry points call while already
// holding the mutex. Tests use the control functions to set and read counters and switches,
// install a description of slots, tokens and objects, add failure rules, and read back objects and
// recorded templates. An entry point passes through EnterLocked, which counts the call and checks
// initialization, then InjectedLocked, which applies failure rules, and then looks up its slot or
// session. The state is reset at library load and by pkcs11_double_reset, from the
// PKCS11_DOUBLE_DESCRIPTION file and then the PKCS11_DOUBLE_CONFIG variable. kFunctionNames is
// indexed by the value of Fn, so its order must follow that enum.
constexpr const char* kFunctionNames[kFunctionCount] = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_Login",
    "C_Logout",
    "C_InitPIN",
    "C_SetPIN",
    "C_CreateObject",
    "C_DestroyObject",
    "C_GetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_GenerateKeyPair",
    "C_GenerateRandom",
    "C_SignInit",
    "C_Sign",
};

// One entry of the name table shared by pkcs11_double_set and pkcs11_double_get: a member pointer
// into Values, and whether SetLocked may write it.
struct Key {
    const char* name;
    long Values::*field;
    bool settable;
};

// Entries marked false are observations that can only be read; SetLocked refuses to write them.
constexpr Key kKeys[] = {
    {"get_function_list_rv", &Values::getFunctionListRv, true},
    {"function_list_null", &Values::functionListNull, true},
    {"initialize_rv", &Values::initializeRv, true},
    {"cantlock", &Values::cantLock, true},
    {"initialized", &Values::initialized, true},
    {"slot_list_delay_ms", &Values::slotListDelayMs, true},
    {"sign_delay_ms", &Values::signDelayMs, true},
    {"hold_slot_list", &Values::holdSlotList, true},
    {"reported_length", &Values::reportedLength, true},
    {"initialize_calls", &Values::initializeCalls, false},
    {"finalize_calls", &Values::finalizeCalls, false},
    {"last_initialize_os_locking", &Values::lastInitializeOsLocking, false},
    {"inside", &Values::inside, false},
    {"max_concurrency", &Values::maxConcurrency, false},
    {"finalize_during_call", &Values::finalizeDuringCall, false},
    {"last_open_flags", &Values::lastOpenFlags, false},
    {"last_open_application", &Values::lastOpenApplication, false},
    {"last_open_notify", &Values::lastOpenNotify, false},
    {"last_mechanism", &Values::lastMechanism, false},
    {"last_sign_mechanism", &Values::lastSignMechanism, false},
    {"leaked_sessions", &Values::leakedSessions, false},
    {"pin_pad_logins", &Values::pinPadLogins, false},
};

const Key* FindKey(const std::string& name)
{
    for (const Key& key : kKeys) {
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

// "name@slot" -> name and slot id.
bool SplitSlotKey(const std::string& key, std::string& name, CK_SLOT_ID& slot)
{
    // The part after '@' must be non-empty and wholly numeric; base 0 accepts decimal, 0x hex and
    // leading-zero octal. Example: "pin_tries@0x2" gives pin_tries and slot 2, while "pin_tries@"
    // and "pin_tries@2x" are refused.
    const size_t at = key.find('@');
    if (at == std::string::npos || at + 1 >= key.size())
        return false;
    char* end = nullptr;
    const unsigned long long id = std::strtoull(key.c_str() + at + 1, &end, 0);
    if (*end != '\0')
        return false;
    // name may be the same string as key, as in GetLocked, which is safe because the slot id is
    // already parsed and substr builds a new string before the assignment.
    name = key.substr(0, at);
    slot = static_cast<CK_SLOT_ID>(id);
    return true;
}

// Null for an unknown slot and for a slot without a token.
Token* TokenOfLocked(State& state, CK_SLOT_ID id)
{
    Slot* slot = FindSlotLocked(state, id);
    return slot != nullptr && slot->token ? &*slot->token : nullptr;
}

// Builds count default slots numbered from 1, so a count of zero or less leaves no slots.
// Installing them drops every session and gives fresh handles, but the failure rules are carried
// over.
void ReplaceSlotsLocked(State& state, long count)
{
    Description description;
    for (long i = 1; i <= count; ++i)
        description.slots.push_back(DefaultSlot(static_cast<CK_SLOT_ID>(i)));
    // The table changes under the rules too, but rules name functions, not slots.
    description.rules = state.rules;
    // InstallLocked sets described and clears descriptionBroken; restoring both keeps a count-only
    // change from switching the module into described mode or hiding a broken description file.
    const bool described = state.described;
    const bool broken = state.descriptionBroken;
    InstallLocked(state, std::move(description));
    state.described = described;
    state.descriptionBroken = broken;
}

bool SetLocked(State& state, const std::string& name, long number)
{
    // "slots" is checked before the key table because it rebuilds the slot table instead of
    // storing a number.
    if (name == "slots") {
        ReplaceSlotsLocked(state, number);
        state.changed.notify_all();
        return true;
    }
    if (const Key* key = FindKey(name)) {
        if (!key->settable)
            return false;
        state.values.*(key->field) = number;
        state.changed.notify_all();
        return true;
    }
    std::string base;
    CK_SLOT_ID slot = 0;
    if (!SplitSlotKey(name, base, slot))
        return false;
    Token* token = TokenOfLocked(state, slot);
    if (token == nullptr)
        return false;
    // Tries run from 0 to 255. The first set also fixes maxTries, and later sets change only
    // tries. Example: pin_tries@1=3 and then pin_tries@1=1 leaves maxTries 3 and tries 1.
    if (base == "pin_tries" || base == "puk_tries") {
        if (number < 0 || number > 255)
            return false;
        Pin& pin = base == "pin_tries" ? token->user : token->so;
        if (!pin.counted)
            pin.maxTries = number;
        pin.counted = true;
        pin.tries = number;
        return true;
    }
    // A negative position falls through and is refused.
    if (base == "random_position" && number >= 0) {
        token->randomPosition = static_cast<unsigned long>(number);
        return true;
    }
    return false;
}

bool GetLocked(State& state, const std::string& name, long& number)
{
    // Every entry in the key table can be read, including the ones SetLocked refuses to write.
    if (const Key* key = FindKey(name)) {
        number = state.values.*(key->field);
        return true;
    }
    if (name == "slots") {
        number = static_cast<long>(state.slots.size());
        return true;
    }
    if (name == "described") {
        number = state.described ? 1 : 0;
        return true;
    }
    if (name == "open_sessions") {
        number = static_cast<long>(state.sessions.size());
        return true;
    }
    // "calls:C_Sign" counts every call; "calls:C_Sign@2" counts only the calls InjectedLocked
    // attributed to slot 2, and is 0 if there were none.
    if (name.rfind("calls:", 0) == 0) {
        std::string functionName = name.substr(6);
        CK_SLOT_ID slot = 0;
        const bool perSlot = SplitSlotKey(functionName, functionName, slot);
        const std::optional<Fn> function = FunctionByName(functionName);
        if (!function)
            return false;
        if (perSlot) {
            const auto found = state.slotCalls.find({*function, slot});
            number = found == state.slotCalls.end() ? 0 : found->second;
        } else {
            number = state.calls[static_cast<size_t>(*function)];
        }
        return true;
    }
    // These give the global sequence number of a function's first or latest call, 0 if it was
    // never called; comparing them orders calls across functions.
    for (const auto& [prefix, field] :
         {std::pair {"first_call:", &State::firstCall}, std::pair {"last_call:", &State::lastCall}}) {
        if (name.rfind(prefix, 0) == 0) {
            const std::optional<Fn> function = FunctionByName(name.substr(std::strlen(prefix)));
            if (!function)
                return false;
            number = (state.*field)[static_cast<size_t>(*function)];
            return true;
        }
    }
    std::string base;
    CK_SLOT_ID slot = 0;
    if (!SplitSlotKey(name, base, slot))
        return false;
    // Checked before the token lookup because it only needs the slot to exist, with or without a
    // token.
    if (base == "open_sessions") {
        if (FindSlotLocked(state, slot) == nullptr)
            return false;
        number = SessionsOnSlotLocked(state, slot);
        return true;
    }
    const Token* token = TokenOfLocked(state, slot);
    if (token == nullptr)
        return false;
    if (base == "logged_in") {
        // 1 for a user login, 2 for an SO login, 0 otherwise.
        number = token->login == Login::User ? 1 : token->login == Login::SO ? 2 : 0;
    } else if (base == "pin_tries" || base == "puk_tries") {
        const Pin& pin = base == "pin_tries" ? token->user : token->so;
        // -1 means the PIN has no try counter.
        number = pin.counted ? pin.tries : -1;
    } else if (base == "random_position") {
        number = static_cast<long>(token->randomPosition);
    } else if (base == "objects") {
        number = static_cast<long>(token->objects.size());
    } else {
        return false;
    }
    return true;
}

// A test process hands the description over in a file; a broken one makes C_Initialize fail so
// that the mistake shows up in the agent's log instead of as missing cards.
void ApplyDescriptionFileLocked(State& state)
{
    // An unset or empty variable leaves the state undescribed.
    const char* path = std::getenv("PKCS11_DOUBLE_DESCRIPTION");
    if (path == nullptr || *path == '\0')
        return;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Description description;
    std::string error;
    // A file that cannot be opened leaves in failed; an empty but readable file is handed to the
    // parser.
    if (!in) {
        error = "cannot read the file";
    } else if (ParseDescription(text.str().c_str(), description, error)) {
        InstallLocked(state, std::move(description));
        return;
    }
    std::fprintf(stderr, "pkcs11_double: PKCS11_DOUBLE_DESCRIPTION %s: %s\n", path, error.c_str());
    // Nothing is installed, so the freshly reset state stays as it is, with only this flag set.
    state.descriptionBroken = true;
}

// "key=value;key=value" from PKCS11_DOUBLE_CONFIG; malformed parts are ignored.
void ApplyConfigLocked(State& state)
{
    const char* config = std::getenv("PKCS11_DOUBLE_CONFIG");
    if (config == nullptr)
        return;
    const std::string text(config);
    size_t start = 0;
    // Parts apply left to right, so later ones win. Running while start <= size visits a trailing
    // empty part and skips it; parts without '=' are skipped, and a value that is not a number is
    // read as 0 because strtol's end is not checked. Example: "slots=2;initialize_rv=0x5" builds
    // two default slots and then sets initialize_rv to 5.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        const size_t equals = part.find('=');
        if (equals != std::string::npos)
            SetLocked(state, part.substr(0, equals), std::strtol(part.c_str() + equals + 1, nullptr, 0));
        start = end + 1;
    }
}

// The file is applied before the config, so a config such as slots= overrides the described slots.
// inside survives because calls may still be running, and their InsideModule destructors decrement
// it later.
void ResetLocked(State& state)
{
    const long inside = state.values.inside;
    state.values = Values {};
    state.values.inside = inside;
    state.described = false;
    state.descriptionBroken = false;
    state.slots.clear();
    state.sessions.clear();
    state.rules.clear();
    state.calls.fill(0);
    state.slotCalls.clear();
    state.callNumber = 0;
    state.firstCall.fill(0);
    state.lastCall.fill(0);
    // Numbering of sessions and objects restarts at 1.
    state.nextSession = 1;
    state.nextObject = 1;
    state.lastPublicTemplate.clear();
    state.lastPrivateTemplate.clear();
    state.lastCreateTemplate.clear();
    ApplyDescriptionFileLocked(state);
    ApplyConfigLocked(state);
    state.changed.notify_all();
}

// Runs during static initialization of the library, so the environment applies before any entry
// point; TheState's function-local static is constructed on first use, which makes this call
// possible at that point.
const bool configuredAtLoad = [] {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ResetLocked(state);
    return true;
}();

// Names a test may pass to pkcs11_double_template; null for any other.
const Template* RecordedTemplateLocked(const State& state, const std::string& which)
{
    if (which == "C_GenerateKeyPair.public")
        return &state.lastPublicTemplate;
    if (which == "C_GenerateKeyPair.private")
        return &state.lastPrivateTemplate;
    if (which == "C_CreateObject")
        return &state.lastCreateTemplate;
    return nullptr;
}

// Objects of one class (any class for null or "") on a token, in creation order.
std::vector<const Object*> ObjectsOfLocked(State& state, unsigned long slot, const char* cls, bool& known)
{
    std::vector<const Object*> objects;
    // known stays false for an unknown or empty slot and for an unknown class name, so callers can
    // tell these cases from a class with no objects.
    known = false;
    const Token* token = TokenOfLocked(state, slot);
    if (token == nullptr)
        return objects;
    std::optional<CK_OBJECT_CLASS> wanted;
    if (cls != nullptr && *cls != '\0') {
        wanted = ClassByName(cls);
        if (!wanted)
            return objects;
    }
    known = true;
    for (const Object& object : token->objects) {
        if (!wanted || object.Ulong(CKA_CLASS) == wanted)
            objects.push_back(&object);
    }
    return objects;
}

// Copies at most size bytes but returns the full length, so a caller can spot truncation and
// retry; a null buffer is a length query.
long CopyOut(const Bytes& bytes, void* buffer, unsigned long size)
{
    if (buffer != nullptr && !bytes.empty())
        std::memcpy(buffer, bytes.data(), std::min<size_t>(size, bytes.size()));
    return static_cast<long>(bytes.size());
}

} // namespace

// The index is the numeric value of the Fn.
const char* FunctionName(Fn function)
{
    return kFunctionNames[static_cast<size_t>(function)];
}

// Exact, case-sensitive match against kFunctionNames.
std::optional<Fn> FunctionByName(const std::string& name)
{
    for (size_t i = 0; i < kFunctionCount; ++i) {
        if (name == kFunctionNames[i])
            return static_cast<Fn>(i);
    }
    return std::nullopt;
}

State& TheState()
{
    static State state;
    return state;
}

// Counts calls currently inside the module for as long as the object lives, and records the peak
// in maxConcurrency. A finalizing call that arrives while another call is inside sets
// finalizeDuringCall. It takes the mutex itself, so it must not be created while the caller
// already holds the mutex.
InsideModule::InsideModule(State& state, bool finalizing)
    : state_(state)
{
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (finalizing && state_.values.inside > 0)
        state_.values.finalizeDuringCall = 1;
    ++state_.values.inside;
    state_.values.maxConcurrency = std::max(state_.values.maxConcurrency, state_.values.inside);
}

InsideModule::~InsideModule()
{
    std::lock_guard<std::mutex> lock(state_.mutex);
    --state_.values.inside;
}

// Counting comes before the initialization check, so refused calls still show in calls:,
// first_call: and last_call:. Example: if the third call overall is the first C_GetInfo, both its
// first and its last call become 3.
CK_RV EnterLocked(State& state, Fn function)
{
    ++state.calls[static_cast<size_t>(function)];
    const size_t index = static_cast<size_t>(function);
    state.lastCall[index] = ++state.callNumber;
    if (state.firstCall[index] == 0)
        state.firstCall[index] = state.callNumber;
    // initialized is a settable value, so tests can switch it directly through pkcs11_double_set.
    if (state.values.initialized == 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Without a description the double stays the bare module the registry tests know.
    if (!state.described && function > Fn::GetSlotList)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return CKR_OK;
}

// Every matching rule counts the call, even after an earlier rule has already chosen the result,
// and the first rule in order whose window covers the call wins. Windows count calls from 0: a
// rule fails calls after..after+times-1, and times <= 0 means every call from after on. Example:
// after=1, times=2 lets the first call through and fails the second and third.
CK_RV InjectedLocked(State& state, Fn function, std::optional<CK_SLOT_ID> slot)
{
    // Every call that names a slot gets here once, so this is where it is counted for the slot.
    if (slot)
        ++state.slotCalls[{function, *slot}];
    CK_RV result = CKR_OK;
    for (FailureRule& rule : state.rules) {
        // rule.slot != slot compares optionals, so a slot-bound rule skips calls that name no
        // slot, while a rule without a slot matches all calls.
        if (rule.function != function || (rule.slot && rule.slot != slot))
            continue;
        const long call = rule.seen++;
        const bool inWindow = call >= rule.after && (rule.times <= 0 || call < rule.after + rule.times);
        if (inWindow && result == CKR_OK)
            result = rule.rv;
    }
    return result;
}

Slot* FindSlotLocked(State& state, CK_SLOT_ID id)
{
    for (Slot& slot : state.slots) {
        if (slot.id == id)
            return &slot;
    }
    return nullptr;
}

// Searches the tokens in slot order and returns the first object with that handle; where, when
// non-null, receives its slot.
Object* FindObjectLocked(State& state, CK_OBJECT_HANDLE handle, Slot** where)
{
    for (Slot& slot : state.slots) {
        if (!slot.token)
            continue;
        for (Object& object : slot.token->objects) {
            if (object.handle == handle) {
                if (where != nullptr)
                    *where = &slot;
                return &object;
            }
        }
    }
    return nullptr;
}

// With readWriteOnly, only sessions opened with CKF_RW_SESSION count.
long SessionsOnSlotLocked(const State& state, CK_SLOT_ID slot, bool readWriteOnly)
{
    return static_cast<long>(std::count_if(state.sessions.begin(), state.sessions.end(), [&](const auto& entry) {
        return entry.second.slot == slot && (!readWriteOnly || (entry.second.flags & CKF_RW_SESSION) != 0);
    }));
}

// An unknown handle is ignored. Objects whose owner is this handle are erased with the session.
void CloseSessionLocked(State& state, CK_SESSION_HANDLE handle)
{
    const auto found = state.sessions.find(handle);
    if (found == state.sessions.end())
        return;
    const CK_SLOT_ID slotId = found->second.slot;
    state.sessions.erase(found);
    Slot* slot = FindSlotLocked(state, slotId);
    if (slot == nullptr || !slot->token)
        return;
    Token& token = *slot->token;
    std::erase_if(token.objects, [handle](const Object& object) { return object.owner == handle; });
    // The login belongs to the application's sessions with the token and ends with the last one.
    if (SessionsOnSlotLocked(state, slotId) == 0)
        token.login = Login::None;
}

// A session whose slot has vanished or lost its token counts as an invalid handle.
CK_RV SessionLocked(State& state, CK_SESSION_HANDLE handle, Session*& session, Slot*& slot)
{
    const auto found = state.sessions.find(handle);
    if (found == state.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    session = &found->second;
    slot = FindSlotLocked(state, session->slot);
    if (slot == nullptr || !slot->token)
        return CKR_SESSION_HANDLE_INVALID;
    return CKR_OK;
}

// Order matters: counting and the initialization check come first, then injected failures, then
// the slot and token checks. An injected failure therefore wins over an invalid slot id and is
// still counted for that id.
CK_RV EnterSlotLocked(State& state, Fn function, CK_SLOT_ID slotId, bool needToken, const Slot*& slot)
{
    if (const CK_RV rv = EnterLocked(state, function); rv != CKR_OK)
        return rv;
    if (const CK_RV injected = InjectedLocked(state, function, slotId); injected != CKR_OK)
        return injected;
    slot = FindSlotLocked(state, slotId);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    if (needToken && !slot->token)
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

// Rules only see the call after the session is found, so an invalid handle fails first and is not
// counted for any slot.
CK_RV EnterSessionLocked(State& state, Fn function, CK_SESSION_HANDLE handle, Session*& session, Slot*& slot)
{
    if (const CK_RV rv = EnterLocked(state, function); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = SessionLocked(state, handle, session, slot); rv != CKR_OK)
        return rv;
    return InjectedLocked(state, function, slot->id);
}

// Drops every session, even on slots the new description keeps. Each token starts logged out, and
// every object gets a handle from nextObject, which is not reset here, so handles from before the
// install are not reused until a reset.
void InstallLocked(State& state, Description description)
{
    state.sessions.clear();
    for (Slot& slot : description.slots) {
        if (!slot.token)
            continue;
        slot.token->login = Login::None;
        for (Object& object : slot.token->objects)
            object.handle = state.nextObject++;
    }
    state.slots = std::move(description.slots);
    state.rules = std::move(description.rules);
    state.described = true;
    state.descriptionBroken = false;
}

} // namespace pkcs11double

using namespace pkcs11double;

// Returns 0 on success and -1 for a null, unknown or read-only key, an unknown slot or an
// out-of-range value.
extern "C" PKCS11_DOUBLE_API int pkcs11_double_set(const char* key, long number)
{
    if (key == nullptr)
        return -1;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return SetLocked(state, key, number) ? 0 : -1;
}

// -1 for a null or unknown key, which can also be a real value such as pin_tries without a
// counter.
extern "C" PKCS11_DOUBLE_API long pkcs11_double_get(const char* key)
{
    if (key == nullptr)
        return -1;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    long number = -1;
    return GetLocked(state, key, number) ? number : -1;
}

extern "C" PKCS11_DOUBLE_API void pkcs11_double_reset()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ResetLocked(state);
}

// The JSON is parsed before the lock is taken; on failure the current state is kept and the error
// goes to stderr. On success the description's rules replace the existing ones.
extern "C" PKCS11_DOUBLE_API int pkcs11_double_describe(const char* json)
{
    Description description;
    std::string error;
    if (json == nullptr || !ParseDescription(json, description, error)) {
        std::fprintf(stderr, "pkcs11_double_describe: %s\n", json == nullptr ? "no description" : error.c_str());
        return -1;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    InstallLocked(state, std::move(description));
    state.changed.notify_all();
    return 0;
}

// Rules are appended, so earlier ones take precedence in InjectedLocked. A negative slot means any
// slot, and a negative after or an unknown function name gives -1.
extern "C" PKCS11_DOUBLE_API int pkcs11_double_fail(const char* function, unsigned long rv, long after, long times,
                                                    long slot)
{
    const std::optional<Fn> fn = function == nullptr ? std::nullopt : FunctionByName(function);
    if (!fn || after < 0)
        return -1;
    FailureRule rule;
    rule.function = *fn;
    rule.rv = rv;
    rule.after = after;
    rule.times = times;
    if (slot >= 0)
        rule.slot = static_cast<CK_SLOT_ID>(slot);
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.rules.push_back(rule);
    return 0;
}

// A null or empty cls counts every class; an unknown slot, empty slot or unknown class name gives
// -1.
extern "C" PKCS11_DOUBLE_API int pkcs11_double_object_count(unsigned long slot, const char* cls)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    bool known = false;
    const std::vector<const Object*> objects = ObjectsOfLocked(state, slot, cls, known);
    return known ? static_cast<int>(objects.size()) : -1;
}

// index counts in creation order within the chosen class; -1 when it is out of range or the slot
// or class is unknown.
extern "C" PKCS11_DOUBLE_API long pkcs11_double_object_handle(unsigned long slot, const char* cls, unsigned long index)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    bool known = false;
    const std::vector<const Object*> objects = ObjectsOfLocked(state, slot, cls, known);
    return index < objects.size() ? static_cast<long>(objects[index]->handle) : -1;
}

// Returns the stored bytes without the visibility and sensitivity checks ReadAttributes applies,
// along with the full length as CopyOut reports it; -1 for an unknown handle or attribute.
extern "C" PKCS11_DOUBLE_API long pkcs11_double_attribute(unsigned long handle, unsigned long type, void* buffer,
                                                          unsigned long size)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const Object* object = FindObjectLocked(state, handle);
    const Bytes* bytes = object == nullptr ? nullptr : object->Find(type);
    return bytes == nullptr ? -1 : CopyOut(*bytes, buffer, size);
}

// index walks the recorded template in its original order, duplicates included; type, when
// non-null, receives the attribute type, and -1 means an unknown call name or an index past the
// end.
extern "C" PKCS11_DOUBLE_API long pkcs11_double_template(const char* call, unsigned long index, unsigned long* type,
                                                         void* buffer, unsigned long size)
{
    if (call == nullptr)
        return -1;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const Template* recorded = RecordedTemplateLocked(state, call);
    if (recorded == nullptr || index >= recorded->size())
        return -1;
    const auto& [attributeType, bytes] = (*recorded)[index];
    if (type != nullptr)
        *type = attributeType;
    return CopyOut(bytes, buffer, size);
}
