// Object search, reading, creation, deletion, key-pair generation and random bytes.

#include "DoubleState.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

namespace pkcs11double {

namespace {

// The visible object with this handle on the session's token.
Object* SessionObject(Slot& slot, CK_OBJECT_HANDLE handle)
{
    // Stops at the first matching handle. A match that is not visible gives null instead of
    // searching further, so the same lookup serves reading, destroying and continuing a search.
    for (Object& object : slot.token->objects) {
        if (object.handle == handle)
            return Visible(*slot.token, object) ? &object : nullptr;
    }
    return nullptr;
}

// Whether this session may add or remove an object with these attributes.
CK_RV MayWrite(const Session& session, const Token& token, const Object& object)
{
    // An absent CKA_TOKEN means a session object, which a read-only session may still add. A token
    // object needs a read-write session.
    if (object.Flag(CKA_TOKEN, false) && (session.flags & CKF_RW_SESSION) == 0)
        return CKR_SESSION_READ_ONLY;
    // Only a user login unlocks private objects; an SO login is refused here.
    if (object.Flag(CKA_PRIVATE, false) && token.login != Login::User)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_OBJECT_HANDLE StoreLocked(State& state, Session& session, Token& token, Object object)
{
    // Handles come from one counter over the whole module, so they stay unique across tokens. Only
    // session objects get an owner.
    object.handle = state.nextObject++;
    if (!object.Flag(CKA_TOKEN, false))
        object.owner = session.handle;
    token.objects.push_back(std::move(object));
    // The handle is read back from the stored copy because object has been moved from.
    return token.objects.back().handle;
}

bool Consistent(const Object& object, CK_ATTRIBUTE_TYPE type, CK_ULONG expected)
{
    // An absent attribute is accepted; a present one must equal the expected number.
    const Bytes* bytes = object.Find(type);
    return bytes == nullptr || object.Ulong(type) == expected;
}

struct KeyRequest {
    CK_MECHANISM_TYPE mechanism = 0;
    CK_KEY_TYPE keyType = 0;
    Object publicKey;
    Object privateKey;
    CK_ULONG bits = 0;
    // The default public exponent is 65537 (bytes 01 00 01), used when the public template gives
    // none.
    Bytes exponent {0x01, 0x00, 0x01};
    Bytes ecParams;
};

CK_RV PrepareKeyPair(const CK_MECHANISM& mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                     const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, KeyRequest& request)
{
    if (mechanism.mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        request.keyType = CKK_RSA;
    else if (mechanism.mechanism == CKM_EC_KEY_PAIR_GEN)
        request.keyType = CKK_EC;
    else
        return CKR_MECHANISM_INVALID;
    // Both supported generation mechanisms take no parameter, so any parameter is refused.
    if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    request.mechanism = mechanism.mechanism;
    // Each template's class and key type are checked for consistency first and only then forced. A
    // template can therefore neither contradict the generator nor override the values set here.
    for (auto [object, attributes, count, cls] :
         {std::tuple {&request.publicKey, publicTemplate, publicCount, CK_OBJECT_CLASS(CKO_PUBLIC_KEY)},
          std::tuple {&request.privateKey, privateTemplate, privateCount, CK_OBJECT_CLASS(CKO_PRIVATE_KEY)}}) {
        if (const CK_RV rv = TemplateToAttributes(attributes, count, object->attributes); rv != CKR_OK)
            return rv;
        if (!Consistent(*object, CKA_CLASS, cls) || !Consistent(*object, CKA_KEY_TYPE, request.keyType))
            return CKR_TEMPLATE_INCONSISTENT;
        object->SetUlong(CKA_CLASS, cls);
        object->SetUlong(CKA_KEY_TYPE, request.keyType);
        object->SetUlong(CKA_KEY_GEN_MECHANISM, request.mechanism);
        object->SetFlag(CKA_LOCAL, true);
        // Defaults are added after the forced values.
        AddDefaultAttributes(*object, false);
    }
    if (request.keyType == CKK_RSA) {
        // RSA needs the modulus length from the public template; the exponent is optional.
        const std::optional<CK_ULONG> bits = request.publicKey.Ulong(CKA_MODULUS_BITS);
        if (!bits)
            return CKR_TEMPLATE_INCOMPLETE;
        request.bits = *bits;
        if (const Bytes* exponent = request.publicKey.Find(CKA_PUBLIC_EXPONENT))
            request.exponent = *exponent;
    } else {
        // EC needs the curve parameters from the public template.
        const Bytes* params = request.publicKey.Find(CKA_EC_PARAMS);
        if (params == nullptr)
            return CKR_TEMPLATE_INCOMPLETE;
        request.ecParams = *params;
    }
    return CKR_OK;
}

} // namespace

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::FindObjectsInit, handle, session, slot); rv != CKR_OK)
        return rv;
    // Only one search per session; a second Init without Final is refused.
    if (session->finding)
        return CKR_OPERATION_ACTIVE;
    if (attributes == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        // A search value with a non-zero length but no bytes is refused before any matching.
        if (attributes[i].pValue == nullptr && attributes[i].ulValueLen != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The result is fixed now; objects made later are not found by this search.
    session->found.clear();
    // The search results are computed once here; FindObjects only walks this list.
    for (const Object& object : slot->token->objects) {
        if (Visible(*slot->token, object) && Matches(object, attributes, count))
            session->found.push_back(object.handle);
    }
    session->next = 0;
    session->finding = true;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxObjects, CK_ULONG_PTR found)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::FindObjects, handle, session, slot); rv != CKR_OK)
        return rv;
    if (!session->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    if ((objects == nullptr && maxObjects != 0) || found == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG given = 0;
    // Resumes from next on each call. For example, 5 matches with maxObjects 2 return 2, 2, 1 and
    // then 0. A skipped handle still advances next but does not count toward given.
    for (; session->next < session->found.size() && given < maxObjects; ++session->next) {
        // Objects destroyed or hidden (logout) since the search began are skipped.
        if (SessionObject(*slot, session->found[session->next]) != nullptr)
            objects[given++] = session->found[session->next];
    }
    *found = given;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::FindObjectsFinal, handle, session, slot); rv != CKR_OK)
        return rv;
    if (!session->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Clearing the list releases the snapshot; next is reset by the following Init.
    session->finding = false;
    session->found.clear();
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::GetAttributeValue, handle, session, slot); rv != CKR_OK)
        return rv;
    // A hidden object answers exactly as a missing one.
    const Object* object = SessionObject(*slot, objectHandle);
    if (object == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    if (attributes == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = ReadAttributes(*object, attributes, count);
    // The knob overrides the length of every size-query entry (null pValue) after ReadAttributes
    // has filled them in, while its return code is kept. For example, reportedLength 5 makes each
    // queried length read 5.
    if (state.values.reportedLength != 0) {
        for (CK_ULONG i = 0; i < count; ++i) {
            if (attributes[i].pValue == nullptr)
                attributes[i].ulValueLen = static_cast<CK_ULONG>(state.values.reportedLength);
        }
    }
    return rv;
}

CK_RV CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR created)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    // Entered in separate steps, rather than through EnterSessionLocked, so the template is
    // recorded before injection. A test then sees the template even when the call is made to fail.
    if (const CK_RV rv = EnterLocked(state, Fn::CreateObject); rv != CKR_OK)
        return rv;
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = SessionLocked(state, handle, session, slot); rv != CKR_OK)
        return rv;
    state.lastCreateTemplate = RecordTemplate(attributes, count);
    if (const CK_RV injected = InjectedLocked(state, Fn::CreateObject, slot->id); injected != CKR_OK)
        return injected;
    if ((attributes == nullptr && count != 0) || created == nullptr)
        return CKR_ARGUMENTS_BAD;
    Object object;
    if (const CK_RV rv = TemplateToAttributes(attributes, count, object.attributes); rv != CKR_OK)
        return rv;
    const std::optional<CK_ULONG> cls = object.Ulong(CKA_CLASS);
    if (!cls)
        return CKR_TEMPLATE_INCOMPLETE;
    if (*cls == CKO_CERTIFICATE && object.Find(CKA_CERTIFICATE_TYPE) == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if ((*cls == CKO_PUBLIC_KEY || *cls == CKO_PRIVATE_KEY || *cls == CKO_SECRET_KEY)
        && object.Find(CKA_KEY_TYPE) == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // MayWrite judges the completed object, so the defaults for flags the template omitted take
    // part in the check.
    AddDefaultAttributes(object, false);
    if (const CK_RV rv = MayWrite(*session, *slot->token, object); rv != CKR_OK)
        return rv;
    *created = StoreLocked(state, *session, *slot->token, std::move(object));
    return CKR_OK;
}

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::DestroyObject, handle, session, slot); rv != CKR_OK)
        return rv;
    const Object* object = SessionObject(*slot, objectHandle);
    if (object == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    // Destroying needs the same rights as creating the same object.
    if (const CK_RV rv = MayWrite(*session, *slot->token, *object); rv != CKR_OK)
        return rv;
    // The lookup pointer is not used after this, since erasing shifts the vector.
    std::erase_if(slot->token->objects, [objectHandle](const Object& each) { return each.handle == objectHandle; });
    return CKR_OK;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    State& state = TheState();
    InsideModule inside(state);
    std::unique_lock<std::mutex> lock(state.mutex);
    KeyRequest request;
    {
        if (const CK_RV rv = EnterLocked(state, Fn::GenerateKeyPair); rv != CKR_OK)
            return rv;
        Session* session = nullptr;
        Slot* slot = nullptr;
        if (const CK_RV rv = SessionLocked(state, handle, session, slot); rv != CKR_OK)
            return rv;
        // The mechanism and both templates are recorded before injection and argument checks, so
        // failing calls are still observable.
        state.values.lastMechanism = mechanism == nullptr ? -1 : static_cast<long>(mechanism->mechanism);
        state.lastPublicTemplate = RecordTemplate(publicTemplate, publicCount);
        state.lastPrivateTemplate = RecordTemplate(privateTemplate, privateCount);
        if (const CK_RV injected = InjectedLocked(state, Fn::GenerateKeyPair, slot->id); injected != CKR_OK)
            return injected;
        if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr
            || (publicTemplate == nullptr && publicCount != 0) || (privateTemplate == nullptr && privateCount != 0))
            return CKR_ARGUMENTS_BAD;
        if (const CK_RV rv =
                PrepareKeyPair(*mechanism, publicTemplate, publicCount, privateTemplate, privateCount, request);
            rv != CKR_OK)
            return rv;
        // Both keys must be storable before the slow generation starts, so a refused request costs
        // no work.
        for (const Object* object : {&request.publicKey, &request.privateKey}) {
            if (const CK_RV rv = MayWrite(*session, *slot->token, *object); rv != CKR_OK)
                return rv;
        }
    }

    // Key generation can take a while; other threads keep using the module meanwhile.
    lock.unlock();
    GeneratedKey key;
    const CK_RV generated = request.keyType == CKK_RSA ? GenerateRsaKey(request.bits, request.exponent, key)
                                                       : GenerateEcKey(request.ecParams, key);
    lock.lock();
    if (generated != CKR_OK)
        return generated;
    Session* session = nullptr;
    Slot* slot = nullptr;
    // A session that vanished meanwhile reports CKR_SESSION_CLOSED, and the generated key is
    // dropped.
    if (SessionLocked(state, handle, session, slot) != CKR_OK)
        return CKR_SESSION_CLOSED;

    Object& publicObject = request.publicKey;
    Object& privateObject = request.privateKey;
    // For RSA both keys get modulus and exponent, and the public key's bit length is set to the
    // requested value. For EC the private key gets the curve parameters and the public key its
    // point.
    if (request.keyType == CKK_RSA) {
        for (Object* object : {&publicObject, &privateObject}) {
            object->attributes[CKA_MODULUS] = key.modulus;
            object->attributes[CKA_PUBLIC_EXPONENT] = key.publicExponent;
        }
        publicObject.SetUlong(CKA_MODULUS_BITS, request.bits);
    } else {
        privateObject.attributes[CKA_EC_PARAMS] = request.ecParams;
        publicObject.attributes[CKA_EC_POINT] = key.ecPoint;
    }
    // A SHA-256 digest of the public key's SPKI is stored under the first vendor attribute after
    // CKA_VENDOR_DEFINED.
    if (slot->token->proofOnGenerate)
        publicObject.attributes[CKA_VENDOR_DEFINED + 1] = Sha256(key.spki);
    *publicKey = StoreLocked(state, *session, *slot->token, std::move(publicObject));
    *privateKey = StoreLocked(state, *session, *slot->token, std::move(privateObject));
    return CKR_OK;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::GenerateRandom, handle, session, slot); rv != CKR_OK)
        return rv;
    if (data == nullptr && length != 0)
        return CKR_ARGUMENTS_BAD;
    Token& token = *slot->token;
    // The vendor convention: asking for exactly the block's length reads the card's block.
    if (!token.certificateBlock.empty() && length == token.certificateBlock.size()) {
        std::copy(token.certificateBlock.begin(), token.certificateBlock.end(), data);
        return CKR_OK;
    }
    // Otherwise the bytes come from a per-token counter that persists across calls. For example,
    // position 254 and length 4 give FE FF 00 01 and leave the position at 258.
    for (CK_ULONG i = 0; i < length; ++i)
        data[i] = static_cast<CK_BYTE>(token.randomPosition++ & 0xFF);
    return CKR_OK;
}

} // namespace pkcs11double

namespace pkcs11double {

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::SignInit, handle, session, slot); rv != CKR_OK)
        return rv;
    if (session->signing)
        return CKR_OPERATION_ACTIVE;
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    Slot* keySlot = nullptr;
    const Object* object = FindObjectLocked(state, key, &keySlot);
    // The key must belong to the session's own slot, be visible there and be a private key;
    // anything else is an invalid handle.
    if (object == nullptr || keySlot != slot || !Visible(*slot->token, *object)
        || object->Ulong(CKA_CLASS) != CKO_PRIVATE_KEY)
        return CKR_KEY_HANDLE_INVALID;
    CK_KEY_TYPE wanted = 0;
    if (mechanism->mechanism == CKM_RSA_PKCS)
        wanted = CKK_RSA;
    else if (mechanism->mechanism == CKM_ECDSA)
        wanted = CKK_EC;
    else
        return CKR_MECHANISM_INVALID;
    if (object->Ulong(CKA_KEY_TYPE) != wanted)
        return CKR_KEY_TYPE_INCONSISTENT;
    // An absent CKA_SIGN permits signing, while an absent CKA_ALWAYS_AUTHENTICATE requires no
    // context login.
    if (!object->Flag(CKA_SIGN, true))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    session->signing = true;
    session->signNeedsContextLogin = object->Flag(CKA_ALWAYS_AUTHENTICATE, false);
    // Each new operation needs its own context login.
    session->contextLoggedIn = false;
    state.values.lastSignMechanism = static_cast<long>(mechanism->mechanism);
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength)
{
    State& state = TheState();
    InsideModule inside(state);
    std::unique_lock<std::mutex> lock(state.mutex);
    // A slow card: each signature takes this long.
    if (state.values.signDelayMs > 0) {
        const auto delay = std::chrono::milliseconds(state.values.signDelayMs);
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::Sign, handle, session, slot); rv != CKR_OK)
        return rv;
    if (!session->signing)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Ends the operation. It is used for errors and for the final signature, but not for the size
    // query or a short buffer, which keep the operation open for a retry.
    const auto end = [session](CK_RV rv) {
        session->signing = false;
        session->contextLoggedIn = false;
        return rv;
    };
    if (signatureLength == nullptr || (data == nullptr && dataLength != 0))
        return end(CKR_ARGUMENTS_BAD);
    if (session->signNeedsContextLogin && !session->contextLoggedIn)
        return end(CKR_USER_NOT_LOGGED_IN);
    // The signature is the data copied unchanged, so its length equals dataLength. For example, 32
    // bytes in give the same 32 bytes out.
    if (signature == nullptr) {
        *signatureLength = dataLength;
        return CKR_OK;
    }
    if (*signatureLength < dataLength) {
        *signatureLength = dataLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(data, data + dataLength, signature);
    *signatureLength = dataLength;
    return end(CKR_OK);
}

} // namespace pkcs11double
