// The OpenAPI description as velmora carries it (converted from docs/openapi.yaml at build
// time): a valid OpenAPI 3.1 document by a maintained validator, every schema compiles,
// every example is an instance of its schema, and the rules the contract test relies on
// hold (each operation says who opens it, shows an example, and each object schema says
// whether it admits other keys).
//   node --test description.test.js   with VELMORA_OPENAPI_JSON naming the built file
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { loadDoc, deref, pointer, Schemas, operations, nodeRequire } = require('./openapi_lib');

const file = process.env.VELMORA_OPENAPI_JSON;
const doc = file ? loadDoc(file) : null;

test('the description is a valid OpenAPI 3.1 document', { skip: !doc && 'VELMORA_OPENAPI_JSON not set' }, async () => {
  const { Validator } = await import(nodeRequire.resolve('@seriousme/openapi-schema-validator'));
  const validator = new Validator();
  const res = await validator.validate(structuredClone(doc));
  assert.strictEqual(validator.version, '3.1');
  assert.ok(res.valid, JSON.stringify(res.errors, null, 2));
});

test('every operation names its accounts, its answers and an example', { skip: !doc && 'no description' }, () => {
  const problems = [];
  for (const { key, op } of operations(doc)) {
    if (!op.operationId) problems.push(key + ': no operationId');
    if (!op.security && !doc.security) problems.push(key + ': no security');
    for (const req of op.security || doc.security) {
      for (const name of Object.keys(req)) {
        if (!doc.components.securitySchemes[name]) problems.push(key + ': unknown security scheme ' + name);
      }
    }
    const ok = Object.entries(op.responses || {}).filter(([s]) => s.startsWith('2'));
    if (!ok.length) problems.push(key + ': no success answer');
    const hasExample = ok.some(([, r]) => Object.values(deref(doc, r).content || {}).some(
      (m) => m.example !== undefined || Object.keys(m.examples || {}).length));
    if (!hasExample) problems.push(key + ': no example of its answer');
    if (op.requestBody) {
      const body = deref(doc, op.requestBody);
      if (!Object.values(body.content).some((m) => Object.keys(m.examples || {}).length)) {
        problems.push(key + ': no example of its request');
      }
    }
  }
  assert.deepStrictEqual(problems, []);
});

// A fixed answer must say so: an object schema that lists properties states whether other
// keys may come, so that an answer growing a field the description lacks cannot pass unseen.
test('every object schema states additionalProperties', { skip: !doc && 'no description' }, () => {
  const missing = [];
  const walk = (node, at) => {
    if (Array.isArray(node)) return node.forEach((n, i) => walk(n, at.concat(i)));
    if (!node || typeof node !== 'object') return;
    if (node.properties && typeof node.properties === 'object' && !('additionalProperties' in node) &&
        at.includes('schema') + at.includes('schemas') > 0 && !at.includes('examples')) {
      missing.push(pointer(at));
    }
    for (const [k, v] of Object.entries(node)) {
      if (k === 'examples' || k === 'example') continue;
      walk(v, at.concat(k));
    }
  };
  walk(doc.components, ['components']);
  walk(doc.paths, ['paths']);
  assert.deepStrictEqual(missing, []);
});

test('every schema compiles in strict mode', { skip: !doc && 'no description' }, () => {
  const schemas = new Schemas(doc);
  const refs = Object.keys(doc.components.schemas).map((n) => pointer(['components', 'schemas', n]));
  const media = (content, at) => {
    for (const [type, m] of Object.entries(content || {})) if (m.schema) refs.push(pointer(at.concat('content', type, 'schema')));
  };
  for (const [name, r] of Object.entries(doc.components.responses || {})) media(r.content, ['components', 'responses', name]);
  for (const [name, b] of Object.entries(doc.components.requestBodies || {})) media(b.content, ['components', 'requestBodies', name]);
  for (const { path, method, op } of operations(doc)) {
    for (const [status, r] of Object.entries(op.responses || {})) if (!r.$ref) media(r.content, ['paths', path, method, 'responses', status]);
    if (op.requestBody && !op.requestBody.$ref) media(op.requestBody.content, ['paths', path, method, 'requestBody']);
  }
  const failures = [];
  for (const ref of refs) {
    try {
      schemas.at(ref);
    } catch (e) {
      failures.push(ref + ': ' + e.message);
    }
  }
  assert.deepStrictEqual(failures, []);
});

test('every example is an instance of its schema', { skip: !doc && 'no description' }, () => {
  const schemas = new Schemas(doc);
  const failures = [];
  let checked = 0;
  const media = (content, at) => {
    for (const [type, m] of Object.entries(content || {})) {
      if (!m.schema) continue;
      const ref = pointer(at.concat('content', type, 'schema'));
      const examples = Object.entries(m.examples || {}).map(([n, e]) => [n, deref(doc, e).value]);
      if (m.example !== undefined) examples.push(['example', m.example]);
      for (const [name, value] of examples) {
        checked++;
        const err = schemas.check(ref, value);
        if (err) failures.push(`${ref} example ${name}:\n  ${err}`);
      }
    }
  };
  for (const [name, r] of Object.entries(doc.components.responses || {})) media(r.content, ['components', 'responses', name]);
  for (const [name, b] of Object.entries(doc.components.requestBodies || {})) media(b.content, ['components', 'requestBodies', name]);
  for (const { path, method, op } of operations(doc)) {
    for (const [status, r] of Object.entries(op.responses || {})) {
      if (!r.$ref) media(r.content, ['paths', path, method, 'responses', status]);
    }
    if (op.requestBody && !op.requestBody.$ref) media(op.requestBody.content, ['paths', path, method, 'requestBody']);
  }
  // Schema-level examples too (the record times, for instance).
  for (const [name, s] of Object.entries(doc.components.schemas)) {
    for (const [i, value] of (s.examples || []).entries()) {
      checked++;
      const err = schemas.check(pointer(['components', 'schemas', name]), value);
      if (err) failures.push(`schema ${name} example ${i}:\n  ${err}`);
    }
  }
  assert.ok(checked > 20, 'examples checked: ' + checked);
  assert.deepStrictEqual(failures, []);
});
