/*
 * Checks the multi-command request reader and its response writers. ReadRequest fills one shared
 * TaviroRequest, using the member set that Members returns for a command name. The tests wrap that
 * call in a uniform parser shape so that one helper can drive all twelve commands. First come the
 * envelope rules every command shares, then each command's own members and flag, then the exact
 * text of each response. As the request tables expect, an unmatched name whose value type some
 * member of the command accepts gives UnknownMember, while a value type that no member of the
 * command accepts gives WrongType.
 */
#include "protocol/JSONParserTaviro.h"
#include "protocol/JSONParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Aliases keep the expected-result column short in the tables below.
constexpr ReadStatus kOk = ReadStatus::Ok;
constexpr ReadStatus kNotJson = ReadStatus::NotJson;
constexpr ReadStatus kUnknown = ReadStatus::UnknownMember;
constexpr ReadStatus kWrongType = ReadStatus::WrongType;

using Texts = std::vector<std::string>;
// One parser called with its text outputs in declaration order and its flag, if it has one.
using Parser = std::function<ReadStatus(const std::string&, Texts&, bool*)>;

// The flag expected after a read. Kept means unchanged, so ExpectRequests checks it against both
// of its starting values.
enum class Flag { Kept, False, True };

// One request with its expected status and texts; flag defaults to Kept, so commands without a
// flag never mention it.
struct RequestCase {
    std::string request;
    ReadStatus result;
    Texts texts;
    Flag flag = Flag::Kept;
};

// Outputs start as "stale" so that emptying shows; each case runs with the flag starting false
// and starting true so that a kept flag is told apart from a written one.
void ExpectRequests(const Parser& parse, size_t textCount, const std::vector<RequestCase>& cases)
{
    // Each case runs twice, once for each starting flag value, which makes a flag the reader left
    // alone visible in both runs.
    for (const auto& c : cases) {
        for (const bool before : {false, true}) {
            // The trace names the request and the starting flag, so a failure points at one of the
            // two runs.
            SCOPED_TRACE(c.request + (before ? "  [flag was true]" : "  [flag was false]"));
            // textCount must match the parser's field count plus one for command, or the adapter's
            // indexing runs past the vector.
            Texts texts(textCount, "stale");
            bool flag = before;
            EXPECT_EQ(parse(c.request, texts, &flag), c.result);
            EXPECT_EQ(texts, c.texts);
            // Kept compares against the starting value; False and True compare against a fixed
            // value whatever it started as.
            EXPECT_EQ(flag, c.flag == Flag::Kept ? before : c.flag == Flag::True);
        }
    }
}

using P = JSONParserTaviro;

// Selects which TaviroRequest bool the adapter maps onto the flag pointer; None leaves the pointer
// unused.
enum class FlagIs { None, FirstEncrypted, AlsoDelete };

// A parser of one command in the shape of the table above: texts[0] is "command", the rest the
// fields in order; the flag is the request's flag, where it has one.
Parser For(const char* command, std::vector<TaviroField> fields, FlagIs flagIs = FlagIs::None)
{
    // Copies the texts and flag into a fresh request, reads, and copies them back. Whatever the
    // reader clears, keeps or writes therefore shows up in texts and the flag. fields is captured
    // by value so the returned function owns its list.
    return [command, fields, flagIs](const std::string& r, Texts& t, bool* f) {
        TaviroRequest request;
        // Seeding with the caller's "stale" texts is what lets a NotJson result prove nothing was
        // written.
        request.command = t[0];
        for (size_t i = 0; i < fields.size(); ++i)
            *request.Text(fields[i]) = t[i + 1];
        if (flagIs == FlagIs::FirstEncrypted)
            request.firstEncrypted = *f;
        if (flagIs == FlagIs::AlsoDelete)
            request.alsoDelete = *f;
        // Members(command) supplies the names and types this command accepts; the same
        // TaviroRequest serves every command.
        const ReadStatus result = P::ReadRequest(r, P::Members(command), request);
        // Copied back whatever the result, so partial reads before an error stay checkable.
        t[0] = request.command;
        for (size_t i = 0; i < fields.size(); ++i)
            t[i + 1] = *request.Text(fields[i]);
        // The flag is dereferenced only for commands that have one, so passing a pointer is
        // harmless for the others.
        if (flagIs == FlagIs::FirstEncrypted)
            *f = request.firstEncrypted;
        if (flagIs == FlagIs::AlsoDelete)
            *f = request.alsoDelete;
        return result;
    };
}

using F = TaviroField;
// Field order follows the requests' member order. For change_pin, Credential1 receives
// old_pin_encrypted and Credential2 receives new_pin_encrypted. For generate_key_pair, KeyType
// receives "type" and Length receives either "length" or "curve".
const Parser kGetReaders = For("get_reader_list", {});
const Parser kGetCards = For("get_card_list", {});
const Parser kGetPublicKeys = For("get_public_key_list", {F::CardNumber});
const Parser kGetCertificates = For("get_certificate_list", {F::CardNumber});
const Parser kChangePin = For("change_pin", {F::CardNumber, F::Credential1, F::Credential2});
const Parser kChangePuk = For("change_puk", {F::CardNumber, F::Credential1, F::Credential2}, FlagIs::FirstEncrypted);
const Parser kResetPin = For("reset_pin", {F::CardNumber, F::Credential1, F::Credential2}, FlagIs::FirstEncrypted);
const Parser kSetPukPin = For("set_puk_pin", {F::CardNumber, F::Credential1, F::Credential2, F::Credential3});
const Parser kGenerateKeyPair = For("generate_key_pair", {F::CardNumber, F::Credential1, F::KeyType, F::Length});
const Parser kDeleteKeyPair = For("delete_key_pair", {F::CardNumber, F::Credential1, F::Value}, FlagIs::AlsoDelete);
const Parser kStoreCertificate = For("store_certificate", {F::CardNumber, F::Credential1, F::Value});
const Parser kDeleteCertificate =
    For("delete_certificate", {F::CardNumber, F::Credential1, F::Value}, FlagIs::AlsoDelete);

// parse refers to one of the global parsers above. These are defined earlier in this file, so they
// are initialized before kAllParsers holds references to them.
struct NamedParser {
    std::string command;
    const Parser& parse;
    size_t textCount;
    Flag presetFlag; // what an empty request leaves in the flag
};

// textCount is one for command plus the field count. Only delete_key_pair and delete_certificate
// preset their flag to false on any object, so their envelope cases expect False rather than Kept.
const std::vector<NamedParser> kAllParsers = {
    {"get_reader_list", kGetReaders, 1, Flag::Kept},
    {"get_card_list", kGetCards, 1, Flag::Kept},
    {"get_public_key_list", kGetPublicKeys, 2, Flag::Kept},
    {"get_certificate_list", kGetCertificates, 2, Flag::Kept},
    {"change_pin", kChangePin, 4, Flag::Kept},
    {"change_puk", kChangePuk, 4, Flag::Kept},
    {"reset_pin", kResetPin, 4, Flag::Kept},
    {"set_puk_pin", kSetPukPin, 5, Flag::Kept},
    {"generate_key_pair", kGenerateKeyPair, 5, Flag::Kept},
    {"delete_key_pair", kDeleteKeyPair, 4, Flag::False},
    {"store_certificate", kStoreCertificate, 4, Flag::Kept},
    {"delete_certificate", kDeleteCertificate, 4, Flag::False},
};

// The command name followed by empty texts for the other outputs.
Texts CommandOnly(const std::string& command, size_t textCount)
{
    // Texts(textCount) fills every slot with an empty string, matching what an object read leaves
    // in outputs it never reaches.
    Texts texts(textCount);
    texts[0] = command;
    return texts;
}

} // namespace

TEST(JSONParserTaviroRequest, EveryParserSharesTheEnvelopeRules)
{
    for (const auto& p : kAllParsers) {
        SCOPED_TRACE(p.command);
        const Texts stale(p.textCount, "stale");
        const Texts empty(p.textCount);
        // The expected texts after a bare {"command":...}: the name in slot 0 and empty strings
        // elsewhere.
        const Texts named = CommandOnly(p.command, p.textCount);
        ExpectRequests(p.parse, p.textCount,
                       {
                           // Not a JSON object: nothing is touched.
                           {R"({"command":)", kNotJson, stale},
                           {"", kNotJson, stale},
                           {"plain text", kNotJson, stale},
                           {"null", kNotJson, stale},
                           {R"([1,2])", kNotJson, stale},
                           {R"(["command"])", kNotJson, stale},
                           {R"("abc")", kNotJson, stale},
                           {"42", kNotJson, stale},
                           // An object: texts emptied, delete flags preset.
                           {"{}", kOk, empty, p.presetFlag},
                           {R"({"command":")" + p.command + R"("})", kOk, named, p.presetFlag},
                           {R"({"command":null})", kWrongType, empty, p.presetFlag},
                           {R"({"command":{}})", kWrongType, empty, p.presetFlag},
                           {R"({"command":")" + p.command + R"(","x":[1]})", kWrongType, named, p.presetFlag},
                           {R"({"command":")" + p.command + R"(","x":1.5})", kWrongType, named, p.presetFlag},
                           {R"({"Command":")" + p.command + R"("})", kUnknown, empty, p.presetFlag},
                           {R"({"command":")" + p.command + R"(","":"x"})", kUnknown, named, p.presetFlag},
                           {R"({"command":"a","command":"b"})", kOk, CommandOnly("b", p.textCount), p.presetFlag},
                           {R"({"command":"a\/b\u00e9\"\\"})", kOk, CommandOnly("a/b\xc3\xa9\"\\", p.textCount),
                            p.presetFlag},
                       });
    }
}

// These two commands accept only "command". A string card_number is therefore UnknownMember, and a
// number or a boolean is WrongType. When the unknown member comes first, reading stops before
// command, which stays empty.
TEST(JSONParserTaviroRequest, ListCommandsWithoutMembers)
{
    // Each pair copies a global parser; command is a C string here, hence the std::string below
    // for concatenation.
    for (const auto& [parse, command] :
         {std::pair {kGetReaders, "get_reader_list"}, std::pair {kGetCards, "get_card_list"}}) {
        const std::string c = command;
        ExpectRequests(parse, 1,
                       {
                           {R"({"command":")" + c + R"(","card_number":"1"})", kUnknown, {c}},
                           {R"({"card_number":"1","command":")" + c + R"("})", kUnknown, {""}},
                           {R"({"command":")" + c + R"(","card_number":1})", kWrongType, {c}},
                           {R"({"card_number":1,"command":")" + c + R"("})", kWrongType, {""}},
                           {R"({"command":")" + c + R"(","delete_certificate":true})", kWrongType, {c}},
                       });
    }
}

// card_number is kept as text, however it reads, and may be empty; a repeated card_number keeps
// the last value. pin_encrypted belongs to other commands, so it is UnknownMember here. A number,
// null or boolean card number is WrongType, since these commands take only strings.
TEST(JSONParserTaviroRequest, CardNumberOfTheKeyAndCertificateLists)
{
    for (const auto& [parse, command] :
         {std::pair {kGetPublicKeys, "get_public_key_list"}, std::pair {kGetCertificates, "get_certificate_list"}}) {
        const std::string c = command;
        ExpectRequests(
            parse, 2,
            {
                {R"({"command":")" + c + R"(","card_number":"0123456789ABCDEF"})", kOk, {c, "0123456789ABCDEF"}},
                {R"({"card_number":"42","command":")" + c + R"("})", kOk, {c, "42"}},
                {R"({"card_number":""})", kOk, {"", ""}},
                {R"({"command":")" + c + R"(","card_number":"1","card_number":"2"})", kOk, {c, "2"}},
                {R"({"command":")" + c + R"(","card_number":"1","pin_encrypted":"p"})", kUnknown, {c, "1"}},
                {R"({"card_number":"1","pin_encrypted":"p","command":")" + c + R"("})", kUnknown, {"", "1"}},
                {R"({"command":")" + c + R"(","card_number":1})", kWrongType, {c, ""}},
                {R"({"command":")" + c + R"(","card_number":null})", kWrongType, {c, ""}},
                {R"({"command":")" + c + R"(","card_number":true})", kWrongType, {c, ""}},
            });
    }
}

// The credentials are read as texts, and pin_encrypted or old_pin is UnknownMember for change_pin.
// A numeric card_number is WrongType because change_pin has no integer member. Members read before
// an error keep their values: "o" survives the null new_pin_encrypted.
TEST(JSONParserTaviroRequest, ChangePin)
{
    ExpectRequests(
        kChangePin, 4,
        {
            {R"({"command":"change_pin","card_number":"C1","old_pin_encrypted":"b2xk","new_pin_encrypted":"bmV3"})",
             kOk,
             {"change_pin", "C1", "b2xk", "bmV3"}},
            {R"({"new_pin_encrypted":"n","old_pin_encrypted":"o","card_number":"C"})", kOk, {"", "C", "o", "n"}},
            {R"({"command":"change_pin","card_number":"C1","pin_encrypted":"x","new_pin_encrypted":"n"})",
             kUnknown,
             {"change_pin", "C1", "", ""}},
            {R"({"card_number":"C1","old_pin":"x","command":"change_pin"})", kUnknown, {"", "C1", "", ""}},
            {R"({"command":"change_pin","card_number":7})", kWrongType, {"change_pin", "", "", ""}},
            {R"({"command":"change_pin","old_pin_encrypted":"o","new_pin_encrypted":null})",
             kWrongType,
             {"change_pin", "", "o", ""}},
        });
}

// old_puk and old_puk_encrypted both write credential slot 1 and set the flag, false for the clear
// name and true for the encrypted one. Whichever name comes later in the text decides both. In the
// unknown "puk" case, old_puk has already set the flag to False before reading stops.
TEST(JSONParserTaviroRequest, ChangePukTheLaterCredentialNameDecidesTextAndFlag)
{
    ExpectRequests(
        kChangePuk, 4,
        {
            {R"({"command":"change_puk","card_number":"C","old_puk_encrypted":"ZW5j","new_puk_encrypted":"bmV3"})",
             kOk,
             {"change_puk", "C", "ZW5j", "bmV3"},
             Flag::True},
            {R"({"command":"change_puk","card_number":"C","old_puk":"MTIz","new_puk_encrypted":"bmV3"})",
             kOk,
             {"change_puk", "C", "MTIz", "bmV3"},
             Flag::False},
            {R"({"old_puk_encrypted":"e","old_puk":"c"})", kOk, {"", "", "c", ""}, Flag::False},
            {R"({"old_puk":"c","old_puk_encrypted":"e"})", kOk, {"", "", "e", ""}, Flag::True},
            // A repeated name keeps its first position: "old_puk" comes first, with its last value.
            {R"({"old_puk":"a","old_puk_encrypted":"b","old_puk":"c"})", kOk, {"", "", "b", ""}, Flag::True},
            // Without a credential the flag is left alone.
            {R"({"command":"change_puk","card_number":"C","new_puk_encrypted":"n"})",
             kOk,
             {"change_puk", "C", "", "n"}},
            {R"({"command":"change_puk","old_puk":"c","puk":"x"})", kUnknown, {"change_puk", "", "c", ""}, Flag::False},
            {R"({"puk_encrypted":"x","command":"change_puk"})", kUnknown, {"", "", "", ""}},
            {R"({"command":"change_puk","old_puk_encrypted":null})", kWrongType, {"change_puk", "", "", ""}},
            {R"({"command":"change_puk","old_puk":true})", kWrongType, {"change_puk", "", "", ""}},
            {R"({"command":"change_puk","card_number":12})", kWrongType, {"change_puk", "", "", ""}},
        });
}

// puk and puk_encrypted play the same part for reset_pin that the old_puk names play for
// change_puk. old_puk and new_puk_encrypted are unknown here, and a flag already set by
// puk_encrypted survives the failure.
TEST(JSONParserTaviroRequest, ResetPinTheLaterCredentialNameDecidesTextAndFlag)
{
    ExpectRequests(
        kResetPin, 4,
        {
            {R"({"command":"reset_pin","card_number":"C","puk_encrypted":"ZW5j","new_pin_encrypted":"bmV3"})",
             kOk,
             {"reset_pin", "C", "ZW5j", "bmV3"},
             Flag::True},
            {R"({"command":"reset_pin","card_number":"C","puk":"MTIz","new_pin_encrypted":"bmV3"})",
             kOk,
             {"reset_pin", "C", "MTIz", "bmV3"},
             Flag::False},
            {R"({"puk_encrypted":"e","puk":"c"})", kOk, {"", "", "c", ""}, Flag::False},
            {R"({"puk":"c","puk_encrypted":"e"})", kOk, {"", "", "e", ""}, Flag::True},
            {R"({"command":"reset_pin","new_pin_encrypted":"n"})", kOk, {"reset_pin", "", "", "n"}},
            {R"({"command":"reset_pin","puk_encrypted":"e","old_puk":"c"})",
             kUnknown,
             {"reset_pin", "", "e", ""},
             Flag::True},
            {R"({"new_puk_encrypted":"x","command":"reset_pin"})", kUnknown, {"", "", "", ""}},
            {R"({"command":"reset_pin","puk":null})", kWrongType, {"reset_pin", "", "", ""}},
            {R"({"command":"reset_pin","puk":7})", kWrongType, {"reset_pin", "", "", ""}},
        });
}

// Only encrypted credential names are accepted, filling credential slots 1 to 3 in declaration
// order, whatever order they appear in.
TEST(JSONParserTaviroRequest, SetPukPin)
{
    ExpectRequests(
        kSetPukPin, 5,
        {
            {R"({"command":"set_puk_pin","card_number":"C","puk_encrypted":"p","new_puk_encrypted":"q","new_pin_encrypted":"r"})",
             kOk,
             {"set_puk_pin", "C", "p", "q", "r"}},
            {R"({"new_pin_encrypted":"r","new_puk_encrypted":"q","puk_encrypted":"p","command":"set_puk_pin"})",
             kOk,
             {"set_puk_pin", "", "p", "q", "r"}},
            // The clear form belongs to reset_pin only.
            {R"({"command":"set_puk_pin","card_number":"C","puk":"p"})", kUnknown, {"set_puk_pin", "C", "", "", ""}},
            {R"({"puk":"p","command":"set_puk_pin"})", kUnknown, {"", "", "", "", ""}},
            {R"({"command":"set_puk_pin","new_pin_encrypted":5})", kWrongType, {"set_puk_pin", "", "", "", ""}},
        });
}

// "length" is stored as decimal text, clamped to the 32-bit int range: 99999999999 becomes
// "2147483647". It shares slot 4 with "curve", and the later member wins. Because both strings and
// integers have members here, a string length, a numeric curve and a numeric card_number are all
// UnknownMember. 2048.0, true and null are WrongType.
TEST(JSONParserTaviroRequest, GenerateKeyPairLengthAndCurveShareOneOutput)
{
    ExpectRequests(
        kGenerateKeyPair, 5,
        {
            {R"({"command":"generate_key_pair","card_number":"C","pin_encrypted":"p","type":"RSA","length":2048})",
             kOk,
             {"generate_key_pair", "C", "p", "RSA", "2048"}},
            {R"({"command":"generate_key_pair","card_number":"C","pin_encrypted":"p","type":"EC","curve":"prime256v1"})",
             kOk,
             {"generate_key_pair", "C", "p", "EC", "prime256v1"}},
            {R"({"length":2048,"curve":"secp384r1"})", kOk, {"", "", "", "", "secp384r1"}},
            {R"({"curve":"secp384r1","length":4096})", kOk, {"", "", "", "", "4096"}},
            // Nothing here compares type and size.
            {R"({"type":"EC","length":1024})", kOk, {"", "", "", "EC", "1024"}},
            {R"({"length":0})", kOk, {"", "", "", "", "0"}},
            {R"({"length":-1})", kOk, {"", "", "", "", "-1"}},
            {R"({"length":99999999999})", kOk, {"", "", "", "", "2147483647"}},
            {R"({"length":-99999999999})", kOk, {"", "", "", "", "-2147483648"}},
            {R"({"command":"generate_key_pair","type":"RSA","length":"2048"})",
             kUnknown,
             {"generate_key_pair", "", "", "RSA", ""}},
            {R"({"command":"generate_key_pair","curve":5})", kUnknown, {"generate_key_pair", "", "", "", ""}},
            // An integer is accepted here (as "length"), so a numeric card number is an unknown member.
            {R"({"command":"generate_key_pair","card_number":5})", kUnknown, {"generate_key_pair", "", "", "", ""}},
            {R"({"command":"generate_key_pair","length":2048.0})", kWrongType, {"generate_key_pair", "", "", "", ""}},
            {R"({"command":"generate_key_pair","length":true})", kWrongType, {"generate_key_pair", "", "", "", ""}},
            {R"({"command":"generate_key_pair","length":null})", kWrongType, {"generate_key_pair", "", "", "", ""}},
            {R"({"command":"generate_key_pair","card_number":"C","value":"v"})",
             kUnknown,
             {"generate_key_pair", "C", "", "", ""}},
        });
}

// On any object the flag is preset to false, even when it started true, and delete_certificate
// then sets it from its boolean; a repeated name keeps the last value. A string value or the name
// delete_key_pair is UnknownMember, since booleans are accepted here. A flag set before the
// unknown member stays True. A number or null is WrongType.
TEST(JSONParserTaviroRequest, DeleteKeyPairFlagIsPresetFalse)
{
    ExpectRequests(
        kDeleteKeyPair, 4,
        {
            {R"({"command":"delete_key_pair","card_number":"C","pin_encrypted":"p","value":"MFkw"})",
             kOk,
             {"delete_key_pair", "C", "p", "MFkw"},
             Flag::False},
            {R"({"command":"delete_key_pair","card_number":"C","pin_encrypted":"p","value":"MFkw","delete_certificate":true})",
             kOk,
             {"delete_key_pair", "C", "p", "MFkw"},
             Flag::True},
            {R"({"delete_certificate":false,"value":"v"})", kOk, {"", "", "", "v"}, Flag::False},
            {R"({"delete_certificate":true,"delete_certificate":false})", kOk, {"", "", "", ""}, Flag::False},
            {R"({"command":"delete_key_pair","delete_certificate":"true"})",
             kUnknown,
             {"delete_key_pair", "", "", ""},
             Flag::False},
            {R"({"command":"delete_key_pair","delete_certificate":true,"delete_key_pair":true})",
             kUnknown,
             {"delete_key_pair", "", "", ""},
             Flag::True},
            {R"({"delete_key_pair":true,"command":"delete_key_pair"})", kUnknown, {"", "", "", ""}, Flag::False},
            {R"({"command":"delete_key_pair","delete_certificate":1})",
             kWrongType,
             {"delete_key_pair", "", "", ""},
             Flag::False},
            {R"({"command":"delete_key_pair","delete_certificate":null})",
             kWrongType,
             {"delete_key_pair", "", "", ""},
             Flag::False},
            {R"({"command":"delete_key_pair","card_number":1})",
             kWrongType,
             {"delete_key_pair", "", "", ""},
             Flag::False},
        });
}

// store_certificate has no boolean member, so delete_key_pair:true is WrongType rather than
// UnknownMember; "value" keeps its decoded text and its last occurrence.
TEST(JSONParserTaviroRequest, StoreCertificate)
{
    ExpectRequests(
        kStoreCertificate, 4,
        {
            {R"({"command":"store_certificate","card_number":"C","pin_encrypted":"p","value":"MII\/BA=="})",
             kOk,
             {"store_certificate", "C", "p", "MII/BA=="}},
            {R"({"command":"store_certificate","value":"a","value":"b"})", kOk, {"store_certificate", "", "", "b"}},
            {R"({"command":"store_certificate","pin":"p"})", kUnknown, {"store_certificate", "", "", ""}},
            {R"({"command":"store_certificate","delete_key_pair":true})",
             kWrongType,
             {"store_certificate", "", "", ""}},
            {R"({"command":"store_certificate","card_number":1})", kWrongType, {"store_certificate", "", "", ""}},
        });
}

// The flag name swaps here: delete_key_pair sets the flag, while delete_certificate is
// UnknownMember. The flag is preset false for any object, and 0 or null for it is WrongType.
TEST(JSONParserTaviroRequest, DeleteCertificateFlagIsPresetFalse)
{
    ExpectRequests(
        kDeleteCertificate, 4,
        {
            {R"({"command":"delete_certificate","card_number":"C","pin_encrypted":"p","value":"MIIB"})",
             kOk,
             {"delete_certificate", "C", "p", "MIIB"},
             Flag::False},
            {R"({"command":"delete_certificate","card_number":"C","pin_encrypted":"p","value":"MIIB","delete_key_pair":true})",
             kOk,
             {"delete_certificate", "C", "p", "MIIB"},
             Flag::True},
            {R"({"delete_key_pair":false})", kOk, {"", "", "", ""}, Flag::False},
            {R"({"command":"delete_certificate","delete_key_pair":"false"})",
             kUnknown,
             {"delete_certificate", "", "", ""},
             Flag::False},
            {R"({"command":"delete_certificate","delete_certificate":true})",
             kUnknown,
             {"delete_certificate", "", "", ""},
             Flag::False},
            {R"({"command":"delete_certificate","delete_key_pair":0})",
             kWrongType,
             {"delete_certificate", "", "", ""},
             Flag::False},
            {R"({"command":"delete_certificate","delete_key_pair":null})",
             kWrongType,
             {"delete_certificate", "", "", ""},
             Flag::False},
        });
}

// Reads straight into TaviroRequest to show that credentials[0] and firstEncrypted follow the
// later name, without the adapter.
TEST(JSONParserTaviroRequest, OfTwoNamesForOneCredentialTheLastInTheTextCounts)
{
    TaviroRequest request;
    EXPECT_EQ(P::ReadRequest(R"({"old_puk":"c","old_puk_encrypted":"e"})", P::Members("change_puk"), request), kOk);
    EXPECT_EQ(request.credentials[0], "e");
    EXPECT_TRUE(request.firstEncrypted);
    // The same request is reused; the second read leaves firstEncrypted false because the clear
    // "puk" comes last.
    EXPECT_EQ(P::ReadRequest(R"({"puk_encrypted":"e","puk":"c"})", P::Members("reset_pin"), request), kOk);
    EXPECT_EQ(request.credentials[0], "c");
    EXPECT_FALSE(request.firstEncrypted);
}

TEST(JSONParserTaviroRequest, StringsKeepEmbeddedZeroBytes)
{
    TaviroRequest request;
    EXPECT_EQ(P::ReadRequest(R"({"card_number":"a\u0000b"})", P::Members("get_public_key_list"), request), kOk);
    EXPECT_EQ(request.cardNumber, std::string("a\0b", 3));
}

// Each reader becomes name then card_present. The quote in B "2" is written as \" and the slash as
// \/. An empty list gives "[ ]", and the old response text is replaced.
TEST(JSONParserTaviroResponse, ReaderList)
{
    std::string response = "old";
    P::CommandResponseGetReadersList({}, response);
    EXPECT_EQ(response, R"({ "command": "get_reader_list", "status": "ok", "result": [ ] })");

    P::CommandResponseGetReadersList({{"Reader/A 00", true}, {"B \"2\"", false}}, response);
    EXPECT_EQ(response, R"({ "command": "get_reader_list", "status": "ok", "result": [ )"
                        R"({ "name": "Reader\/A 00", "card_present": true }, )"
                        R"({ "name": "B \"2\"", "card_present": false } ] })");
}

// A model of exactly "unknown" writes only reader_name and model. "Unknown" differs in case, so it
// gets the full set of members. card_certificate is written only when it is non-empty. Counters,
// negative ones included, are written as bare numbers.
TEST(JSONParserTaviroResponse, CardListDescribesOnlyKnownModels)
{
    // Records are assigned in constructor order: reader, model, number, internal, min and max PIN
    // length, initialized, PIN and PUK counters, card certificate.
    std::vector<CardRecords::CARD_INFO_TO_RETURN> cards(4);
    cards[0] = {"Reader 1", "Model/X", "0011", "2024", 4, 8, true, 3, 10, "Q0VSVA=="};
    cards[1] = {"Reader 2", "unknown", "0022", "t", 4, 8, true, 3, 10, "Q0VSVA=="};
    cards[2] = {"Reader 3", "Unknown", "", "", 0, 0, false, 0, 0, ""};
    cards[3] = {"Reader 4", "SoftHSM v2", "9a", "", 4, 255, true, -1, -1, ""};
    std::string response = "old";
    P::CommandResponseGetCardsList(cards, response);
    EXPECT_EQ(
        response,
        R"({ "command": "get_card_list", "status": "ok", "result": [ )"
        R"({ "reader_name": "Reader 1", "model": "Model\/X", "number": "0011", "internal": "2024", "min_pin_len": 4, )"
        R"("max_pin_len": 8, "initialized": true, "pin_counter": 3, "puk_counter": 10, "card_certificate": "Q0VSVA==" }, )"
        R"({ "reader_name": "Reader 2", "model": "unknown" }, )"
        R"({ "reader_name": "Reader 3", "model": "Unknown", "number": "", "internal": "", "min_pin_len": 0, )"
        R"("max_pin_len": 0, "initialized": false, "pin_counter": 0, "puk_counter": 0 }, )"
        R"({ "reader_name": "Reader 4", "model": "SoftHSM v2", "number": "9a", "internal": "", "min_pin_len": 4, )"
        R"("max_pin_len": 255, "initialized": true, "pin_counter": -1, "puk_counter": -1 } ] })");

    P::CommandResponseGetCardsList({}, response);
    EXPECT_EQ(response, R"({ "command": "get_card_list", "status": "ok", "result": [ ] })");
}

// Type "RSA" writes length and never curve, and "EC" writes curve even when it is empty. Any other
// type, lowercase "rsa" included, writes neither. proof_of_generation appears only when non-empty.
TEST(JSONParserTaviroResponse, PublicKeyListLengthForRsaCurveForEc)
{
    std::vector<CardRecords::PUBLIC_KEY_TO_RETURN> keys = {
        {"RSA", 2048, "", "MIIBIj/A", "cHJvb2Y="},
        {"EC", 0, "prime256v1", "MFkw", ""},
        {"EC", 0, "", "MFkx", ""},
        {"rsa", 1024, "c", "v", "p"},
    };
    std::string response = "old";
    P::CommandResponseGetPublicKeysList(keys, response);
    EXPECT_EQ(response,
              R"({ "command": "get_public_key_list", "status": "ok", "result": [ )"
              R"({ "type": "RSA", "length": 2048, "value": "MIIBIj\/A", "proof_of_generation": "cHJvb2Y=" }, )"
              R"({ "type": "EC", "curve": "prime256v1", "value": "MFkw" }, )"
              R"({ "type": "EC", "curve": "", "value": "MFkx" }, )"
              R"({ "type": "rsa", "value": "v", "proof_of_generation": "p" } ] })");
}

// The qualified field is never written, true or false. The UTF-8 bytes in the subject pass through
// unescaped, while "/" in the issuer becomes \/.
TEST(JSONParserTaviroResponse, CertificateListNeverSaysQualified)
{
    std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates(2);
    certificates[0] = {"FF", true, "CA/1", "Jos\xc3\xa9", "2024-03-05 14:07:09", "2026-03-05 14:07:09", "MIIB"};
    certificates[1] = {"-1", false, "", "", "", "", ""};
    std::string response = "old";
    P::CommandResponseGetCertificatesList(certificates, response);
    EXPECT_EQ(
        response,
        R"({ "command": "get_certificate_list", "status": "ok", "result": [ )"
        R"({ "serial_number": "FF", "issuer": "CA\/1", "subject": "Jos)"
        "\xc3\xa9"
        R"(", "not_before": "2024-03-05 14:07:09", "not_after": "2026-03-05 14:07:09", "value": "MIIB" }, )"
        R"({ "serial_number": "-1", "issuer": "", "subject": "", "not_before": "", "not_after": "", "value": "" } ] })");
}

// The counter arguments come PIN first, but reset_pin and set_puk_pin write puk_counter before
// pin_counter: ResetPin(3, 10) gives puk 10, then pin 3. Negative counters are written unchanged.
TEST(JSONParserTaviroResponse, CounterResponsesWritePukCounterFirst)
{
    std::string response = "old";
    P::CommandResponseChangePin(3, response);
    EXPECT_EQ(response, R"({ "command": "change_pin", "status": "ok", "pin_counter": 3 })");
    P::CommandResponseChangePuk(-1, response);
    EXPECT_EQ(response, R"({ "command": "change_puk", "status": "ok", "puk_counter": -1 })");
    P::CommandResponseResetPin(3, 10, response);
    EXPECT_EQ(response, R"({ "command": "reset_pin", "status": "ok", "puk_counter": 10, "pin_counter": 3 })");
    P::CommandResponseSetPukPin(-1, 9, response);
    EXPECT_EQ(response, R"({ "command": "set_puk_pin", "status": "ok", "puk_counter": 9, "pin_counter": -1 })");
    P::CommandResponseStoreCertificate(2, response);
    EXPECT_EQ(response, R"({ "command": "store_certificate", "status": "ok", "pin_counter": 2 })");
}

// For "RSA" the second text becomes length through its leading integer. "4096bits" gives 4096, and
// text without a leading number or empty text gives 0. The overlong number clamps to 2147483647.
// Any other type, lowercase "rsa" and empty included, writes the text as curve.
// proof_of_generation appears only when non-empty, and pin_counter goes last inside result.
TEST(JSONParserTaviroResponse, GenerateKeyPairResultObject)
{
    const struct {
        const char* type;
        const char* sizeOrCurve;
        const char* proof;
        const char* expected;
    } cases[] = {
        {"RSA", "2048", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "RSA", "length": 2048, "value": "MII\/x", "pin_counter": 3 } })"},
        {"EC", "prime256v1", "cHJvb2Y=",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "EC", "curve": "prime256v1", "value": "MII\/x", "proof_of_generation": "cHJvb2Y=", "pin_counter": 3 } })"},
        {"RSA", "4096bits", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "RSA", "length": 4096, "value": "MII\/x", "pin_counter": 3 } })"},
        {"RSA", "prime256v1", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "RSA", "length": 0, "value": "MII\/x", "pin_counter": 3 } })"},
        {"RSA", "", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "RSA", "length": 0, "value": "MII\/x", "pin_counter": 3 } })"},
        {"RSA", "99999999999999999999", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "RSA", "length": 2147483647, "value": "MII\/x", "pin_counter": 3 } })"},
        {"rsa", "2048", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "rsa", "curve": "2048", "value": "MII\/x", "pin_counter": 3 } })"},
        {"", "", "",
         R"({ "command": "generate_key_pair", "status": "ok", "result": { "type": "", "curve": "", "value": "MII\/x", "pin_counter": 3 } })"},
    };
    for (const auto& c : cases) {
        std::string response = "old";
        // Arguments run type, size or curve, key value, proof, PIN counter, then the output
        // string.
        P::CommandResponseGenerateKeyPair(c.type, c.sizeOrCurve, "MII/x", c.proof, 3, response);
        EXPECT_EQ(response, c.expected);
    }
}

// A null pointer omits the flag member, and a non-null one writes its value before pin_counter.
// delete_key_pair reports it as certificate_deleted and delete_certificate as key_pair_deleted.
TEST(JSONParserTaviroResponse, DeleteFlagsOnlyWhenPassed)
{
    const bool yes = true;
    const bool no = false;
    std::string response = "old";
    P::CommandResponseDeleteKeyPair(nullptr, 3, response);
    EXPECT_EQ(response, R"({ "command": "delete_key_pair", "status": "ok", "pin_counter": 3 })");
    P::CommandResponseDeleteKeyPair(&yes, 3, response);
    EXPECT_EQ(response,
              R"({ "command": "delete_key_pair", "status": "ok", "certificate_deleted": true, "pin_counter": 3 })");
    P::CommandResponseDeleteKeyPair(&no, -1, response);
    EXPECT_EQ(response,
              R"({ "command": "delete_key_pair", "status": "ok", "certificate_deleted": false, "pin_counter": -1 })");

    P::CommandResponseDeleteCertificate(nullptr, 3, response);
    EXPECT_EQ(response, R"({ "command": "delete_certificate", "status": "ok", "pin_counter": 3 })");
    P::CommandResponseDeleteCertificate(&yes, 2, response);
    EXPECT_EQ(response,
              R"({ "command": "delete_certificate", "status": "ok", "key_pair_deleted": true, "pin_counter": 2 })");
    P::CommandResponseDeleteCertificate(&no, 2, response);
    EXPECT_EQ(response,
              R"({ "command": "delete_certificate", "status": "ok", "key_pair_deleted": false, "pin_counter": 2 })");
}
