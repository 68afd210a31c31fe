// The server address of a link against the address rules: a pattern line, then an address.
#include "FuzzCheck.h"
#include "app/policy/ServerPolicy.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string pattern = newline == std::string::npos ? std::string() : input.substr(0, newline);
    const std::string address = newline == std::string::npos ? input : input.substr(newline + 1);

    using ServerPolicy::Verdict;
    ServerPolicy::IsLoopbackHost(address);
    const Verdict open = ServerPolicy::Check(address, {});
    FUZZ_CHECK(open == Verdict::Allowed || open == Verdict::Insecure);
    // With plain text allowed, a one-pattern list admits exactly what the pattern matches.
    const bool matches = ServerPolicy::Matches(pattern, address);
    const Verdict listed = ServerPolicy::Check(address, {true, true, {pattern}});
    FUZZ_CHECK((listed == Verdict::Allowed) == matches);
    // An empty list admits nobody.
    FUZZ_CHECK(ServerPolicy::Check(address, {true, true, {}}) == Verdict::NotAllowed);
    return 0;
}
