// Checks the exchanges of a contract run (contract_e2e.py) against the OpenAPI description
// the binary served:
//   node check_exchanges.js OPENAPI.json EXCHANGES.json
// EXCHANGES.json: {"routes": ["METHOD path", ...] as the binary lists them,
//                  "exchanges": [{case, method, path, status, content_type, body}, ...]}.
// Fails on an answer its operation does not describe (status, media type, or a body that is
// not an instance of the schema), on a route served but not described or described but not
// served, on a described answer the run never produced, and on a refusal the description
// shows as an example (or a plain-text answer it shows) that the run never got.
'use strict';
const fs = require('node:fs');
const { loadDoc, deref, pointer, Schemas, operations, mediaType } = require('./openapi_lib');

// Answers this branch cannot produce yet: they come with changes being merged in parallel.
// Each entry is "METHOD path status"; "* status" stands for every operation.
const PENDING = new Set();

// Routes the binary serves that are not part of the HTTP API: the front-desk panel's page
// and its files (text/html, script, styles), which a browser loads.
const NOT_API = new Set(['GET /', 'GET /panel/', 'GET /panel/panel.js', 'GET /panel/panel.css']);

const doc = loadDoc(process.argv[2]);
const run = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const schemas = new Schemas(doc);
const failures = [];
const ops = new Map(operations(doc).map((o) => [o.key, o]));

// The pointer of an object reached through $refs, for the schema validator.
function locate(parts) {
  let at = parts;
  let obj = parts.reduce((o, k) => o[k], doc);
  while (obj && obj.$ref) {
    at = obj.$ref.slice(2).split('/').map((k) => k.replace(/~1/g, '/').replace(/~0/g, '~'));
    obj = at.reduce((o, k) => o[k], doc);
  }
  return { at, obj };
}

const isError = (v) => v && typeof v === 'object' && v.code === 400 && 'message' in v;
const seen = new Map(); // "METHOD path" -> Set of "status" and "status refusal"
// The pointer of a response as reached through $refs -> the bodies it was seen with: a
// refusal's message, or a plain-text body.
const bodies = new Map();
let checked = 0;

for (const ex of run.exchanges) {
  const key = ex.method + ' ' + ex.path;
  const where = `${ex.case}: ${key} -> ${ex.status}`;
  const op = ops.get(key);
  if (!op) {
    failures.push(`${where}: no such operation in the description`);
    continue;
  }
  const status = String(ex.status);
  if (!op.op.responses[status]) {
    failures.push(`${where}: status ${status} is not described\n  body: ${ex.body.slice(0, 300)}`);
    continue;
  }
  const { at, obj: response } = locate(['paths', op.path, op.method, 'responses', status]);
  const marks = seen.get(key) || new Set();
  seen.set(key, marks);
  marks.add(status);
  for (const [name, h] of Object.entries(response.headers || {})) {
    const header = deref(doc, h);
    const got = (ex.headers || {})[name.toLowerCase()];
    if (got === undefined) {
      if (header.required) failures.push(`${where}: header ${name} is missing`);
      continue;
    }
    const hAt = locate(at.concat('headers', name));
    const err = header.schema && schemas.check(pointer(hAt.at.concat('schema')), got);
    if (err) failures.push(`${where}: header ${name} ${JSON.stringify(got)} is not as described:\n  ${err}`);
  }
  if (!response.content) {
    if (ex.body !== '') failures.push(`${where}: described without a body, got ${JSON.stringify(ex.body.slice(0, 200))}`);
    continue;
  }
  const type = mediaType(ex.content_type);
  const media = Object.keys(response.content).find((t) => mediaType(t) === type);
  if (!media) {
    failures.push(`${where}: media type ${JSON.stringify(ex.content_type)} is not described`);
    continue;
  }
  let value = ex.body;
  if (type === 'application/json') {
    try {
      value = JSON.parse(ex.body);
    } catch (e) {
      failures.push(`${where}: not JSON: ${e.message}`);
      continue;
    }
  }
  if (isError(value)) marks.add(status + ' refusal');
  else marks.add(status + ' success');
  const answered = bodies.get(pointer(at)) || new Set();
  bodies.set(pointer(at), answered);
  if (isError(value)) answered.add(value.message);
  else if (typeof value === 'string') answered.add(value);
  // What a successful request sent is an instance of the described request body.
  const body = op.op.requestBody && deref(doc, op.op.requestBody);
  if (body && status.startsWith('2') && !isError(value) && ex.request) {
    let sent = null;
    try {
      sent = JSON.parse(ex.request);
    } catch (e) {
      sent = null;
    }
    if (sent !== null && body.content['application/json']) {
      const loc = locate(['paths', op.path, op.method, 'requestBody']);
      const err = schemas.check(pointer(loc.at.concat('content', 'application/json', 'schema')), sent);
      if (err) failures.push(`${where}: a request that succeeded is not as described:\n  ${err}\n  request: ${ex.request.slice(0, 300)}`);
    }
  }
  checked++;
  const err = schemas.check(pointer(at.concat('content', media, 'schema')), value);
  if (err) failures.push(`${where}: the answer is not as described:\n  ${err}\n  body: ${ex.body.slice(0, 600)}`);
}

// Every route the binary serves is described, and every described one is served.
const served = new Set(run.routes);
for (const r of served) if (!NOT_API.has(r) && !ops.has(r)) failures.push(`${r}: served but not described`);
for (const k of ops.keys()) if (!served.has(k)) failures.push(`${k}: described but not served`);

// Every described answer came up in the run, and a route that can refuse did refuse.
for (const [k, { path: p, method, op }] of ops) {
  const marks = seen.get(k) || new Set();
  for (const status of Object.keys(op.responses)) {
    if (PENDING.has('* ' + status) || PENDING.has(k + ' ' + status)) continue;
    if (!marks.has(status)) failures.push(`${k}: the run never saw its answer ${status}`);
  }
  if (!op.responses['200']) continue;
  const ok = locate(['paths', p, method, 'responses', '200']);
  const content = ok.obj.content && ok.obj.content['application/json'];
  const refuses = content && JSON.stringify(content.schema).includes('#/components/schemas/ErrorAnswer');
  if (refuses && !marks.has('200 refusal')) failures.push(`${k}: the run never saw a refusal`);
  if (refuses && !marks.has('200 success')) failures.push(`${k}: the run never saw a success`);
}

// Every refusal the description shows, and every plain-text answer it shows, was answered
// so: the examples are what the binary says, not what it once said.
for (const { path: p, method, op } of ops.values()) {
  for (const status of Object.keys(op.responses)) {
    const { at, obj: response } = locate(['paths', p, method, 'responses', status]);
    const answered = bodies.get(pointer(at)) || new Set();
    for (const [type, media] of Object.entries(response.content || {})) {
      for (const [name, ex] of Object.entries(media.examples || {})) {
        const v = ex.value;
        const shown = isError(v) ? v.message : mediaType(type) === 'text/plain' && status.startsWith('4') ? v : null;
        const failure = `${pointer(at)} example ${name}: the run never answered ${JSON.stringify(shown)}`;
        if (shown !== null && !answered.has(shown) && !failures.includes(failure))
          failures.push(failure);
      }
    }
  }
}

if (failures.length) {
  console.log(`${failures.length} contract failure(s):\n` + failures.join('\n'));
  console.log(`0 passed, ${failures.length} failed`);
  process.exit(1);
}
console.log(`${checked} answers of ${ops.size} operations checked against the description`);
