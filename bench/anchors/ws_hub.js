// Broadcast hub on Node's `ws` package: the WebSocket anchor of the
// benchmarks. Every message a client sends goes to every other open client,
// as it came (text or binary). With a PEM file holding certificate and key it
// serves wss, else ws.  Usage: node ws_hub.js PORT [PEM]
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2]);
const pem = process.argv[3];
const server = pem
  ? https.createServer({ cert: fs.readFileSync(pem), key: fs.readFileSync(pem) })
  : http.createServer();
const wss = new WebSocketServer({ server, perMessageDeflate: false, clientTracking: true });

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    for (const client of wss.clients) {
      if (client !== ws && client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
    }
  });
  ws.on('error', () => {});
});

server.listen(port, '127.0.0.1', () => console.log(`ws_hub listening on ${port} (${pem ? 'wss' : 'ws'})`));
