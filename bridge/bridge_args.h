// The bridge's command line: parsed into bridge_args, checked, with the
// usage text. No I/O here, so a table test can drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bridge_args {
    std::string hub_host;  // from --hub HOST:PORT or [V6]:PORT, without brackets
    uint16_t hub_port = 0;
    bool tls = false;               // --tls: TLS to the hub (secure WebSocket)
    bool insecure = false;          // --insecure: no certificate check
    std::string cafile;             // --cafile FILE: trust these instead of the system's
    std::vector<std::string> nats;  // --nats URL[,URL...]
    std::string room;               // --room NAME
    uint32_t stats_seconds = 0;     // --stats N, 0 = no stats lines
    // --max-message N: the longest message sent to the hub as one frame. The
    // built-in hub takes masked frames of up to 4087 bytes in one receive.
    uint32_t message_max = 4087;
    // --max-pending-mb N: what may wait in the library for the hub, in MiB;
    // beyond it the library drops and the bridge counts the drops.
    uint32_t max_pending_mb = 8;
};

// Results of bridge_parse_args; the process exits with the code when it is
// not BRIDGE_ARGS_RUN.
constexpr int32_t BRIDGE_ARGS_RUN = -1;
constexpr int32_t BRIDGE_ARGS_HELP = 0;  // --help: print the usage, exit 0
constexpr int32_t BRIDGE_ARGS_BAD = 2;   // refused: print `why` and the usage hint, exit 2

// Parses argv[1..argc-1]. Options take their value as the next argument or
// after '=' (--room=lobby). Returns BRIDGE_ARGS_RUN with `out` filled, or
// BRIDGE_ARGS_HELP, or BRIDGE_ARGS_BAD with the reason in `why`.
int32_t bridge_parse_args(int argc, const char* const* argv, bridge_args& out, std::string& why);

// True for a room name of 1 to 64 letters, digits, '-' and '_'. Anything
// else could change the subject: '.' adds a level, '*' and '>' are
// wildcards ('>' alone would listen to every room), blanks split it.
bool bridge_room_name_ok(const std::string& room);

// The hub as people and the Host header write it: "HOST:PORT", an IPv6
// literal in brackets ("[::1]:8081").
std::string bridge_hub_text(const bridge_args& args);

// The NATS subject of a room: "relayhub.room." and its name.
std::string bridge_subject(const std::string& room);

// The --help text.
const char* bridge_usage();
