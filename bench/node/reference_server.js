// The Node.js socket.io 4.8 reference: the same handlers and flags as
// tests/fixtures/socketio_echo_server, plus a broadcast driver for the fan-out benchmark.
//   node reference_server.js --port N [--ping-interval-ms MS] [--ping-timeout-ms MS]
//        [--max-payload BYTES] [--connect-timeout-ms MS]
// Prints "listening on PORT". Lines on stdin "broadcast RATE COUNT SIZE" start a broadcast
// run of COUNT "tick" events at RATE per second whose argument carries SIZE bytes.
'use strict';
const http = require('node:http');
const { servePacedBroadcasts } = require('./paced_broadcast');
const { Server } = require('socket.io');
const engineIo = require('engine.io');

const args = { port: 0, pingInterval: 300, pingTimeout: 200, maxPayload: 1e6, connectTimeout: 1000 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const v = Number(process.argv[i + 1]);
  switch (process.argv[i]) {
    case '--port': args.port = v; break;
    case '--ping-interval-ms': args.pingInterval = v; break;
    case '--ping-timeout-ms': args.pingTimeout = v; break;
    case '--max-payload': args.maxPayload = v; break;
    case '--connect-timeout-ms': args.connectTimeout = v; break;
    default: throw new Error(`unknown flag ${process.argv[i]}`);
  }
}

const httpServer = http.createServer();
const engineOpts = { pingInterval: args.pingInterval, pingTimeout: args.pingTimeout, maxHttpBufferSize: args.maxPayload };
const eio = new engineIo.Server({ ...engineOpts, path: '/engine.io/' });
eio.attach(httpServer, { path: '/engine.io/' });
eio.on('connection', (socket) => socket.on('message', (data) => socket.send(data)));

const io = new Server(httpServer, { ...engineOpts, connectTimeout: args.connectTimeout });
for (const nsp of [io.of('/'), io.of('/custom')]) {
  nsp.on('connection', (socket) => {
    socket.emit('auth', socket.handshake.auth);
    socket.on('message', (...a) => socket.emit('message-back', ...a));
    socket.on('message-with-ack', (...a) => {
      const ack = a.pop();
      if (typeof ack === 'function') ack(...a);
    });
  });
}

servePacedBroadcasts((seq, t, pad) => io.emit('tick', { seq, t, pad }));

httpServer.listen(args.port, '127.0.0.1', () => console.log(`listening on ${httpServer.address().port}`));
