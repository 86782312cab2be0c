// What the contract checks share: the OpenAPI description as velmora carries it, and JSON
// Schema validators (ajv, the 2020-12 dialect that OpenAPI 3.1 uses) for its schemas.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

// The npm packages are those of tests/node, pinned by its lock file.
const nodeRequire = createRequire(path.join(__dirname, '..', '..', 'node', 'package.json'));
const Ajv2020 = nodeRequire('ajv/dist/2020').default;
const addFormats = nodeRequire('ajv-formats').default;

const DOC_ID = 'velmora-openapi.json';
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

function loadDoc(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function pointer(parts) {
  return '#/' + parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
}

// Follows a local $ref of the document (responses, request bodies, parameters).
function deref(doc, obj) {
  let seen = 0;
  while (obj && obj.$ref) {
    if (++seen > 20 || !obj.$ref.startsWith('#/')) throw new Error('unresolvable $ref ' + obj.$ref);
    obj = obj.$ref.slice(2).split('/').reduce((o, k) => o && o[k.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
  }
  return obj;
}

// One validator for every schema of the document: the document is added whole under an id
// of its own, so that "#/components/schemas/..." references inside any schema resolve.
class Schemas {
  constructor(doc) {
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: true, allErrors: true, discriminator: true });
    addFormats(this.ajv);
    // The document's own keywords are not schema keywords; they only carry the schemas.
    for (const k of ['openapi', 'info', 'servers', 'paths', 'components', 'tags', 'security', 'webhooks',
      'externalDocs', 'jsonSchemaDialect']) {
      this.ajv.addKeyword({ keyword: k, schemaType: ['object', 'array', 'string'] });
    }
    this.ajv.addSchema(doc, DOC_ID);
    this.cache = new Map();
  }

  // The validator of the schema at `ref` (a "#/..." pointer into the document).
  at(ref) {
    if (!this.cache.has(ref)) this.cache.set(ref, this.ajv.compile({ $ref: DOC_ID + ref }));
    return this.cache.get(ref);
  }

  // Validates `value` against the schema at `ref`; null when it holds, else the errors as text.
  check(ref, value) {
    const v = this.at(ref);
    return v(value) ? null : this.ajv.errorsText(v.errors, { separator: '\n  ' });
  }
}

// Every operation: {path, method, op, key: "METHOD path"}.
function operations(doc) {
  const out = [];
  for (const [p, item] of Object.entries(doc.paths || {})) {
    for (const m of METHODS) if (item[m]) out.push({ path: p, method: m, op: item[m], key: m.toUpperCase() + ' ' + p });
  }
  return out;
}

// The media type of a Content-Type value, without parameters.
function mediaType(contentType) {
  return String(contentType || '').split(';')[0].trim().toLowerCase();
}

module.exports = { loadDoc, deref, pointer, Schemas, operations, mediaType, nodeRequire };
