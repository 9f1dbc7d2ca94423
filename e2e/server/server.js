#!/usr/bin/env node
// Local stand-in for the agent server and the web application, on loopback
// HTTP: device-code enrolment with an approval page, the device endpoints,
// the hosts' signalling socket and a viewer socket that relays a browser
// viewer's negotiation. Devices and accounts live in a JSON file, so the
// server can restart without losing them.
//
//   node server/server.js --port 8787 --state /tmp/agent-server.json
//
// Prints "listening http://127.0.0.1:PORT" once it answers (--port 0 picks a
// free port). Test hooks live under /_admin/ (see ADMIN below).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { WebSocketServer } = require('ws');
const { parseObject, parseMessage } = require('./messages');

const opts = parseArgs(process.argv.slice(2));
const state = loadState(opts.state);
const pending = new Map(); // device_code -> enrolment in progress (memory only)
const hosts = new Map(); // deviceID -> host socket
const viewers = new Map(); // sessionID -> { ws, deviceID }
// Viewer messages that came while their computer was reconnecting, by
// deviceID; delivered once it is ready again.
const heldForHost = new Map();
const log = (...a) => { if (!opts.quiet) console.error(new Date().toISOString(), ...a); };

function parseArgs(argv) {
  const o = {
    port: 8787,
    host: '127.0.0.1',
    state: path.join(require('os').tmpdir(), 'tavilo-agent-server.json'),
    interval: 1,
    expiresIn: 600,
    keepAlive: 15,
    readyDelay: 0,
    turnUrls: [],
    turnSecret: '',
    turnUser: '',
    turnPassword: '',
    quiet: false,
    // Where the viewers are, as the real server finds by their address; a
    // loopback viewer is nowhere in particular, so none by default.
    viewerCountry: '',
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': o.port = Number(next()); break;
      case '--state': o.state = next(); break;
      case '--interval': o.interval = Number(next()); break;
      case '--expires-in': o.expiresIn = Number(next()); break;
      case '--keep-alive': o.keepAlive = Number(next()); break;
      case '--ready-delay': o.readyDelay = Number(next()); break;
      case '--turn-url': o.turnUrls.push(next()); break;
      case '--turn-secret': o.turnSecret = next(); break;
      case '--turn-secret-file': o.turnSecret = fs.readFileSync(next(), 'utf8').trim(); break;
      case '--turn-user': o.turnUser = next(); break;
      case '--turn-password': o.turnPassword = next(); break;
      case '--quiet': o.quiet = true; break;
      case '--viewer-country': o.viewerCountry = next(); break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) throw new Error('bad --port');
  return o;
}

// ---- state file ----------------------------------------------------------

function loadState(file) {
  try {
    const s = JSON.parse(fs.readFileSync(file, 'utf8'));
    return { accounts: s.accounts || {}, devices: s.devices || {}, reports: s.reports || [] };
  } catch (e) {
    if (e.code !== 'ENOENT') console.error(`state ${file}: ${e.message}; starting empty`);
    return { accounts: {}, devices: {}, reports: [] };
  }
}

function saveState() {
  const tmp = `${opts.state}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(state, null, 2), { mode: 0o600 });
  fs.renameSync(tmp, opts.state);
}

// ---- helpers -------------------------------------------------------------

const token = (bytes = 24) => crypto.randomBytes(bytes).toString('base64url');
const USER_CODE_LETTERS = 'BCDFGHJKLMNPQRSTVWXZ';

function userCode() {
  let c = '';
  for (const b of crypto.randomBytes(8)) c += USER_CODE_LETTERS[b % USER_CODE_LETTERS.length];
  return c;
}

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const h = { ...headers };
  if (body !== undefined && !h['Content-Type']) h['Content-Type'] = 'application/json';
  res.writeHead(status, h);
  res.end(text);
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) { reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function readJSON(req) {
  const text = await readBody(req);
  if (!text) return {};
  const v = parseObject(text);
  if (!v) throw new Error('not a JSON object, or nested too deep');
  return v;
}

async function readForm(req) {
  return Object.fromEntries(new URLSearchParams(await readBody(req)));
}

function bearer(req) {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') ? h.slice(7) : '';
}

function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// The device named by the path, when the request's token is its token.
function authorisedDevice(req, id) {
  const d = state.devices[id];
  return d && sameSecret(bearer(req), d.token) ? d : null;
}

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function verifyIdentity(deviceID, publicKey, signature) {
  const point = Buffer.from(String(publicKey), 'base64url');
  const sig = Buffer.from(String(signature), 'base64url');
  if (point.length !== 65 || point[0] !== 4 || sig.length !== 64) return false;
  try {
    const key = crypto.createPublicKey({
      format: 'jwk',
      key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') },
    });
    const message = Buffer.from(`TaviloIdentityRegistration/1\n${deviceID}\n${publicKey}`);
    return crypto.verify('sha256', message, { key, dsaEncoding: 'ieee-p1363' }, sig);
  } catch {
    return false;
  }
}

function turnServers(deviceID) {
  // A relay with one fixed user, as the test rig's coturn has.
  if (opts.turnUrls.length && opts.turnUser) {
    return [{ urls: opts.turnUrls, username: opts.turnUser, credential: opts.turnPassword }];
  }
  if (!opts.turnUrls.length || !opts.turnSecret) return [];
  const username = `${Math.floor(Date.now() / 1000) + 600}:${deviceID}`;
  const credential = crypto.createHmac('sha1', opts.turnSecret).update(username).digest('base64');
  return [{ urls: opts.turnUrls, username, credential }];
}

// Removes a device and tells its host socket with 4003.
function removeDevice(id) {
  delete state.devices[id];
  saveState();
  const ws = hosts.get(id);
  if (ws) ws.close(4003, '');
  for (const [sid, v] of viewers) {
    if (v.deviceID !== id) continue;
    if (v.ws.readyState === v.ws.OPEN) v.ws.send(JSON.stringify({ type: 'session.revoked', sessionID: sid }));
    v.ws.close(1000, '');
    viewers.delete(sid);
  }
}

// ---- enrolment -----------------------------------------------------------

function enrolmentFor(code) {
  const e = pending.get(code);
  if (e && e.status === 'pending' && Date.now() >= e.expires) e.status = 'expired';
  return e;
}

function findByUserCode(userCodeText) {
  const want = String(userCodeText || '').replace(/-/g, '').toUpperCase();
  for (const e of pending.values()) if (e.userCode === want) return e;
  return null;
}

// Gives the device its identifier and token once, when first asked after approval.
function approve(e, email, forceNew) {
  email = String(email || '').trim().toLowerCase();
  if (!/^[^\s@]+@[^\s@]+$/.test(email)) return 'Enter an e-mail address.';
  const existed = Boolean(state.accounts[email]);
  if (forceNew && existed) return 'That account exists already.';
  if (enrolmentFor(e.deviceCode).status !== 'pending') return 'This code is no longer waiting for approval.';
  if (!existed) state.accounts[email] = { created: new Date().toISOString() };
  e.status = 'approved';
  e.accountEmail = email;
  e.newAccount = !existed;
  saveState();
  return '';
}

function page(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHTML(title)}</title></head>` +
    `<body><h1>${escapeHTML(title)}</h1>${body}</body></html>`;
}

function approvalPage(res, userCodeText, message = '') {
  const e = findByUserCode(userCodeText);
  const live = e && enrolmentFor(e.deviceCode).status === 'pending';
  if (!live) {
    send(res, 404, page('Code not found', '<p id="result">This code is not waiting for approval. Check it against the code the computer shows; ' +
      'a code that was used, declined or left too long is gone: add the computer again for a new one.</p>'),
      { 'Content-Type': 'text/html; charset=utf-8' });
    return;
  }
  const shown = `${e.userCode.slice(0, 4)}-${e.userCode.slice(4)}`;
  send(res, 200, page('Add a computer', `
<p>Add <b id="name">${escapeHTML(e.name)}</b> with code <b id="code">${escapeHTML(shown)}</b> to your account?</p>
<p id="which">Check that the computer shows this code, enter your account's e-mail and use <b>Approve</b>
(it makes the account when there is none yet). <b>Create the account and approve</b> does the same but stops
when the account exists already; <b>Decline</b> leaves the computer out.</p>
${message ? `<p id="message">${escapeHTML(message)}</p>` : ''}
<form method="post" action="/device/answer">
  <input type="hidden" name="user_code" value="${escapeHTML(e.userCode)}">
  <label>Account e-mail <input id="email" name="email" type="email" value="owner@example.test"></label>
  <button id="approve" name="action" value="approve">Approve</button>
  <button id="approve-new" name="action" value="approve-new">Create the account and approve</button>
  <button id="decline" name="action" value="decline">Decline</button>
</form>`), { 'Content-Type': 'text/html; charset=utf-8' });
}

async function answerPage(req, res) {
  const f = await readForm(req);
  const e = findByUserCode(f.user_code);
  if (!e || enrolmentFor(e.deviceCode).status !== 'pending') {
    approvalPage(res, f.user_code);
    return;
  }
  if (f.action === 'decline') {
    e.status = 'declined';
    send(res, 200, page('Declined', '<p id="result">Declined. The computer was not added.</p>'),
      { 'Content-Type': 'text/html; charset=utf-8' });
    return;
  }
  const problem = approve(e, f.email, f.action === 'approve-new');
  if (problem) { approvalPage(res, f.user_code, problem); return; }
  send(res, 200, page('Approved', '<p id="result">Approved. Go back to the computer to allow it.</p>'),
    { 'Content-Type': 'text/html; charset=utf-8' });
}

// ---- HTTP routes ---------------------------------------------------------

async function route(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const p = url.pathname;
  const m = req.method;

  if (m === 'POST' && p === '/api/enrollment') {
    const b = await readJSON(req);
    const name = typeof b.name === 'string' ? b.name.trim() : '';
    if (!name) return send(res, 400, { error: 'invalid_request' });
    const e = {
      deviceCode: token(), userCode: userCode(), name, platform: String(b.platform || ''),
      expires: Date.now() + opts.expiresIn * 1000, status: 'pending',
    };
    pending.set(e.deviceCode, e);
    log(`enrolment started for ${JSON.stringify(name)}: ${e.userCode}`);
    return send(res, 200, { device_code: e.deviceCode, user_code: e.userCode, expires_in: opts.expiresIn, interval: opts.interval });
  }
  if (m === 'POST' && p === '/api/enrollment/token') {
    const b = await readJSON(req);
    const e = enrolmentFor(String(b.device_code || ''));
    if (!e) return send(res, 400, { error: 'invalid_grant' });
    switch (e.status) {
      case 'pending': return send(res, 400, { error: 'authorization_pending' });
      case 'declined': pending.delete(e.deviceCode); return send(res, 400, { error: 'access_denied' });
      case 'expired': pending.delete(e.deviceCode); return send(res, 400, { error: 'expired_token' });
      case 'approved': {
        pending.delete(e.deviceCode);
        const id = crypto.randomUUID();
        state.devices[id] = { token: token(), name: e.name, accountEmail: e.accountEmail, created: new Date().toISOString() };
        saveState();
        log(`device ${id} added to ${e.accountEmail}`);
        return send(res, 200, { deviceID: id, deviceToken: state.devices[id].token, accountEmail: e.accountEmail, newAccount: e.newAccount });
      }
      default: return send(res, 400, { error: 'invalid_grant' });
    }
  }
  if (m === 'DELETE' && p === '/api/enrollment') {
    const b = await readJSON(req).catch(() => ({}));
    pending.delete(String(b.device_code || ''));
    return send(res, 204);
  }
  if (m === 'GET' && p === '/device') return approvalPage(res, url.searchParams.get('user_code'));
  if (m === 'POST' && p === '/device/answer') return answerPage(req, res);

  const dev = p.match(/^\/api\/devices\/([^/]+)(\/credential|\/identity|\/report)?$/);
  if (dev) {
    const id = decodeURIComponent(dev[1]);
    const d = authorisedDevice(req, id);
    if (!d) return send(res, 401, { error: 'unauthorized' });
    const what = dev[2] || '';
    if (m === 'POST' && what === '/credential') {
      d.token = token();
      saveState();
      return send(res, 200, { deviceToken: d.token });
    }
    if (m === 'POST' && what === '/identity') {
      const b = await readJSON(req);
      if (!verifyIdentity(id, b.publicKey, b.signature)) return send(res, 400, { error: 'bad_signature' });
      if (d.identityPublicKey && d.identityPublicKey !== b.publicKey) return send(res, 409, { error: 'identity_mismatch' });
      if (!d.identityPublicKey) { d.identityPublicKey = b.publicKey; saveState(); }
      return send(res, 200, { identityPublicKey: d.identityPublicKey });
    }
    if (m === 'POST' && what === '/report') {
      const b = await readJSON(req);
      const reasons = ['unknown-account', 'unwanted-access', 'asked-to-install'];
      if (!reasons.includes(b.reason)) return send(res, 400, { error: 'invalid_reason' });
      state.reports.push({ deviceID: id, accountEmail: d.accountEmail, reason: b.reason, at: new Date().toISOString() });
      removeDevice(id);
      return send(res, 204);
    }
    if (m === 'DELETE' && what === '') {
      removeDevice(id);
      return send(res, 204);
    }
  }

  if (p.startsWith('/_admin/')) return admin(req, res, p);
  if (m === 'GET' && p === '/viewer') return viewerPage(res, url.searchParams.get('device'));
  if (m === 'GET' && Object.hasOwn(PAGE_FILES, p)) return pageFile(res, ...PAGE_FILES[p]);
  return send(res, 404, { error: 'not_found' });
}

// ADMIN: test hooks.
//   GET  /_admin/state                      devices, accounts, reports, pending codes, online hosts, host messages
//   POST /_admin/approve {user_code, email, newAccount}
//   POST /_admin/decline {user_code}
//   POST /_admin/account {email}            an account that exists already, so its approvals are not new
//   POST /_admin/revoke {deviceID}          removes the device; its socket is closed with 4003
//   POST /_admin/close {deviceID, code}     closes the host socket with a code
//   POST /_admin/departures {relay}         whether a viewer's departure is passed to the host
const hostLog = new Map(); // deviceID -> [{type, headers?}]
let relayDepartures = true;

async function admin(req, res, p) {
  if (req.method === 'GET' && p === '/_admin/state') {
    return send(res, 200, {
      accounts: state.accounts,
      devices: state.devices,
      reports: state.reports,
      pending: [...pending.values()].map((e) => ({ userCode: e.userCode, name: e.name, status: enrolmentFor(e.deviceCode).status })),
      online: [...hosts.entries()].filter(([, ws]) => ws.ready).map(([id]) => id),
      hostMessages: Object.fromEntries(hostLog),
    });
  }
  const b = req.method === 'POST' ? await readJSON(req) : {};
  if (p === '/_admin/approve' || p === '/_admin/decline') {
    const e = findByUserCode(b.user_code);
    if (!e) return send(res, 404, { error: 'no such code' });
    if (p === '/_admin/decline') { e.status = 'declined'; return send(res, 204); }
    const problem = approve(e, b.email || 'owner@example.test', Boolean(b.newAccount));
    return problem ? send(res, 409, { error: problem }) : send(res, 204);
  }
  if (p === '/_admin/account') {
    const email = String(b.email || '').trim().toLowerCase();
    if (!/^[^\s@]+@[^\s@]+$/.test(email)) return send(res, 400, { error: 'bad email' });
    if (!state.accounts[email]) { state.accounts[email] = { created: new Date().toISOString() }; saveState(); }
    return send(res, 204);
  }
  if (p === '/_admin/revoke') {
    if (!state.devices[b.deviceID]) return send(res, 404, { error: 'no such device' });
    removeDevice(b.deviceID);
    return send(res, 204);
  }
  if (p === '/_admin/departures') {
    relayDepartures = b.relay !== false;
    return send(res, 204);
  }
  if (p === '/_admin/close') {
    const ws = hosts.get(b.deviceID);
    if (!ws) return send(res, 404, { error: 'not connected' });
    ws.close(Number(b.code) || 1000, '');
    return send(res, 204);
  }
  return send(res, 404, { error: 'not_found' });
}

// ---- signalling ----------------------------------------------------------

const wss = new WebSocketServer({ noServer: true, maxPayload: 4 << 20 });

function refuse(socket, status) {
  socket.write(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  socket.destroy();
}

function onUpgrade(req, socket, head) {
  const url = new URL(req.url, 'http://localhost');
  const hostPath = url.pathname.match(/^\/api\/devices\/([^/]+)\/socket$/);
  if (hostPath && url.searchParams.get('role') === 'host') {
    const id = decodeURIComponent(hostPath[1]);
    if (!authorisedDevice(req, id)) return refuse(socket, 401);
    const missing = ['x-tavilo-lifecycle', 'x-tavilo-direct', 'x-tavilo-heartbeat', 'x-tavilo-paused',
      'x-tavilo-screen-permission', 'x-tavilo-input-permission', 'x-tavilo-terminal'].filter((h) => !(h in req.headers));
    if (missing.length) return refuse(socket, 400);
    return wss.handleUpgrade(req, socket, head, (ws) => onHost(ws, id, req.headers));
  }
  if (url.pathname === '/api/viewer/socket') {
    const id = url.searchParams.get('device') || '';
    if (!state.devices[id]) return refuse(socket, 404);
    return wss.handleUpgrade(req, socket, head, (ws) => onViewer(ws, id));
  }
  refuse(socket, 404);
}

function record(id, entry) {
  if (!hostLog.has(id)) hostLog.set(id, []);
  const l = hostLog.get(id);
  l.push(entry);
  if (l.length > 500) l.shift();
}

function onHost(ws, id, headers) {
  const old = hosts.get(id);
  hosts.set(id, ws);
  if (old) old.close(4001, ''); // the same computer connected again: the older copy goes
  record(id, { type: 'connected', headers: Object.fromEntries(Object.entries(headers).filter(([k]) => k.startsWith('x-tavilo-'))) });
  log(`host ${id} connected`);
  const ready = setTimeout(() => {
    ws.ready = true;
    ws.send(JSON.stringify({ type: 'host-ready' }));
    const held = heldForHost.get(id) || [];
    heldForHost.delete(id);
    for (const m of held) if (viewers.has(m.sessionID) || m.type.startsWith('session.')) ws.send(JSON.stringify(m));
  }, opts.readyDelay * 1000);
  // Data, not pings: the client counts only messages as signs of life.
  const keepAlive = setInterval(() => ws.send(JSON.stringify({ type: 'signaling.pong' })), opts.keepAlive * 1000);
  ws.on('message', (data) => {
    const msg = parseMessage(data.toString());
    if (!msg) return;
    // The log keeps offers and large messages in short.
    let entry = msg;
    if (msg.type === 'offer') entry = { type: msg.type, sessionID: msg.sessionID, restart: msg.restart === true };
    else if (data.length > 64 << 10) entry = { type: msg.type, bytes: data.length };
    record(id, entry);
    if (msg.type === 'signaling.ping') ws.send(JSON.stringify({ type: 'signaling.pong' }));
    if (typeof msg.sessionID === 'string') {
      const v = viewers.get(msg.sessionID);
      if (v && v.deviceID === id && v.ws.readyState === v.ws.OPEN) v.ws.send(JSON.stringify(msg));
    }
  });
  ws.on('close', (code) => {
    clearTimeout(ready);
    clearInterval(keepAlive);
    if (hosts.get(id) === ws) hosts.delete(id);
    record(id, { type: 'closed', code });
    log(`host ${id} closed (${code})`);
  });
}

// The viewer page's socket: it sends "viewer-ready" (optionally with "mode"
// and "surface"), then answers and candidates; it gets what the host sends
// for its session.
function onViewer(ws, id) {
  let sessionID = '';
  ws.on('message', (data) => {
    const msg = parseMessage(data.toString());
    if (!msg) return;
    const host = hosts.get(id);
    if (msg.type === 'viewer-ready') {
      if (sessionID) viewers.delete(sessionID);
      // One viewer at a time: the computer ends the earlier session without
      // a word to the server, so the server tells that viewer.
      for (const [sid, v] of viewers) {
        if (v.deviceID !== id) continue;
        if (v.ws.readyState === v.ws.OPEN) v.ws.send(JSON.stringify({ type: 'session.replaced', sessionID: sid }));
        viewers.delete(sid);
      }
      sessionID = crypto.randomUUID();
      viewers.set(sessionID, { ws, deviceID: id });
      const iceServers = turnServers(id);
      const ready = {
        type: 'viewer-ready', sessionID, lifecycleVersion: 1, mode: msg.mode || 'desktop',
        viewer: opts.viewerCountry ? { country: opts.viewerCountry } : {}, iceServers, iceTransportPolicy: msg.iceTransportPolicy || 'all',
        surface: msg.surface || {},
      };
      ws.send(JSON.stringify({ type: 'session', sessionID, iceServers }));
      if (host && host.ready) host.send(JSON.stringify(ready));
      else ws.send(JSON.stringify({ type: 'session.failed', sessionID, reason: 'offline' }));
      return;
    }
    if (!sessionID) return;
    toHost(id, { ...msg, sessionID });
  });
  ws.on('close', () => {
    if (!sessionID) return;
    viewers.delete(sessionID);
    if (relayDepartures) toHost(id, { type: 'session.viewerStopped', sessionID });
  });
}

// Sends to the computer's socket, or holds (at most 256 messages and 1 MiB)
// while it is away.
function toHost(id, msg) {
  const text = JSON.stringify(msg);
  const host = hosts.get(id);
  if (host && host.ready && host.readyState === host.OPEN) {
    host.send(text);
    return;
  }
  if (!heldForHost.has(id)) heldForHost.set(id, Object.assign([], { bytes: 0 }));
  const held = heldForHost.get(id);
  if (held.length < 256 && held.bytes + text.length <= 1 << 20) {
    held.push(msg);
    held.bytes += text.length;
  }
}

// The viewer page's other files: its terminal panel and xterm.js from
// e2e/node_modules. A fixed table: no path from the request reaches the disk.
const PAGE_FILES = {
  '/viewer/terminal.js': ['viewer/terminal.js', 'text/javascript'],
  '/vendor/xterm.js': ['node_modules/@xterm/xterm/lib/xterm.js', 'text/javascript'],
  '/vendor/xterm.css': ['node_modules/@xterm/xterm/css/xterm.css', 'text/css'],
  '/vendor/addon-fit.js': ['node_modules/@xterm/addon-fit/lib/addon-fit.js', 'text/javascript'],
};

function pageFile(res, file, type) {
  fs.readFile(path.join(__dirname, '..', file), (err, data) => {
    if (err) return send(res, 404, { error: 'not_found' });
    res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8`, 'Content-Length': data.length });
    res.end(data);
  });
}

function viewerPage(res, deviceID) {
  const file = path.join(__dirname, '..', 'viewer', 'index.html');
  fs.readFile(file, 'utf8', (err, text) => {
    if (err) return send(res, 404, { error: 'no viewer page' });
    send(res, 200, text.replace('__DEVICE__', escapeHTML(deviceID || '')), { 'Content-Type': 'text/html; charset=utf-8' });
  });
}

// ---- start ---------------------------------------------------------------

const server = http.createServer((req, res) => {
  route(req, res).catch((e) => {
    if (!res.headersSent) send(res, 400, { error: 'invalid_request', detail: e.message });
  });
});
server.on('upgrade', onUpgrade);
server.listen(opts.port, opts.host, () => {
  console.log(`listening http://127.0.0.1:${server.address().port}`);
});
const stop = () => {
  for (const ws of hosts.values()) ws.terminate();
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
