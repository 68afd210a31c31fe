#include "AgentHandshake.h"

#include "protocol/JsonObject.h"
#include "util/Base64Utils.h"
#include "util/Wipe.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <iterator>
#include <vector>

AgentHandshake::AgentHandshake(QString task, bool signer)
    : task(std::move(task))
    , signer(signer)
{
}

AgentHandshake::~AgentHandshake()
{
    OPENSSL_cleanse(clientKey.data(), clientKey.size());
    OPENSSL_cleanse(connectionKey.data(), connectionKey.size());
}

bool AgentHandshake::MakeClientKey()
{
    // The agent reads a link piece as the first of "addr=", "protocol=", "task=", "key=" found in
    // it: a key whose Base64 ends in "task=" (one key in about four million) would be read as an
    // empty task and the link refused. Such a key is drawn again.
    for (;;) {
        if (RAND_bytes(clientKey.data(), static_cast<int>(clientKey.size())) != 1)
            return false;
        std::string text = Base64Utils::Encode(clientKey.data(), clientKey.size());
        const bool usable = text.find("task=") == std::string::npos;
        WipeString(text);
        if (usable)
            return true;
    }
}

QString AgentHandshake::Link(const QString& address) const
{
    if (signer)
        return QString("quorvane://addr=%1;protocol=signer;task=%2").arg(address, task);
    const std::string key = Base64Utils::Encode(clientKey.data(), clientKey.size());
    return QString("quorvane://addr=%1;protocol=taviro;task=%2;key=%3").arg(address, task, QString::fromStdString(key));
}

bool AgentHandshake::CheckHello(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    JsonObjectPtr hello(json_tokener_parse(utf8.constData()));
    if (!hello || !json_object_is_type(hello.get(), json_type_object))
        return false;
    static const char* const members[] = {"name", "version", "system", "task", "key"};
    // The signing protocol's hello has no key.
    const size_t expected = signer ? std::size(members) - 1 : std::size(members);
    size_t index = 0;
    json_object_object_foreach(hello.get(), name, value)
    {
        if (index >= expected || std::strcmp(name, members[index]) != 0
            || !json_object_is_type(value, json_type_string))
            return false;
        ++index;
    }
    if (index != expected)
        return false;
    json_object* taskValue = json_object_object_get(hello.get(), "task");
    if (task.toStdString() != json_object_get_string(taskValue))
        return false;
    if (signer)
        return true;
    const char* keyText = json_object_get_string(json_object_object_get(hello.get(), "key"));
    if (std::strlen(keyText) != 44 || Base64Utils::DecodedLen(keyText) != 32)
        return false;
    std::vector<unsigned char> random = Base64Utils::Decode(keyText);
    const bool whole = random.size() == connectionKey.size();
    for (size_t i = 0; whole && i < connectionKey.size(); ++i)
        connectionKey[i] = random[i] ^ clientKey[i];
    OPENSSL_cleanse(random.data(), random.size());
    return whole;
}
