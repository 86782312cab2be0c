// The product mode's Asterisk: a small AMI server that velmora logs in to, answering the
// login and the start-up sync's actions as an Asterisk with no extensions would (empty lists,
// no database entries), then, driven like the other servers of the benchmark, emits events
// at a fixed rate. Each event is a UserEvent, which velmora passes to every Socket.IO client
// whole (event "UserEvent", every header a field): its Seq and T headers (the send time, ms
// since the epoch) come back to the harness in the broadcast.
//   node fake_ami.js USER SECRET
// Prints "listening on PORT", then "login" once velmora has signed in. A line
// "broadcast RATE COUNT SIZE" on stdin emits COUNT events at RATE per second, each with a
// Pad header of SIZE bytes, and prints "broadcast done".
'use strict';
const net = require('node:net');
const { servePacedBroadcasts } = require('../node/paced_broadcast');

const [USER, SECRET] = process.argv.slice(2);
const conns = new Set();

function encode(headers) {
  return headers.filter(([, v]) => v !== undefined).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n';
}

function answer(conn, action) {
  const name = (action.Action || '').toLowerCase();
  const aid = action.ActionID;
  const lists = { pjsipshowcontacts: 'ContactListComplete', extensionstatelist: 'ExtensionStateListComplete' };
  if (name === 'login') {
    if (action.Username !== USER || action.Secret !== SECRET) {
      conn.end(encode([['Response', 'Error'], ['ActionID', aid], ['Message', 'Authentication failed']]));
      return;
    }
    conn.loggedIn = true;
    conn.write(encode([['Response', 'Success'], ['ActionID', aid], ['Message', 'Authentication accepted']]) +
      encode([['Event', 'FullyBooted'], ['Privilege', 'system,all'], ['Uptime', '1'], ['LastReload', '1'],
        ['Status', 'Fully Booted']]));
    console.log('login');
  } else if (name === 'ping') {
    conn.write(encode([['Response', 'Success'], ['ActionID', aid], ['Ping', 'Pong'],
      ['Timestamp', (Date.now() / 1000).toFixed(6)]]));
  } else if (name === 'logoff') {
    conn.end(encode([['Response', 'Goodbye'], ['ActionID', aid], ['Message', 'Thanks for all the fish.']]));
  } else if (name === 'dbget') {
    conn.write(encode([['Response', 'Error'], ['ActionID', aid], ['Message', 'Database entry not found']]));
  } else if (lists[name]) {
    conn.write(encode([['Response', 'Success'], ['ActionID', aid], ['EventList', 'start'],
      ['Message', 'A listing of items will follow']]) +
      encode([['Event', lists[name]], ['ActionID', aid], ['EventList', 'Complete'], ['ListItems', '0']]));
  } else {
    conn.write(encode([['Response', 'Error'], ['ActionID', aid], ['Message', `Invalid/unknown command: ${action.Action}`]]));
  }
}

const server = net.createServer((conn) => {
  conn.setNoDelay(true);
  conns.add(conn);
  let buf = '';
  conn.on('data', (d) => {
    buf += d.toString('latin1');
    for (let end; (end = buf.search(/\r?\n\r?\n/)) >= 0;) {
      const block = buf.slice(0, end);
      buf = buf.slice(end).replace(/^\r?\n\r?\n/, '');
      const action = {};
      for (const line of block.split(/\r?\n/)) {
        const i = line.indexOf(':');
        if (i > 0) action[line.slice(0, i).trim()] = line.slice(i + 1).trim();
      }
      answer(conn, action);
    }
  });
  conn.on('error', () => {});
  conn.on('close', () => conns.delete(conn));
  conn.write('Asterisk Call Manager/9.0.0\r\n');
});

servePacedBroadcasts((seq, t, pad) => {
  const data = encode([['Event', 'UserEvent'], ['Privilege', 'user,all'], ['UserEvent', 'BenchTick'],
    ['Seq', String(seq)], ['T', String(t)], ['Pad', pad]]);
  for (const c of conns) if (c.loggedIn) c.write(data);
}, () => process.exit(0));

server.listen(0, '127.0.0.1', () => console.log(`listening on ${server.address().port}`));
