// Messages from the sockets and bodies of the local agent server: one JSON
// object each, bounded in size and nesting before JSON.parse builds anything,
// since JSON.stringify of a deep value throws and a throw in a socket handler
// ends the whole server.
//
//   const msg = parseMessage(data.toString());   // null: drop it
'use strict';

const MAX_DEPTH = 32;
const MAX_MESSAGE_BYTES = 1 << 20;
const MAX_TYPE_LENGTH = 64;

// The deepest nesting of arrays and objects outside strings; stops counting
// once past the bound.
function nestingDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // backslash: the next character is escaped
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      depth++;
      if (depth > deepest) deepest = depth;
      if (deepest > MAX_DEPTH) return deepest;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

// A JSON object within the bounds, or null. With typed set, its "type" must
// be a short string.
function parseObject(text, { typed = false } = {}) {
  if (typeof text !== 'string' || Buffer.byteLength(text) > MAX_MESSAGE_BYTES) return null;
  if (nestingDepth(text) > MAX_DEPTH) return null;
  let v;
  try { v = JSON.parse(text); } catch { return null; }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  if (typed && (typeof v.type !== 'string' || v.type.length > MAX_TYPE_LENGTH)) return null;
  return v;
}

// One signalling message: an object with a short string "type".
function parseMessage(text) {
  return parseObject(text, { typed: true });
}

module.exports = { MAX_DEPTH, MAX_MESSAGE_BYTES, nestingDepth, parseObject, parseMessage };
