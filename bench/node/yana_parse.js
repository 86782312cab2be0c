// Feeds a file of AMI events through the parser of the npm "yana" client, in 64 KiB reads,
// without a network: yana's own LineSocket (never connected) gets the bytes as "data"
// events, and its AMI object turns lines into messages exactly as on a live connection.
//   node yana_parse.js FILE [ROUNDS]
// Prints one line: "yana events N checksum H best_s S events_per_s R events_per_cpu_s C".
// The checksum is the one bench/ami_parse computes: FNV-1a (32-bit) over the UTF-8 bytes of
// "name:value\n" for every header of every event in order, names trimmed and without
// hyphens, values trimmed, a repeated header's values joined by "\n" at its first place.
'use strict';
const fs = require('fs');
const AMI = require('yana');
const LineSocket = require('yana/line-socket');

const file = process.argv[2];
const rounds = Number(process.argv[3] || 5);
const bytes = fs.readFileSync(file);
const kRead = 64 * 1024;

function makeParser(onEvent) {
  const ami = new AMI({});
  ami.socket = new LineSocket();
  ami._setupMessageBuffering();
  ami.on('event', onEvent);
  return ami.socket;
}

function feed(socket) {
  for (let off = 0; off < bytes.length; off += kRead) {
    socket.emit('data', bytes.subarray(off, Math.min(off + kRead, bytes.length)));
  }
}

function fnv(h, text) {
  const b = Buffer.from(text, 'utf8');
  for (let i = 0; i < b.length; i++) {
    h ^= b[i];
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h;
}

// One pass that checks what yana made of the bytes.
let count = 0;
let sum = 2166136261;
feed(makeParser((ev) => {
  count++;
  for (const key of Object.keys(ev)) {
    const v = ev[key];
    const value = Array.isArray(v) ? v.map((x) => x.trim()).join('\n') : String(v).trim();
    sum = fnv(sum, key.trim().replace(/-/g, '') + ':' + value + '\n');
  }
}));

// Timed passes: the parse alone, the listener only counts.
// CPU time is the process's (user + system), garbage collection included.
let best = Infinity;
let bestCpu = Infinity;
for (let r = 0; r < rounds; r++) {
  let n = 0;
  const socket = makeParser(() => { n++; });
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  feed(socket);
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  const c = process.cpuUsage(c0);
  if (n !== count) throw new Error(`round ${r}: ${n} events, first pass had ${count}`);
  best = Math.min(best, s);
  bestCpu = Math.min(bestCpu, (c.user + c.system) / 1e6);
}
console.log(`yana events ${count} checksum ${sum.toString(16)} best_s ${best.toFixed(4)} ` +
            `events_per_s ${Math.round(count / best)} events_per_cpu_s ${Math.round(count / bestCpu)}`);
