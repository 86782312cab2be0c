// The front-desk panel. The account stays in this page's memory only: it goes out as the
// Basic header of the API calls and as the Socket.IO auth payload, never into the URL or
// any storage. The front-desk extension is not a secret and is remembered in localStorage.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const LOG_MAX = 60;
  const DESK_KEY = 'velmora.panel.desk';

  let account = null;       // {username, password}
  let socket = null;
  let hotelId = '';
  let rooms = new Map();    // extension -> room record of /pbx/panel/state
  let bridges = {};         // bridge id -> channels, from CustomBridgeEvent
  const bridgeSince = new Map();
  const parked = new Map(); // lot/slot -> {slot, caller, since}
  const queued = new Map(); // uniqueid -> {queue, caller, position, since}
  let reloadTimer = null;
  let wasConnected = false;

  // ---- helpers -------------------------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function basic(acc) {
    const bytes = new TextEncoder().encode(acc.username + ':' + acc.password);
    let bin = '';
    bytes.forEach((b) => { bin += String.fromCharCode(b); });
    return 'Basic ' + btoa(bin);
  }

  async function api(method, path, body) {
    const init = { method, headers: { Authorization: basic(account) }, cache: 'no-store', credentials: 'omit' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (res.status === 401) throw Object.assign(new Error('Wrong user name or password'), { auth: true });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const env = await res.json();
    if (env.code !== 0) throw new Error(env.message || 'error ' + env.code);
    return env.data;
  }

  function clock(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const pad = (n) => String(n).padStart(2, '0');
    return (h ? h + ':' + pad(m) : m) + ':' + pad(s % 60);
  }

  // PMS times read 2026/12/16T07:30:00; the desk wants "16/12 07:30".
  function shortTime(t) {
    const m = /^(\d{4})[/-](\d{2})[/-](\d{2})[T ](\d{2}):(\d{2})/.exec(t || '');
    return m ? m[3] + '/' + m[2] + ' ' + m[4] + ':' + m[5] : (t || '');
  }

  // Asterisk's extension state codes (ExtensionStatus "Status").
  function lineState(status) {
    if (!status || status.status === undefined || status.status === '') return 'unknown';
    const code = Number(status.status);
    if (code === 0) return 'idle';
    if (code === 8 || code === 9) return 'ringing';
    if (code === 1 || code === 2 || code === 16 || code === 17) return 'busy';
    if (code === 4 || code < 0) return 'unavailable';
    return 'unknown';
  }
  const STATE_TEXT = { idle: 'idle', ringing: 'ringing', busy: 'in a call', unavailable: 'unavailable', unknown: 'no state' };
  const RESULT_TEXT = { ANSWER: 'answered', NOANSWER: 'no answer', BUSY: 'busy', CHANUNAVAIL: 'unavailable',
    CONGESTION: 'congestion', CANCEL: 'cancelled' };

  function log(text, kind) {
    const list = $('log');
    const item = el('li', kind || '');
    item.append(el('time', '', new Date().toLocaleTimeString()), ' ', text);
    list.prepend(item);
    while (list.children.length > LOG_MAX) list.lastChild.remove();
  }

  // ---- rendering -------------------------------------------------------------------------

  function tile(room) {
    const ext = room.extension_id;
    const state = lineState(room.status);
    const dnd = !!(room.dnd || room.live_dnd);
    const t = el('article', 'tile state-' + state);
    t.id = 'room-' + ext;
    t.dataset.ext = ext;
    t.dataset.state = state;
    t.dataset.dnd = dnd ? 'on' : 'off';
    t.dataset.lamp = room.message_waiting ? 'on' : 'off';
    t.dataset.checkedIn = room.checked_in ? 'yes' : 'no';

    const head = el('div', 'tile-head');
    head.append(el('span', 'ext', ext));
    const call = el('button', 'call', '\u260E');
    call.type = 'button';
    call.title = 'Call room ' + ext + ' from the desk';
    call.setAttribute('aria-label', 'Call room ' + ext);
    call.addEventListener('click', () => dial(ext));
    head.append(call);
    t.append(head);

    const guest = [room.guest_name, room.guest_surname].filter(Boolean).join(' ');
    t.append(el('div', 'guest', room.checked_in ? (guest || 'checked in') : 'vacant'));
    t.append(el('div', 'line', STATE_TEXT[state]));

    const badges = el('div', 'badges');
    if (dnd) badges.append(el('span', 'badge dnd', 'DND'));
    if (room.message_waiting) badges.append(el('span', 'badge lamp', 'MSG'));
    if (room.vip_level && room.vip_level !== '0' && room.checked_in) badges.append(el('span', 'badge vip', 'VIP ' + room.vip_level));
    t.append(badges);

    const wake = el('div', 'wake');
    if (room.wakeup_next) wake.append(el('span', 'next', 'wake-up ' + shortTime(room.wakeup_next)));
    if (room.wakeup_last && room.wakeup_last.result) {
      const r = room.wakeup_last.result;
      const last = el('span', 'last result-' + (r === 'ANSWER' ? 'ok' : 'bad'), 'last: ' + (RESULT_TEXT[r] || r.toLowerCase()));
      last.title = 'Last wake-up call ' + (room.wakeup_last.time || '');
      wake.append(last);
    }
    t.append(wake);
    return t;
  }

  function renderRoom(ext) {
    const room = rooms.get(ext);
    const old = $('room-' + ext);
    if (room && old) old.replaceWith(tile(room));
  }

  function renderGrid() {
    const grid = $('grid');
    grid.replaceChildren(...[...rooms.values()].map(tile));
    $('room-count').textContent = rooms.size ? '(' + rooms.size + ')' : '';
    if (!rooms.size) grid.append(el('p', 'empty', 'No rooms in this hotel.'));
  }

  function renderList(id, items) {
    const list = $(id);
    list.replaceChildren(...(items.length ? items : [el('li', 'empty', 'none')]));
  }

  function party(ch) {
    const num = ch.callerIDNumber || '';
    const name = ch.callerIDName && ch.callerIDName !== num && ch.callerIDName !== '<unknown>' ? ch.callerIDName : '';
    const who = num || ch.channel || '?';
    return name && !name.includes(who) ? name + ' (' + who + ')' : (name || who);
  }

  function renderCalls() {
    const now = Date.now();
    const items = [];
    for (const [id, chans] of Object.entries(bridges)) {
      if (!Array.isArray(chans) || chans.length === 0) continue;
      if (!bridgeSince.has(id)) bridgeSince.set(id, now);
      const li = el('li', 'call-item');
      li.append(el('span', 'who', chans.map(party).join(' \u2194 ')));
      const since = el('span', 'since', clock(now - bridgeSince.get(id)));
      since.dataset.since = String(bridgeSince.get(id));
      li.append(since);
      items.push(li);
    }
    for (const id of [...bridgeSince.keys()]) if (!(id in bridges)) bridgeSince.delete(id);
    renderList('calls', items);
  }

  function renderParked() {
    const items = [...parked.values()].map((p) => {
      const li = el('li');
      li.append(el('span', 'slot', p.slot), ' ', el('span', 'who', p.caller));
      const since = el('span', 'since', clock(Date.now() - p.since));
      since.dataset.since = String(p.since);
      li.append(since);
      return li;
    });
    renderList('parked', items);
  }

  function renderQueue() {
    const items = [...queued.values()].map((q) => {
      const li = el('li');
      li.append(el('span', 'slot', q.queue + (q.position ? ' #' + q.position : '')), ' ', el('span', 'who', q.caller));
      const since = el('span', 'since', clock(Date.now() - q.since));
      since.dataset.since = String(q.since);
      li.append(since);
      return li;
    });
    renderList('queue', items);
  }

  function tick() {
    const now = Date.now();
    document.querySelectorAll('[data-since]').forEach((e) => { e.textContent = clock(now - Number(e.dataset.since)); });
  }

  function setConn(state, text) {
    const c = $('conn');
    c.dataset.conn = state;
    c.textContent = text;
  }

  // ---- state -------------------------------------------------------------------------------

  async function load() {
    const q = hotelId ? '?hotel_id=' + encodeURIComponent(hotelId) : '';
    const asked = account;
    const data = await api('GET', '/pbx/panel/state' + q);
    if (account !== asked) return;  // signed out meanwhile
    hotelId = data.hotel_id;
    rooms = new Map(data.rooms.map((r) => [r.extension_id, r]));
    const sel = $('hotel');
    sel.replaceChildren(...data.hotels.map((h) => {
      const o = el('option', '', h);
      o.value = h;
      o.selected = h === hotelId;
      return o;
    }));
    $('hotel-box').hidden = data.hotels.length < 2;
    const banner = $('banner');
    banner.hidden = data.live;
    banner.textContent = data.live ? '' :
      'Live line states are off: velmora has no AMI session (configure a CRM, or set amiWithoutCrm: true in the server configuration).';
    renderGrid();
  }

  // Events that change what only the server knows exactly (which room a wake-up result
  // belongs to) bring a fresh picture, at most a few times a second.
  function reloadSoon() {
    if (reloadTimer) return;
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      if (account) load().catch((e) => failed(e, 'reload'));
    }, 300);
  }

  function update(ext, fn) {
    const room = rooms.get(String(ext || ''));
    if (!room) return false;
    fn(room);
    renderRoom(room.extension_id);
    return true;
  }

  const handlers = {
    ExtensionStatus(p) {
      let was = '';
      const known = update(p.extension, (r) => { was = lineState(r.status); r.status = p; });
      const now = lineState(p);
      if (known && now !== was) log('Room ' + p.extension + ': ' + STATE_TEXT[now], now === 'unavailable' ? 'bad' : '');
    },
    SetDND(p) {
      const on = p.dndStatus === '1';
      if (update(p.exten, (r) => { r.live_dnd = on; r.dnd = on; })) log('Room ' + p.exten + ': DND ' + (on ? 'on' : 'off'));
    },
    MessageWaiting(p) {
      const on = Number(p.new) > 0;
      if (update(p.extension, (r) => { r.message_waiting = on; })) log('Room ' + p.extension + ': message lamp ' + (on ? 'on' : 'off'));
    },
    WakeUpStatus(p) {
      const room = p.connectedLineNum;
      update(room, (r) => { r.wakeup_last = { result: p.status, time: p.resTime }; });
      log('Wake-up call ' + (room || '') + ': ' + (RESULT_TEXT[p.status] || p.status), p.status === 'ANSWER' ? '' : 'bad');
      reloadSoon();
    },
    CustomBridgeEvent(snapshot) {
      bridges = snapshot && typeof snapshot === 'object' ? snapshot : {};
      renderCalls();
    },
    ParkedCall(p) {
      const key = (p.parkinglot || '') + '/' + p.parkingSpace;
      parked.set(key, { slot: p.parkingSpace, caller: [p.parkeeCallerIDName, p.parkeeCallerIDNumber].filter((x) => x && x !== '<unknown>').join(' '),
        since: Date.now() - 1000 * (Number(p.parkingDuration) || 0) });
      renderParked();
      log('Parked on ' + p.parkingSpace + ': ' + (p.parkeeCallerIDNumber || ''));
    },
    QueueCallerJoin(p) {
      queued.set(p.uniqueid || p.channel, { queue: p.queue, caller: party(p), position: p.position, since: Date.now() });
      renderQueue();
      log('Queue ' + p.queue + ': ' + party(p) + ' waiting');
    },
  };
  for (const ev of ['UnParkedCall', 'ParkedCallGiveUp', 'ParkedCallTimeOut']) {
    handlers[ev] = (p) => {
      parked.delete((p.parkinglot || '') + '/' + p.parkingSpace);
      renderParked();
      log(ev.replace(/([a-z])([A-Z])/g, '$1 $2') + ' ' + p.parkingSpace);
    };
  }
  for (const ev of ['QueueCallerLeave', 'QueueCallerAbandon']) {
    handlers[ev] = (p) => {
      queued.delete(p.uniqueid || p.channel);
      renderQueue();
      if (ev === 'QueueCallerAbandon') log('Queue ' + p.queue + ': ' + party(p) + ' hung up', 'bad');
    };
  }

  function connect() {
    socket = io({ auth: { username: account.username, password: account.password }, reconnectionDelayMax: 5000 });
    socket.on('connect', () => {
      setConn('on', 'live');
      // After a lost connection the picture may be stale: read it again.
      if (wasConnected) load().then(() => log('reconnected, state reloaded')).catch((e) => failed(e, 'reload'));
      wasConnected = true;
    });
    socket.on('disconnect', (reason) => {
      setConn('off', 'reconnecting\u2026');
      // The client retries on its own except when the server closed the session.
      if (reason === 'io server disconnect') setTimeout(() => { if (socket) socket.connect(); }, 2000);
    });
    socket.on('connect_error', (e) => setConn('off', 'offline: ' + (e && e.message ? e.message : 'no connection')));
    for (const [name, fn] of Object.entries(handlers)) {
      socket.on(name, (payload) => {
        try { fn(payload || {}); } catch (e) { log(name + ': ' + e.message, 'bad'); }
      });
    }
  }

  // An account refused after sign-in (changed on the PBX, velmora restarted with others)
  // ends the session; anything else is only logged.
  function failed(e, what) {
    if (!e.auth) {
      log(what + ' failed: ' + e.message, 'bad');
      return;
    }
    signOut();
    const err = $('signin-error');
    err.textContent = 'Signed out: the account is no longer accepted.';
    err.hidden = false;
  }

  // ---- actions -------------------------------------------------------------------------------

  async function dial(ext) {
    const desk = $('desk').value.trim();
    if (!desk) {
      log('Set the desk extension first', 'bad');
      $('desk').focus();
      return;
    }
    try {
      await api('POST', '/pbx/call', { from: desk, to: ext });
      log('Calling room ' + ext + ' from ' + desk);
    } catch (e) {
      if (e.auth) failed(e, 'call');
      else log('Call to ' + ext + ' refused: ' + e.message, 'bad');
    }
  }

  async function signIn(ev) {
    ev.preventDefault();
    const err = $('signin-error');
    err.hidden = true;
    account = { username: $('user').value, password: $('pass').value };
    try {
      await load();
    } catch (e) {
      account = null;
      rooms = new Map();
      $('grid').replaceChildren();
      err.textContent = e.auth ? 'Wrong user name or password.' : 'Sign-in failed: ' + e.message;
      err.hidden = false;
      return;
    }
    $('pass').value = '';
    $('signin').hidden = true;
    $('app').hidden = false;
    $('session').hidden = false;
    connect();
  }

  function signOut() {
    $('signin-error').hidden = true;
    if (socket) socket.disconnect();
    socket = null;
    account = null;
    wasConnected = false;
    rooms = new Map();
    bridges = {};
    parked.clear();
    queued.clear();
    $('grid').replaceChildren();
    $('log').replaceChildren();
    $('app').hidden = true;
    $('session').hidden = true;
    $('signin').hidden = false;
    setConn('off', 'offline');
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('signin').addEventListener('submit', signIn);
    $('signout').addEventListener('click', signOut);
    $('hotel').addEventListener('change', () => {
      hotelId = $('hotel').value;
      load().catch((e) => failed(e, 'loading the hotel'));
    });
    const desk = $('desk');
    try { desk.value = localStorage.getItem(DESK_KEY) || ''; } catch (e) { /* storage disabled */ }
    desk.addEventListener('change', () => {
      try { localStorage.setItem(DESK_KEY, desk.value.trim()); } catch (e) { /* storage disabled */ }
    });
    setInterval(tick, 1000);
    if (typeof io !== 'function') {
      const err = $('signin-error');
      err.textContent = 'The Socket.IO client did not load.';
      err.hidden = false;
    }
  });
})();
