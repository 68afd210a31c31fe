/*
 * Splits a launch link at each ';' and sorts every piece by its marker into a LaunchRequest, while
 * MaskKeys walks the same pieces to hide key values for logging. Both go through Classify and
 * ForEachPiece, so parsing and masking agree on which pieces are keys.
 */
#include "app/launch/LaunchRequest.h"

#include <array>
#include <string_view>

namespace {

enum class Piece { Address, Protocol, Task, Key, None };

// The index of each marker is cast straight to Piece, so this order must match the enum's.
constexpr std::array<std::string_view, 4> kMarkers = {"addr=", "protocol=", "task=", "key="};

// The first marker, in the fixed order above, found anywhere in the piece decides its kind; the
// value is what follows that marker's first occurrence.
Piece Classify(std::string_view piece, std::string_view& value)
{
    for (size_t kind = 0; kind < kMarkers.size(); ++kind) {
        // The marker may sit anywhere, so "task=key=1" is a Task piece with value "key=1", because
        // task= is tried before key=.
        const size_t at = piece.find(kMarkers[kind]);
        if (at != std::string_view::npos) {
            value = piece.substr(at + kMarkers[kind].size());
            return static_cast<Piece>(kind);
        }
    }
    return Piece::None;
}

template <class Visit>
void ForEachPiece(std::string_view link, Visit visit)
{
    size_t start = 0;
    while (true) {
        const size_t end = link.find(';', start);
        // A trailing ';' yields one more, empty piece: "a;" visits "a" and "", and the empty one
        // classifies as None.
        visit(link.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

// Browsers may drop the colon of "wss://": wss//host becomes wss://host. Without "//" the
// value is no address at all.
std::optional<std::string> RepairAddress(std::string_view value)
{
    const size_t slashes = value.find("//");
    if (slashes == std::string_view::npos)
        return std::nullopt;
    if (slashes > 0 && value[slashes - 1] == ':')
        return std::string(value);
    std::string repaired(value.substr(0, slashes));
    repaired += ':';
    repaired += value.substr(slashes);
    return repaired;
}

} // namespace

LaunchRequest LaunchRequest::Parse(const std::string& link, bool useEchoServer, const std::string& echoServer)
{
    LaunchRequest request;
    ForEachPiece(link, [&](std::string_view piece) {
        std::string_view value;
        switch (Classify(piece, value)) {
        case Piece::Address:
            // The echo server replaces the address whatever the piece's value is, but only when an
            // addr= piece is present.
            if (useEchoServer) {
                request.url = echoServer;
            } else if (auto repaired = RepairAddress(value)) {
                request.url = std::move(*repaired);
            }
            break;
        case Piece::Protocol:
            request.protocol = std::string(value);
            break;
        case Piece::Task:
            request.task = std::string(value);
            break;
        case Piece::Key:
            request.keys.emplace_back(value);
            break;
        case Piece::None:
            break;
        }
    });
    return request;
}

std::string LaunchRequest::MaskKeys(const std::string& link)
{
    std::string masked;
    masked.reserve(link.size());
    bool first = true;
    ForEachPiece(link, [&](std::string_view piece) {
        if (!first)
            masked += ';';
        first = false;
        std::string_view value;
        if (Classify(piece, value) == Piece::Key) {
            // Keeps everything up to and including "key=", so "xkey=abc" becomes "xkey=" followed
            // by the mask, and an empty value is masked too.
            masked += piece.substr(0, piece.size() - value.size());
            masked += LAUNCH_KEY_MASK;
        } else {
            masked += piece;
        }
    });
    return masked;
}
