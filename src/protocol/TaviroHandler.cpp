/*
 * Runs the card-management protocol's commands, all described by rows gathered once from three
 * groups. ProcessCommand finds the row, gives up the connection's IV turn for anything that
 * changes no card, and passes the message to Run. Run reads the request against the row's members,
 * checks the required ones, then calls an inventory handler or RunCardCommand. RunCardCommand
 * waits for the turn, opens the card, checks the declared value length, decrypts the credentials,
 * runs the row's token operation, and always ends the turn before answering. The connection's key,
 * IV and turn are taken by reference and shared through Connection().
 */
#include "protocol/TaviroHandler.h"
#include "protocol/WireNames.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroCommand.h"
#include "protocol/TaviroComment.h"
#include "util/Base64Utils.h"
#include "util/IvSequence.h"
#include "util/Logger.h"

#include <algorithm>
#include <bit>
#include <vector>

TaviroHandler::TaviroHandler(const void* owner, CardAccess::ModuleList modules,
                             const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16], IvTurn& turn)
    : owner(owner)
    , modules(modules)
    , encryptionKey(encryptionKey)
    , iv(iv)
    , turn(turn)
{
}

// ConnectionCredentials gets these three bound together, to decrypt and to wait for and end the
// turn.
ConnectionKey TaviroHandler::Connection() const
{
    return {encryptionKey, iv, turn};
}

// The table is built on first use, with inventory rows first, then credential rows, then key rows,
// and is never changed afterwards.
std::span<const TaviroHandler::Command> TaviroHandler::Commands()
{
    static const std::vector<Command> commands = [] {
        std::vector<Command> all;
        for (const auto group : {InventoryCommands(), CredentialCommands(), KeyCommands()})
            all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return commands;
}

const TaviroHandler::Command* TaviroHandler::Find(std::string_view name)
{
    return FindCommand(Commands(), name);
}

// Slot i counts as i+1 and members without a credential add nothing. For example, members in slots
// 0 and 2 give 3, so slot 1 is still part of the span.
size_t TaviroHandler::Command::CredentialCount() const
{
    size_t count = 0;
    for (const TaviroMember& member : members) {
        const size_t slot = CredentialSlot(member.field);
        count = std::max(count, slot == NO_CREDENTIAL ? 0 : slot + 1);
    }
    return count;
}

std::string TaviroHandler::ProcessCommand(const ServerMessage& message)
{
    // Only the card-changing commands step the connection's IV; every other message gives up its
    // turn at once, so it never holds up the messages behind it.
    const Command* entry = Find(message.command);
    // An unknown command also gives up the turn here, before DispatchCommand answers it.
    if (entry == nullptr || !entry->ChangesCard())
        turn.Finish();
    return DispatchCommand(Commands(), "KOVIATaviro::ProcessCommand()", owner, UnknownCommandReply::WithCommand,
                           message.command, [&](const Command& command) { return Run(command, message); });
}

std::string TaviroHandler::Run(const Command& command, const ServerMessage& message)
{
    const LogScope scope(command.logName);
    TaviroRequest request;
    request.text = &message.text;
    // The structural-error answer quotes the command name the parser got, which may differ from
    // the row's.
    if (JSONParserTaviro::ReadRequest(message.root.get(), command.members, request) != ReadStatus::Ok)
        return RespondStructuralError(command, request.command, message.text);
    // refused holds the finished error response whenever the check fails.
    if (std::string refused; !CheckRequired(command, request, refused))
        return refused;
    return command.ChangesCard() ? RunCardCommand(command, request) : (this->*command.handler)(command, request);
}

namespace {

// The request's credentials checked and decrypted, every fault logged under the token
// operation's name: none, or what the answer needs.
CredentialFault ReadCredentials(ConnectionCredentials& credentials, const TaviroHandler::CredentialTexts& texts,
                                const char* inner)
{
    // Only the bits set in the mask get a length. With mask 0b101, lengths[0] and lengths[2] are
    // filled and lengths[1] stays -1.
    const auto tooLong = [&] {
        CredentialFault fault {CredentialFault::TooLong, credentials.TooLongMask()};
        for (size_t i = 0; i < credentials.size(); ++i) {
            if (fault.mask & (1u << i))
                fault.lengths[i] = credentials.RefusedLength(i);
        }
        texts.logTooLong(inner, fault);
        return fault;
    };
    // Encoded lengths are checked first, so an over-long credential is refused before any
    // decryption is tried.
    if (credentials.CheckEncodedLengths() != 0)
        return tooLong();
    unsigned failed = 0;
    credentials.Decrypt([&](size_t index) {
        // failed is updated only after the log line, so decryptLog sees just the indices that
        // failed before this one.
        Logger_Log("%s.[ERROR]. %s\n", inner, texts.decryptLog(index, failed));
        failed |= 1u << index;
    });
    // Any decryption failure is answered as Decrypt, even if a clear length would also be too
    // long.
    if (failed != 0)
        return {CredentialFault::Decrypt, failed};
    // This second check runs on the decrypted credentials.
    if (credentials.TooLongMask() != 0)
        return tooLong();
    return {};
}

// A value whose text declares more than the command takes, refused with its log line.
TokenResult CheckValue(const TaviroHandler::CardCommand::ValueLimit& limit, const std::string& text, const char* inner)
{
    // The value is not decoded here. Only the length its base64 text declares is compared. With
    // bytes 4096, a declared 5000 is logged and refused.
    const int32_t declared = Base64Utils::DecodedLen(text.c_str());
    if (declared <= limit.bytes)
        return {};
    Logger_Log("%s.[ERROR]. Encoded %s is too long - %d bytes.\n", inner, limit.what, declared);
    return TokenFailure::UnusableInput;
}

} // namespace

// Worked cases: mask 1 gives index 0, mask 4 (a later credential alone) gives 1, mask 3 gives 2,
// and mask 7 gives 3.
int64_t CredentialFault::Code() const
{
    // The codes each fault has always been logged under: the first alone, a later one alone,
    // two, three.
    static constexpr int64_t kDecrypt[] = {0x80000003, 0x80000004, 0x80000005, 0x80000006};
    static constexpr int64_t kTooLong[] = {0x8000000B, 0x8000000C, 0x8000000D, 0x8000000E};
    const int count = std::popcount(mask);
    const size_t which = count == 1 ? (mask == 1u ? 0 : 1) : static_cast<size_t>(std::min(count, 3));
    return kind == Decrypt ? kDecrypt[which] : kTooLong[which];
}

std::string TaviroHandler::RunCardCommand(const Command& command, const TaviroRequest& request)
{
    const CardCommand& card = command.card;
    LogCorrect(command, *request.text);
    ConnectionCredentials credentials(Connection(), std::span(request.credentials.data(), command.CredentialCount()),
                                      request.firstEncrypted);
    CardCommand::Outcome out;
    CredentialFault fault;
    // The session is scoped to this lambda, so it has ended before Finish runs and before any
    // response is written.
    const TokenResult result = [&]() -> TokenResult {
        CardManagement::CardSession session(card.names, out);
        // Taken before the lookup: waiting for the turn while holding a module would block the
        // very operations that must go first.
        credentials.Wait();
        if (const TokenResult found = session.Open(modules, request.cardNumber); !found.ok())
            return found;
        if (card.value != nullptr) {
            if (const TokenResult refused = CheckValue(*card.value, request.value, session.inner); !refused.ok())
                return refused;
        }
        fault = ReadCredentials(credentials, *card.credentials, session.inner);
        // The result stays ok on a credential fault. The fault itself is answered below, from
        // fault.
        if (fault.kind != CredentialFault::None)
            return {};
        session.Use(credentials.Clear());
        return card.run(request, session, out);
    }();
    // This runs on every path, successful or not, so messages waiting on the turn are never left
    // blocked.
    credentials.Finish();

    std::string response;
    // A credential fault is checked first, because result is ok in that case.
    if (fault.kind != CredentialFault::None)
        RespondFailure(command, card.credentials->answer(fault), fault.Code(), response);
    else if (!result.ok())
        RespondFailure(command, card.answer(result, out), result.code(), response);
    else {
        card.respond(request, out, response);
        LogOk(command.logName, response);
    }
    return response;
}

// Card absence, in either form, gets card_not_found. Every other failure becomes pkcs_error with
// the code in hex.
TaviroHandler::Answer TaviroHandler::CommonAnswer(const TokenResult& result)
{
    if (result == TokenFailure::CardNotPresent || result == TokenFailure::NoCard)
        return {Wire::ERROR_CARD_NOT_FOUND, "Requested card not present in user's system."};
    return {Wire::ERROR_PKCS_ERROR,
            TaviroComment("Error occured in appropriate function - code %08X", static_cast<unsigned>(result.code()))};
}

std::string TaviroHandler::RespondStructuralError(const Command& command, const std::string& parsedCommand,
                                                  const std::string& message) const
{
    std::string response;
    const std::string comment = "Not known paramters in command -> " + parsedCommand;
    JSONParser::CommandResponseError(command.name, Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    const std::string quoted = QuoteRequestForLog(message);
    // Rows with markStructuralError false log the same line without "[ERROR]".
    if (command.markStructuralError)
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( not known paramters ).\nMessage is ->%s\n", owner,
                   command.logName, quoted.c_str());
    else
        Logger_Log("(%p)%s.Command has structural errors ( not known paramters ).\nMessage is ->%s\n", owner,
                   command.logName, quoted.c_str());
    return response;
}

// Members are checked in row order, and the first absent one is the only one answered. A required
// Length member first has its key type checked, whose refusal also stops here.
bool TaviroHandler::CheckRequired(const Command& command, const TaviroRequest& request, std::string& response) const
{
    for (const TaviroMember& member : command.members) {
        if (!member.required)
            continue;
        if (member.field == TaviroField::Length && !CheckKeyType(command, request, response))
            return false;
        if (!request.Text(member.field)->empty())
            continue;
        // A row's own absent text wins. Otherwise the text is built from the member's name, for
        // example "Paramter <puk> is absent.".
        const std::string comment = member.absentComment != nullptr
                                        ? member.absentComment
                                        : std::string("Paramter <") + member.name + "> is absent.";
        const std::string logPart =
            member.absentLog != nullptr ? member.absentLog : std::string("parameter <") + member.name + "> is absent";
        JSONParser::CommandResponseError(command.name, Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( %s ).\nMessage is ->%s\n", owner, command.logName,
                   logPart.c_str(), QuoteRequestForLog(*request.text).c_str());
        return false;
    }
    return true;
}

void TaviroHandler::LogCorrect(const Command& command, const std::string& message) const
{
    Logger_Log("(%p)%s.Correct %s command arrived from server.\nMessage is ->%s\n", owner, command.logName,
               command.name, QuoteRequestForLog(message).c_str());
}

void TaviroHandler::LogOk(const char* logName, const std::string& response) const
{
    Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
}

void TaviroHandler::RespondFailure(const Command& command, const Answer& answer, int64_t code,
                                   std::string& response) const
{
    // The answer's counter name and counter go into the response beside status and comment.
    JSONParser::CommandResponseError(command.name, answer.status, answer.counterName, answer.counter,
                                     answer.comment.c_str(), response);
    LogFailure(command.logName, command.card.operation, code, response);
}

// For example, a code of -1 is logged as "-1 - FFFFFFFF".
void TaviroHandler::LogFailure(const char* logName, const char* operation, int64_t code,
                               const std::string& response) const
{
    // The code as signed decimal and its low 32 bits in hex.
    Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::%s() failed ( %ld - %08X ) . Sending response -> %s.\n", owner,
               logName, operation, static_cast<long>(code), static_cast<unsigned>(code), response.c_str());
}
