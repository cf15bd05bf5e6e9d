/*
 * Turns the bridge's command line into a bridge_args in two passes: a loop that checks each
 * option's own value as it comes, then checks of what is required and what may go together, which
 * must wait since options come in any order. The first problem found ends parsing with its reason,
 * and `out` may then be half filled, so it is usable only after BRIDGE_ARGS_RUN. The small text
 * helpers here keep no state.
 */
#include "bridge/bridge_args.h"

#include <cstdlib>
#include <cstring>

#include "platform/relay_version.h"

namespace {

constexpr size_t ROOM_NAME_MAX = 64;
// Bounds of --max-message: a few characters at least, at most what NATS
// carries in one message by default.
constexpr unsigned long MESSAGE_MAX_MIN = 16;
// 1048576 has seven digits, which is why the parser accepts at most seven; the refusal text states
// both bounds again and must change with them.
constexpr unsigned long MESSAGE_MAX_MAX = 1u << 20;
// Bounds of --max-pending-mb: the library takes its limit as an int of bytes.
constexpr unsigned long PENDING_MB_MIN = 1;
// 1024 MiB is 2^30 bytes and fits an int; 2048 MiB would be 2^31, one more than a 32-bit int
// holds.
constexpr unsigned long PENDING_MB_MAX = 1024;

// Splits "HOST:PORT" or "[V6]:PORT" (the port after the last colon, an
// IPv6 literal in brackets, which are dropped from the host). False when
// either part is missing, an unbracketed host holds a colon (an IPv6
// literal needs the brackets to tell it from the port), or the port is not
// 1..65535.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
    // Searching from the end finds the port behind an IPv6 literal: "[::1]:8081" splits into
    // "[::1]" and "8081". A bare "::1" splits into ":" and "1" and fails the colon check below;
    // "[::1]" leaves "1]", which is no number.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    const std::string digits = text.substr(colon + 1);
    // strtoul alone would accept blanks, a sign and trailing text. Five digits at most also keep
    // the value far from overflow.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long p = std::strtoul(digits.c_str(), nullptr, 10);
    if (p == 0 || p > 65535)
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // Fewer than three characters means empty brackets, "[]", or a lone "[".
        if (h.size() < 3 || h.back() != ']')
            return false;
        h = h.substr(1, h.size() - 2);
        if (h.find_first_of("[]") != std::string::npos)
            return false;
    } else if (h.find_first_of(":[]") != std::string::npos) {
        return false;
    }
    // The outputs are written only after every check, so a refused text leaves host and port as
    // they were.
    host = h;
    port = static_cast<uint16_t>(p);
    return true;
}

// Empty parts are dropped: "a,,b," gives "a" and "b", and "" or "," gives nothing, which the
// parser later reports as a missing --nats.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > from)
            parts.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return parts;
}

// Must name every option whose branch in bridge_parse_args reads value. One left out would be
// refused in the --name=value form and see an empty value in the other.
bool takes_value(const std::string& name) {
    return name == "--hub" || name == "--nats" || name == "--room" || name == "--stats" || name == "--cafile" ||
           name == "--max-message" || name == "--max-pending-mb";
}

}  // namespace

bool bridge_room_name_ok(const std::string& room) {
    if (room.empty() || room.size() > ROOM_NAME_MAX)
        return false;
    // Explicit ASCII ranges, unlike isalnum, do not depend on the locale.
    for (char c : room) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string bridge_hub_text(const bridge_args& args) {
    // The host is stored without brackets, so a colon in it is what marks an IPv6 literal.
    const bool v6 = args.hub_host.find(':') != std::string::npos;
    return (v6 ? "[" + args.hub_host + "]" : args.hub_host) + ":" + std::to_string(args.hub_port);
}

// Does not check the name; bridge_parse_args has refused bad ones before a caller gets its
// arguments.
std::string bridge_subject(const std::string& room) {
    return "relayhub.room." + room;
}

int32_t bridge_parse_args(int argc, const char* const* argv, bridge_args& out, std::string& why) {
    bool have_hub = false, have_room = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        const size_t eq = name.find('=');
        // Only the first '=' splits, so "--cafile=/a=b" keeps "/a=b" as its value.
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        // Returns before the checks for required options, so --help works alone; an error further
        // left on the line is still reported first.
        if (name == "--help" || name == "-h")
            return BRIDGE_ARGS_HELP;
        if (takes_value(name) && !has_value) {
            if (i + 1 >= argc) {
                why = name + " needs a value";
                return BRIDGE_ARGS_BAD;
            }
            value = argv[++i];
        } else if (!takes_value(name) && has_value) {
            why = name + " takes no value";
            return BRIDGE_ARGS_BAD;
        }
        if (name == "--hub") {
            if (!split_host_port(value, out.hub_host, out.hub_port)) {
                why = "--hub wants HOST:PORT or [IPV6]:PORT with a port from 1 to 65535, not '" + value + "'";
                return BRIDGE_ARGS_BAD;
            }
            have_hub = true;
        } else if (name == "--nats") {
            // Repeated --nats options add up, whereas a repeated --hub or --room replaces the
            // earlier value.
            for (const std::string& url : split_commas(value))
                out.nats.push_back(url);
        } else if (name == "--room") {
            out.room = value;
            have_room = true;
        } else if (name == "--stats") {
            // Six digits at most bound the number at 999999 and keep the conversion below from
            // overflowing.
            if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::strtoul(value.c_str(), nullptr, 10) == 0) {
                why = "--stats wants a number of seconds from 1 to 999999, not '" + value + "'";
                return BRIDGE_ARGS_BAD;
            }
            out.stats_seconds = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--max-message") {
            // Anything that is not a short run of digits becomes 0, which lies under the minimum,
            // so the one range check below refuses malformed and out-of-range values alike.
            const unsigned long n =
                value.size() <= 7 && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos
                    ? std::strtoul(value.c_str(), nullptr, 10)
                    : 0;
            if (n < MESSAGE_MAX_MIN || n > MESSAGE_MAX_MAX) {
                why = "--max-message wants a number of bytes from 16 to 1048576, not '" + value + "'";
                return BRIDGE_ARGS_BAD;
            }
            out.message_max = static_cast<uint32_t>(n);
        } else if (name == "--max-pending-mb") {
            const unsigned long n =
                value.size() <= 4 && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos
                    ? std::strtoul(value.c_str(), nullptr, 10)
                    : 0;
            if (n < PENDING_MB_MIN || n > PENDING_MB_MAX) {
                why = "--max-pending-mb wants a number of MiB from 1 to 1024, not '" + value + "'";
                return BRIDGE_ARGS_BAD;
            }
            out.max_pending_mb = static_cast<uint32_t>(n);
        } else if (name == "--cafile") {
            out.cafile = value;
        } else if (name == "--tls") {
            out.tls = true;
        } else if (name == "--insecure") {
            out.insecure = true;
        } else {
            why = "unknown option '" + name + "'";
            return BRIDGE_ARGS_BAD;
        }
    }
    if (!have_hub) {
        why = "--hub HOST:PORT is required";
        return BRIDGE_ARGS_BAD;
    }
    if (out.nats.empty()) {
        why = "--nats URL is required";
        return BRIDGE_ARGS_BAD;
    }
    // A flag rather than an empty test: "--room=" was given, so it gets the message about allowed
    // names instead of "is required".
    if (!have_room) {
        why = "--room NAME is required";
        return BRIDGE_ARGS_BAD;
    }
    if (!bridge_room_name_ok(out.room)) {
        why = "room name '" + out.room + "' refused: use 1 to 64 letters, digits, '-' and '_'";
        return BRIDGE_ARGS_BAD;
    }
    // Refused rather than ignored, so nobody believes a certificate setting is in effect on a
    // plain connection.
    if ((out.insecure || !out.cafile.empty()) && !out.tls) {
        why = std::string(out.insecure ? "--insecure" : "--cafile") + " only applies with --tls";
        return BRIDGE_ARGS_BAD;
    }
    if (out.insecure && !out.cafile.empty()) {
        why = "--insecure and --cafile contradict each other";
        return BRIDGE_ARGS_BAD;
    }
    return BRIDGE_ARGS_RUN;
}

const char* bridge_usage() {
    // RELAY_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
    // The defaults in the text repeat those in bridge_args.
    return "relaybridge " RELAY_VERSION "\n"
           "\n"
           "usage: relaybridge --hub HOST:PORT [--tls [--insecure | --cafile FILE]]\n"
           "                   --nats URL[,URL...] --room NAME [--stats N] [--max-message N]\n"
           "                   [--max-pending-mb N]\n"
           "\n"
           "Joins the hub at HOST:PORT as one WebSocket peer and the room's NATS subject\n"
           "relayhub.room.NAME: what the hub sends is published there, what arrives there\n"
           "is sent to the hub. Run one bridge per hub and room.\n"
           "\n"
           "  --hub HOST:PORT     the local hub: a name, an IPv4 address or [IPv6]:PORT\n"
           "  --tls               secure WebSocket to the hub (certificate checked)\n"
           "  --insecure          with --tls: skip the certificate check (self-signed hubs)\n"
           "  --cafile FILE       with --tls: trust the certificates in FILE (PEM)\n"
           "  --nats URL,...      NATS servers, e.g. nats://127.0.0.1:4222\n"
           "  --room NAME         letters, digits, '-' and '_' (1 to 64)\n"
           "  --stats N           print message counts every N seconds\n"
           "  --max-message N     longest message sent to the hub in one frame (default 4087,\n"
           "                      the built-in hub's limit); longer ones go as several messages\n"
           "  --max-pending-mb N  MiB of messages that may wait for the hub (default 8);\n"
           "                      beyond it they are dropped and counted\n"
           "  --help              this text\n"
           "\n"
           "Exit codes: 0 --help, 1 start-up failure, 2 bad command line.\n"
           "Hub and NATS connections are retried for ever; the bridge never exits on its own.\n"
           "SIGTERM or SIGINT stops it in order (exit 0 within 5 s); a second one at once.\n";
}
