// The link a web page hands the agent: parsing and the masked log form.
#include "FuzzCheck.h"
#include "app/launch/LaunchRequest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A second reading of the link, kept deliberately plain: pieces between ';', and the first of
// the four markers (in this fixed order) found anywhere in a piece gives its kind and value.
struct Piece {
    std::string_view text;
    int kind = -1; // 0 addr, 1 protocol, 2 task, 3 key, -1 none
    std::string_view value;
};

std::vector<Piece> Pieces(std::string_view link)
{
    static constexpr std::array<std::string_view, 4> markers = {"addr=", "protocol=", "task=", "key="};
    std::vector<Piece> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = link.find(';', start);
        Piece piece;
        piece.text = link.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        for (int kind = 0; kind < 4; ++kind) {
            const size_t at = piece.text.find(markers[kind]);
            if (at != std::string_view::npos) {
                piece.kind = kind;
                piece.value = piece.text.substr(at + markers[kind].size());
                break;
            }
        }
        pieces.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string link(reinterpret_cast<const char*>(data), size);
    const std::vector<Piece> pieces = Pieces(link);

    const LaunchRequest request = LaunchRequest::Parse(link, false, std::string());
    const LaunchRequest echoed = LaunchRequest::Parse(link, true, "wss://echo.invalid/");

    // Parse agrees with the plain reading: every key in order, the last protocol and task, and
    // the last address that has "//", with a dropped colon put back.
    std::vector<std::string> keys;
    std::optional<std::string> protocol, task, url;
    bool anyAddress = false;
    for (const Piece& piece : pieces) {
        const std::string value(piece.value);
        switch (piece.kind) {
        case 0: {
            anyAddress = true;
            const size_t slashes = value.find("//");
            if (slashes == std::string::npos)
                break;
            url = slashes > 0 && value[slashes - 1] == ':' ? value
                                                           : value.substr(0, slashes) + ":" + value.substr(slashes);
            break;
        }
        case 1:
            protocol = value;
            break;
        case 2:
            task = value;
            break;
        case 3:
            keys.push_back(value);
            break;
        default:
            break;
        }
    }
    FUZZ_CHECK(request.keys == keys);
    FUZZ_CHECK(request.protocol == protocol);
    FUZZ_CHECK(request.task == task);
    FUZZ_CHECK(request.url == url);
    FUZZ_CHECK(echoed.keys == keys && echoed.protocol == protocol && echoed.task == task);
    FUZZ_CHECK(echoed.url.has_value() == anyAddress);
    FUZZ_CHECK(!anyAddress || *echoed.url == "wss://echo.invalid/");

    // MaskKeys rewrites each key piece as the text before its value followed by the mask and
    // copies every other piece, the separators kept. So an occurrence of a key value in the
    // result lies inside one piece of it (a value holds no ';'): inside a copied piece, inside the
    // text before a masked value, or running into the mask, in which case it ends with 'x'.
    // Hence a value that does not end with 'x' and occurs in none of the copied texts is gone.
    // The copied texts are joined with ';', which no value holds, so one search covers them all.
    const std::string masked = LaunchRequest::MaskKeys(link);
    std::string kept;
    size_t expectedLength = link.size();
    for (const Piece& piece : pieces) {
        if (piece.kind == 3) {
            kept += piece.text.substr(0, piece.text.size() - piece.value.size());
            expectedLength = expectedLength - piece.value.size() + (sizeof LAUNCH_KEY_MASK - 1);
        } else {
            kept += piece.text;
        }
        kept += ';';
    }
    FUZZ_CHECK(masked.size() == expectedLength);
    for (const std::string& key : request.keys) {
        if (!key.empty() && key.back() != 'x' && kept.find(key) == std::string::npos)
            FUZZ_CHECK(masked.find(key) == std::string::npos);
    }
    return 0;
}
