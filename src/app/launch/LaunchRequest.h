#pragma once

#include <optional>
#include <string>
#include <vector>

// The pieces of a "quorvane" link: "addr=", "protocol=", "task=" and "key=" separated by ";",
// in any order, a later piece of a kind replacing the earlier one. The text is used as it
// stands: no unescaping, and the scheme is never looked at.
struct LaunchRequest {
    std::optional<std::string> url;
    std::optional<std::string> protocol;
    std::optional<std::string> task;
    std::vector<std::string> keys; // every "key=" value, in link order

    static LaunchRequest Parse(const std::string& link, bool useEchoServer, const std::string& echoServer);

    // The link with the value of every "key=" piece masked, fit for a log line.
    static std::string MaskKeys(const std::string& link);
};

inline constexpr char LAUNCH_KEY_MASK[] = "xxxxxxxxxxxxxxxxxxxx";
