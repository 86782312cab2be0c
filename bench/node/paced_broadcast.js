'use strict';
// The broadcasting side of the fan-out benchmark, shared by every server it drives: a line
// "broadcast RATE COUNT SIZE" on standard input sends COUNT events at RATE per second, each
// with a SIZE-byte pad, through `emit(seq, sentAtMs, pad)`, then prints "broadcast done".
// The pace follows the clock, not the timer: a late timer sends what is due at once.
const readline = require('node:readline');

function broadcastRun(emit, rate, count, size) {
  const pad = 'x'.repeat(size);
  let sent = 0;
  const start = process.hrtime.bigint();
  const tick = () => {
    const due = Number((process.hrtime.bigint() - start) / 1000000n) * rate / 1000;
    while (sent < count && sent < due) {
      emit(sent, Date.now(), pad);
      sent++;
    }
    if (sent < count) setTimeout(tick, 1);
    else console.log('broadcast done');
  };
  tick();
}

// Reads the commands; `onClose` runs when standard input ends.
function servePacedBroadcasts(emit, onClose) {
  const rl = readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const [cmd, rate, count, size] = line.trim().split(/\s+/);
    if (cmd === 'broadcast') broadcastRun(emit, Number(rate), Number(count), Number(size));
  });
  if (onClose) rl.on('close', onClose);
}

module.exports = { servePacedBroadcasts };
