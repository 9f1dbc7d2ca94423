// The local agent server against hostile input: message parsing as a table,
// then the running server on loopback with a computer and a viewer whose
// messages are nested too deep, too large or of the wrong shape. The server
// drops each and keeps relaying the good ones.
'use strict';

const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');
const { MAX_DEPTH, MAX_MESSAGE_BYTES, nestingDepth, parseMessage } = require('./messages');

const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
// A typed message whose "v" is nested so that the whole text has the given depth.
const typedAtDepth = (depth) => `{"type":"x","v":${nested(depth - 1)}}`;

function parsingTable() {
  // A typed message of exactly the given size in bytes.
  const ofBytes = (n) => `{"type":"x","v":"${'a'.repeat(n - '{"type":"x","v":""}'.length)}"}`;
  const cases = [
    ['at the depth bound', typedAtDepth(MAX_DEPTH), true],
    ['one past the depth bound', typedAtDepth(MAX_DEPTH + 1), false],
    ['sixty thousand levels', typedAtDepth(60000), false],
    ['unclosed and deep', '['.repeat(60000), false],
    ['brackets inside strings', `{"type":"x","v":"${'['.repeat(100)}\\"${'{'.repeat(100)}"}`, true],
    ['at the size bound', ofBytes(MAX_MESSAGE_BYTES), true],
    ['one byte past the size bound', ofBytes(MAX_MESSAGE_BYTES + 1), false],
    ['not JSON', '{"type":', false],
    ['an array', '[{"type":"x"}]', false],
    ['no type', '{"sessionID":"s"}', false],
    ['a type that is not a string', '{"type":5}', false],
    ['a type of 65 characters', `{"type":"${'t'.repeat(65)}"}`, false],
  ];
  for (const [name, text, ok] of cases) {
    assert.equal(parseMessage(text) !== null, ok, name);
  }
  assert.equal(nestingDepth(typedAtDepth(MAX_DEPTH)), MAX_DEPTH);
  console.log('ok parsing table');
}

function request(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Messages a socket received, with a wait for one that matches.
function inbox(ws) {
  const got = [];
  const waiters = [];
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    got.push(m);
    for (const w of waiters.splice(0)) w();
  });
  return {
    got,
    async waitFor(what, pred, ms = 5000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const m = got.find(pred);
        if (m) return m;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => {
          const t = setTimeout(resolve, left);
          waiters.push(() => { clearTimeout(t); resolve(); });
        });
      }
    },
  };
}

const opened = (ws) => new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });

async function runningServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavilo-server-input-'));
  const stateFile = path.join(dir, 'state.json');
  fs.writeFileSync(stateFile, JSON.stringify({ accounts: {}, devices: { d1: { token: 'tok' } } }));
  const server = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0', '--state', stateFile,
    '--quiet', '--keep-alive', '3600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let exited = null;
  server.on('exit', (code, signal) => { exited = signal || code; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/listening http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', () => reject(new Error('the server ended before it listened')));
  });
  const headers = { authorization: 'Bearer tok' };
  for (const h of ['lifecycle', 'direct', 'heartbeat', 'paused', 'screen-permission', 'input-permission', 'terminal']) {
    headers[`x-tavilo-${h}`] = '1';
  }
  const host = new WebSocket(`ws://127.0.0.1:${port}/api/devices/d1/socket?role=host`, { headers });
  const hostIn = inbox(host);
  await opened(host);
  await hostIn.waitFor('host-ready', (m) => m.type === 'host-ready');
  const viewer = new WebSocket(`ws://127.0.0.1:${port}/api/viewer/socket?device=d1`);
  const viewerIn = inbox(viewer);
  await opened(viewer);
  return {
    port, host, hostIn, viewer, viewerIn,
    alive: () => exited === null,
    stop() {
      host.terminate();
      viewer.terminate();
      server.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function hostileSockets() {
  const s = await runningServer();
  try {
    // A viewer-ready whose surface is far too deep is dropped, and so is one
    // past the bound; one at the bound is relayed.
    s.viewer.send(`{"type":"viewer-ready","surface":${nested(60000)}}`);
    s.viewer.send(`{"type":"viewer-ready","surface":${nested(MAX_DEPTH)}}`);
    s.viewer.send(`{"type":"viewer-ready","surface":${nested(MAX_DEPTH - 1)}}`);
    const ready = await s.hostIn.waitFor('viewer-ready', (m) => m.type === 'viewer-ready');
    assert.equal(s.hostIn.got.filter((m) => m.type === 'viewer-ready').length, 1);
    const { sessionID } = ready;

    // The same from the computer's side: only the good message reaches the viewer.
    s.host.send(`{"type":"offer","sessionID":"${sessionID}","sdp":${nested(60000)}}`);
    s.host.send(`{"type":"offer","sessionID":"${sessionID}","sdp":"v=0"}`);
    await s.viewerIn.waitFor('the offer', (m) => m.type === 'offer');
    assert.equal(s.viewerIn.got.filter((m) => m.type === 'offer').length, 1);
    assert.equal(s.viewerIn.got.find((m) => m.type === 'offer').sdp, 'v=0');

    // A message whose type is not a string is dropped; the next one is relayed.
    s.viewer.send('{"type":5}');
    s.viewer.send('{"type":"answer","sdp":"v=0"}');
    const answer = await s.hostIn.waitFor('the answer', (m) => m.type === 'answer');
    assert.equal(answer.sessionID, sessionID);
    assert.equal(s.hostIn.got.filter((m) => m.type !== 'host-ready' && m.type !== 'viewer-ready').length, 1);

    // Bodies of the HTTP side are bounded the same way.
    const deepBody = await request(s.port, 'POST', '/_admin/departures', `{"relay":${nested(60000)}}`);
    assert.equal(deepBody.status, 400);
    const state = await request(s.port, 'GET', '/_admin/state');
    assert.equal(state.status, 200);
    assert.deepEqual(JSON.parse(state.text).online, ['d1']);
    assert(s.alive(), 'the server ended');
    console.log('ok hostile sockets and bodies');
  } finally {
    s.stop();
  }
}

// How a viewer hears that its session ended where the computer says
// nothing to the server: a second viewer took over (the computer ends the
// first without a word), or the computer was removed. A loopback viewer is
// in no country.
async function sessionEnds() {
  const s = await runningServer();
  try {
    s.viewer.send('{"type":"viewer-ready"}');
    const first = await s.viewerIn.waitFor('the first session', (m) => m.type === 'session');
    const ready = await s.hostIn.waitFor('viewer-ready', (m) => m.type === 'viewer-ready');
    assert.deepEqual(ready.viewer, {});

    const second = new WebSocket(`ws://127.0.0.1:${s.port}/api/viewer/socket?device=d1`);
    const secondIn = inbox(second);
    await opened(second);
    second.send('{"type":"viewer-ready"}');
    const replaced = await s.viewerIn.waitFor('the takeover', (m) => m.type === 'session.replaced');
    assert.equal(replaced.sessionID, first.sessionID);
    const { sessionID } = await secondIn.waitFor('the second session', (m) => m.type === 'session');
    // The first viewer no longer hears the computer.
    s.host.send(JSON.stringify({ type: 'ice-candidate', sessionID: first.sessionID, candidate: 'old' }));
    s.host.send(JSON.stringify({ type: 'ice-candidate', sessionID, candidate: 'new' }));
    await secondIn.waitFor('the candidate', (m) => m.type === 'ice-candidate');
    assert(!s.viewerIn.got.some((m) => m.type === 'ice-candidate'), 'a replaced viewer still hears its session');

    assert.equal((await request(s.port, 'POST', '/_admin/revoke', '{"deviceID":"d1"}')).status, 204);
    const revoked = await secondIn.waitFor('the removal', (m) => m.type === 'session.revoked');
    assert.equal(revoked.sessionID, sessionID);
    console.log('ok session ends');
  } finally {
    s.stop();
  }
}

(async () => {
  parsingTable();
  await hostileSockets();
  await sessionEnds();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
