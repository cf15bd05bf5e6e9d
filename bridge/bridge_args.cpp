#include "bridge/bridge_args.h"

#include <cstdlib>
#include <cstring>

#include "platform/relay_version.h"

namespace {

constexpr size_t ROOM_NAME_MAX = 64;
// Bounds of --max-message: a few characters at least, at most what NATS
// carries in one message by default.
constexpr uint32_t MESSAGE_MAX_MIN = 16;
constexpr uint32_t MESSAGE_MAX_MAX = 1u << 20;
// Bounds of --max-pending-mb: the library takes its limit as an int of bytes.
constexpr uint32_t PENDING_MB_MIN = 1;
constexpr uint32_t PENDING_MB_MAX = 1024;
// Help lines: the option and its value in the first 20 columns, two blanks,
// then the text.
constexpr size_t HELP_COLUMN = 20;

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

// What an option's value is, and so how it is read.
enum class opt_kind : uint8_t {
    help,    // --help: the usage text
    flag,    // no value: sets a bool
    text,    // any text, kept as it is
    list,    // comma-separated, empty items dropped, added to bridge_args::nats
    hub,     // HOST:PORT or [V6]:PORT into hub_host and hub_port
    number,  // decimal digits only, within [min, max]
};

// One row per option. The fields that do not apply to the kind stay null.
struct option_row {
    const char* name;
    const char* value_name;  // the value as the help writes it; null: takes no value
    opt_kind kind;
    bool bridge_args::*flag;
    std::string bridge_args::*text;
    uint32_t bridge_args::*number;
    uint32_t min, max;  // number: the bounds
    const char* unit;   // number: what it counts, for the refusal
    const char* help;   // each '\n' starts a line at the help text's column
};

constexpr option_row flag_row(const char* name, bool bridge_args::*field, const char* help) {
    return {name, nullptr, opt_kind::flag, field, nullptr, nullptr, 0, 0, nullptr, help};
}

constexpr option_row text_row(const char* name, const char* value_name, std::string bridge_args::*field,
                              const char* help) {
    return {name, value_name, opt_kind::text, nullptr, field, nullptr, 0, 0, nullptr, help};
}

constexpr option_row number_row(const char* name, uint32_t bridge_args::*field, uint32_t min, uint32_t max,
                                const char* unit, const char* help) {
    return {name, "N", opt_kind::number, nullptr, nullptr, field, min, max, unit, help};
}

constexpr option_row kind_row(const char* name, const char* value_name, opt_kind kind, const char* help) {
    return {name, value_name, kind, nullptr, nullptr, nullptr, 0, 0, nullptr, help};
}

// In the order of the help text.
constexpr option_row OPTIONS[] = {
    kind_row("--hub", "HOST:PORT", opt_kind::hub, "the local hub: a name, an IPv4 address or [IPv6]:PORT"),
    flag_row("--tls", &bridge_args::tls, "secure WebSocket to the hub (certificate checked)"),
    flag_row("--insecure", &bridge_args::insecure, "with --tls: skip the certificate check (self-signed hubs)"),
    text_row("--cafile", "FILE", &bridge_args::cafile, "with --tls: trust the certificates in FILE (PEM)"),
    kind_row("--nats", "URL,...", opt_kind::list, "NATS servers, e.g. nats://127.0.0.1:4222"),
    text_row("--room", "NAME", &bridge_args::room, "letters, digits, '-' and '_' (1 to 64)"),
    number_row("--stats", &bridge_args::stats_seconds, 1, 999999, "seconds", "print message counts every N seconds"),
    number_row("--max-message", &bridge_args::message_max, MESSAGE_MAX_MIN, MESSAGE_MAX_MAX, "bytes",
               "longest message sent to the hub in one frame (default 4087,\n"
               "the built-in hub's limit); longer ones go as several messages"),
    number_row("--max-pending-mb", &bridge_args::max_pending_mb, PENDING_MB_MIN, PENDING_MB_MAX, "MiB",
               "MiB of messages that may wait for the hub (default 8);\n"
               "beyond it they are dropped and counted"),
    kind_row("--help", nullptr, opt_kind::help, "this text"),
};

constexpr size_t OPTION_COUNT = sizeof(OPTIONS) / sizeof(OPTIONS[0]);

// The row of `name`; "-h" is --help. Null for an unknown option.
const option_row* find_option(const std::string& name) {
    for (const option_row& row : OPTIONS) {
        if (name == row.name)
            return &row;
    }
    return name == "-h" ? &OPTIONS[OPTION_COUNT - 1] : nullptr;
}

// Decimal digits only, no more of them than `max` has, within the bounds.
bool read_number(const std::string& value, uint32_t min, uint32_t max, uint32_t& n) {
    const size_t digits = std::to_string(max).size();
    if (value.empty() || value.size() > digits || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::strtoul(value.c_str(), nullptr, 10);
    if (v < min || v > max)
        return false;
    n = static_cast<uint32_t>(v);
    return true;
}

// Stores the value of one option in `out`. False with the reason in `why`
// when the value is refused.
bool apply_option(const option_row& row, const std::string& value, bridge_args& out, std::string& why) {
    const std::string refused = std::string(row.name) + " wants ";
    switch (row.kind) {
    case opt_kind::help:
        break;
    case opt_kind::flag:
        out.*row.flag = true;
        break;
    case opt_kind::text:
        out.*row.text = value;
        break;
    case opt_kind::list:
        for (const std::string& url : split_commas(value))
            out.nats.push_back(url);
        break;
    case opt_kind::hub:
        if (!split_host_port(value, out.hub_host, out.hub_port)) {
            why = refused + "HOST:PORT or [IPV6]:PORT with a port from 1 to 65535, not '" + value + "'";
            return false;
        }
        break;
    case opt_kind::number:
        if (!read_number(value, row.min, row.max, out.*row.number)) {
            why = refused + "a number of " + row.unit + " from " + std::to_string(row.min) + " to " +
                  std::to_string(row.max) + ", not '" + value + "'";
            return false;
        }
        break;
    }
    return true;
}

// The checks across options, once all are read.
bool check_together(bool have_hub, bool have_room, const bridge_args& out, std::string& why) {
    if (!have_hub)
        why = "--hub HOST:PORT is required";
    else if (out.nats.empty())
        why = "--nats URL is required";
    else if (!have_room)
        why = "--room NAME is required";
    else if (!bridge_room_name_ok(out.room))
        why = "room name '" + out.room + "' refused: use 1 to 64 letters, digits, '-' and '_'";
    else if ((out.insecure || !out.cafile.empty()) && !out.tls)
        why = std::string(out.insecure ? "--insecure" : "--cafile") + " only applies with --tls";
    else if (out.insecure && !out.cafile.empty())
        why = "--insecure and --cafile contradict each other";
    else
        return true;
    return false;
}

std::string usage_text() {
    std::string text = "relaybridge " RELAY_VERSION "\n"
                       "\n"
                       "usage: relaybridge --hub HOST:PORT [--tls [--insecure | --cafile FILE]]\n"
                       "                   --nats URL[,URL...] --room NAME [--stats N] [--max-message N]\n"
                       "                   [--max-pending-mb N]\n"
                       "\n"
                       "Joins the hub at HOST:PORT as one WebSocket peer and the room's NATS subject\n"
                       "relayhub.room.NAME: what the hub sends is published there, what arrives there\n"
                       "is sent to the hub. Run one bridge per hub and room.\n"
                       "\n";
    const std::string indent(HELP_COLUMN + 2, ' ');
    for (const option_row& row : OPTIONS) {
        std::string line = std::string("  ") + row.name;
        if (row.value_name)
            line += std::string(" ") + row.value_name;
        line.resize(HELP_COLUMN, ' ');
        line += "  ";
        for (const char* c = row.help; *c; ++c)
            line += *c == '\n' ? "\n" + indent : std::string(1, *c);
        text += line + "\n";
    }
    text += "\n"
            "Exit codes: 0 --help, 1 start-up failure, 2 bad command line.\n"
            "Hub and NATS connections are retried for ever; the bridge never exits on its own.\n"
            "SIGTERM or SIGINT stops it in order (exit 0 within 5 s); a second one at once.\n";
    return text;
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
    bool seen[OPTION_COUNT] = {};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        const option_row* row = find_option(name);
        if (row && row->kind == opt_kind::help)
            return BRIDGE_ARGS_HELP;
        // An unknown option with '=' is refused as one that takes no value.
        const bool wants_value = row && row->value_name;
        if (wants_value && !has_value) {
            if (i + 1 >= argc) {
                why = name + " needs a value";
                return BRIDGE_ARGS_BAD;
            }
            value = argv[++i];
        } else if (!wants_value && has_value) {
            why = name + " takes no value";
            return BRIDGE_ARGS_BAD;
        }
        if (!row) {
            why = "unknown option '" + name + "'";
            return BRIDGE_ARGS_BAD;
        }
        seen[row - OPTIONS] = true;
        if (!apply_option(*row, value, out, why))
            return BRIDGE_ARGS_BAD;
    }
    const bool have_hub = seen[find_option("--hub") - OPTIONS], have_room = seen[find_option("--room") - OPTIONS];
    return check_together(have_hub, have_room, out, why) ? BRIDGE_ARGS_RUN : BRIDGE_ARGS_BAD;
}

const char* bridge_usage() {
    static const std::string text = usage_text();
    return text.c_str();
}
