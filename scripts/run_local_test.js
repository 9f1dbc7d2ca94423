#!/usr/bin/env node
// The local run end to end, as a newcomer uses it, with a test approval:
// scripts/run-local starts Xvfb (no display is set), a window manager, a
// terminal, coturn, the agent server and the agent, prints the approval
// link; the approval comes through the server's test hook, "yes" is typed at
// the allow question, and the computer comes online. The printed viewer link,
// opened in headless Chromium, shows the desktop. Then Ctrl+C (SIGINT to the
// foreground process group) must stop every process it started and nothing
// else, and free its ports. Inside a network namespace of its own, so the
// relay's fixed port is free and nothing leaves it.
'use strict';

const assert = require('assert');
const { spawn } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const source = process.env.TAVILO_SOURCE_DIR || path.join(__dirname, '..');
const { InPrivateNetwork } = require(path.join(source, 'e2e/bandwidth/browser_pair'));
const build = process.env.TAVILO_BUILD_DIR || path.join(source, 'build');
const SKIP = 77; // ctest's SKIP_RETURN_CODE

function have(program) {
  return (process.env.PATH || '').split(':').some((d) => {
    try { fs.accessSync(path.join(d, program), fs.constants.X_OK); return true; } catch { return false; }
  });
}

async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 30000);
    const tcp = await new Promise((res) => {
      const s = net.createServer().once('error', () => res(false)).listen(port, '127.0.0.1', () => s.close(() => res(true)));
    });
    const udp = tcp && await new Promise((res) => {
      const s = dgram.createSocket('udp4').once('error', () => res(false));
      s.bind(port, '127.0.0.1', () => s.close(() => res(true)));
    });
    if (udp) return port;
  }
}

function children(pid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(d));
    } catch { /* gone */ }
  }
  return out;
}

function descendants(pid) {
  const all = [];
  for (const c of children(pid)) all.push(c, ...descendants(c));
  return all;
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch { return false; }
}

const name = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; } };

async function until(what, limitMs, check) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The viewer link in headless Chromium: the page verifies the computer and
// decodes its screen.
async function seeTheDesktop(link) {
  const { chromium } = require(path.join(source, 'e2e/node_modules/playwright-core'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'] });
  try {
    const page = await browser.newPage();
    await page.goto(link);
    await page.evaluate(() => window.viewer.connect({}));
    await until('the page to accept the computer', 45000,
      async () => (await page.evaluate(() => window.viewer.state())).state === 'started');
    await until('decoded frames of the desktop', 30000, async () => {
      const v = (await page.evaluate(() => window.viewer.mediaStats())).find((s) => s.kind === 'video');
      return v && v.framesDecoded > 0 && v.frameWidth > 0;
    });
  } finally {
    await browser.close();
  }
}

async function main() {
  InPrivateNetwork((why) => { console.log(`SKIP: ${why}`); process.exit(SKIP); });
  for (const p of ['Xvfb', 'turnserver', 'node']) {
    if (!have(p)) { console.log(`SKIP: ${p} is not installed`); process.exit(SKIP); }
  }
  const agent = path.join(build, 'cmd/tavilo/tavilo-local');
  if (!fs.existsSync(agent)) throw new Error(`${agent} is not built`);

  const home = fs.mkdtempSync(path.join(os.tmpdir(), `tavilo-run-test-${process.pid}-`));
  const port = await freePort();
  const turnPort = 3478;
  const stateDir = path.join(home, 'server');
  fs.mkdirSync(stateDir, { recursive: true });
  // The account exists already, so the allow question has no waiting time.
  fs.writeFileSync(path.join(stateDir, 'agent-server.json'),
    JSON.stringify({ accounts: { 'owner@example.test': { created: new Date().toISOString() } }, devices: {}, reports: [] }));

  const env = { ...process.env, HOME: home, TMPDIR: home, TAVILO_RUN_PORT: String(port),
    TAVILO_RUN_STATE: stateDir };
  for (const v of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'XDG_DATA_HOME', 'XDG_STATE_HOME',
    'XDG_CONFIG_HOME', 'LOCALAPPDATA', 'TAVILO_LOCAL_SERVER_URL', 'TAVILO_LOCAL_APP_URL']) delete env[v];

  // A process of the test's own that Ctrl+C of the run must leave alone.
  const bystander = spawn('sleep', ['120'], { stdio: 'ignore' });

  const run = spawn(path.join(source, 'scripts/run-local'), [build], { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  run.stdout.on('data', (d) => { out += d; process.stdout.write(d); });
  run.stderr.on('data', (d) => process.stderr.write(d));
  const exited = new Promise((res) => run.on('exit', (code, signal) => res({ code, signal })));
  let started = [];
  const cleanup = () => {
    try { process.kill(-run.pid, 'SIGKILL'); } catch { /* gone */ }
    for (const p of started) { try { process.kill(p, 'SIGKILL'); } catch { /* gone */ } }
    bystander.kill('SIGKILL');
  };
  try {
    const code = await until('the approval link', 60000, () => out.match(/user_code=([A-Z0-9%-]+)/)?.[1]);
    assert.match(out, new RegExp(`http://localhost:${port}/device\\?user_code=`));
    assert.match(out, new RegExp(`ssh -L ${port}:127\\.0\\.0\\.1:${port} -L ${turnPort}:127\\.0\\.0\\.1:${turnPort} `));
    assert.doesNotMatch(out, /Allow\?/, 'asked before the approval');

    // Nothing is allowed before the answer: the device is not online yet.
    const state = async () => (await fetch(`http://127.0.0.1:${port}/_admin/state`)).json();
    const approved = await fetch(`http://127.0.0.1:${port}/_admin/approve`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user_code: decodeURIComponent(code), email: 'owner@example.test' }),
    });
    assert.equal(approved.status, 204);
    await until('the allow question', 30000, () => out.includes('Allow? Type yes, no, or report: '));
    assert.deepEqual((await state()).online, []);
    run.stdin.write('yes\n');
    const link = await until('the viewer link', 30000, () => out.match(/Viewer: (http:\/\/localhost:\d+\/viewer\?device=\S+)/)?.[1]);
    const s = await state();
    assert.equal(s.online.length, 1);
    assert.equal(Object.keys(s.devices).length, 1);

    await seeTheDesktop(link);

    started = descendants(run.pid);
    const names = started.map(name);
    for (const want of ['Xvfb', 'twm', 'xterm', 'turnserver', 'node', 'tavilo-local']) {
      assert(names.includes(want), `${want} is not among the started processes: ${names.join(' ')}`);
    }

    // Ctrl+C: the terminal sends SIGINT to the whole foreground group.
    process.kill(-run.pid, 'SIGINT');
    const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
    assert(end, 'the run did not end after Ctrl+C');
    await until('every started process to end', 5000, () => started.every((p) => !alive(p)));
    assert(alive(bystander.pid), 'Ctrl+C of the run ended a process it did not start');
    assert.match(out, /Stopped\./);
    const free = await new Promise((res) => {
      const t = net.createServer().once('error', () => res(false)).listen(port, '127.0.0.1', () => t.close(() => res(true)));
    });
    assert(free, `port ${port} is still taken`);
    console.log('PASS');
  } finally {
    cleanup();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
