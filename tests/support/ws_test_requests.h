// Test support: the requests a connection may open with, whole, and the
// answer the hub gives the upgrade (RFC 6455's own example key).
#pragma once

#include <string>

namespace ws_test {

const std::string UPGRADE = "GET /chat HTTP/1.1\r\n"
                            "Host: server.example.com\r\n"
                            "Upgrade: websocket\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
const std::string UPGRADE_ANSWER = "HTTP/1.1 101 Switching Protocols\r\n"
                                   "Upgrade: WebSocket\r\n"
                                   "Connection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace ws_test
