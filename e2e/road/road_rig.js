// The whole road in one rig: a virtual X display, coturn, the local agent
// server, the agent of the local build added to an account, the viewer page
// in headless Chromium and an X client (xprobe) on that display, all inside
// a network namespace of the caller's own, so nothing leaves it.
//
//   InPrivateNetwork(skip);                 // first thing in the script
//   const rig = await RoadRig.start();      // everything up, the computer added
//   const page = await rig.openViewer();
//   await rig.connect();                    // the page verified the computer
//   const x = await rig.xprobe();  await x.ask('window 0 0 1280 720');
//   ...
//   await rig.close();
'use strict';

const dgram = require('dgram');
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { AgentRig, Child, until, sleep, have, SKIP, source, build } = require('../faults/agent_rig');
const { InPrivateNetwork, TURN_PORT } = require('../bandwidth/browser_pair');

const modules = path.join(source, 'e2e', 'node_modules');
// The local build approves only this relay address (the host "localhost").
const TURN_URL = `turn:localhost:${TURN_PORT}?transport=udp`;

// gdb's "thread apply all bt" as one line a thread: each frame's function
// without its arguments, the C library's waiting frames left out.
function compactStacks(out) {
  const lines = [];
  let cur = null;
  for (const l of out.split('\n')) {
    const t = l.match(/^Thread (\d+) .*?"([^"]*)"/);
    if (t) {
      cur = [`thread ${t[1]} ${t[2]}:`];
      lines.push(cur);
      continue;
    }
    const f = l.match(/^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(.*?\)(?: at (\S+))?$/);
    if (!cur || !f) continue;
    const fn = f[1].replace(/\(anonymous namespace\)/g, 'anon').replace(/<[^<>]*(?:<[^<>]*>[^<>]*)*>/g, '<>').replace(/\(.*\)( const)?$/, '');
    if (/^(0x|__|___|std::|start_thread|clone)/.test(fn) || /nptl|futex/.test(f[2] || '')) continue;
    cur.push(`${fn}${f[2] ? ' ' + path.basename(f[2]) : ''}`);
  }
  return lines.map(([head, ...frames]) => `${head} ${frames.join(' < ')}`).join('\n');
}

// Skips (ctest's code 77) unless this machine has what the road needs; then
// re-runs the script in a private network namespace.
function RoadNetwork() {
  for (const p of ['Xvfb', 'turnserver', 'xclip']) {
    if (!have(p)) { console.log(`SKIP: ${p} is not installed`); process.exit(SKIP); }
  }
  InPrivateNetwork((why) => { console.log(`SKIP: ${why}`); process.exit(SKIP); });
}

// True once something answers a STUN binding request on the port.
function stunAnswers(port) {
  return new Promise((res) => {
    const s = dgram.createSocket('udp4');
    const req = Buffer.alloc(20);
    req.writeUInt16BE(0x0001, 0);
    req.writeUInt32BE(0x2112a442, 4);
    for (let i = 8; i < 20; i++) req[i] = Math.floor(Math.random() * 256);
    const done = (v) => { clearTimeout(t); s.close(); res(v); };
    const t = setTimeout(() => done(false), 300);
    s.on('message', () => done(true));
    s.on('error', () => done(false));
    s.send(req, port, '127.0.0.1');
  });
}

// The X client: commands answered line by line, keys and buttons kept apart.
class XProbe {
  constructor(child) {
    this.child = child;
    this.replies = [];
    this.events = [];
    this.waiting = null;
    let partial = '';
    child.proc.stdout.on('data', (d) => {
      partial += d;
      for (let nl; (nl = partial.indexOf('\n')) >= 0;) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        if (/^(key|button) /.test(line)) this.events.push(line);
        else this.replies.push(line);
      }
    });
  }

  async ask(command, limitMs = 10000) {
    this.replies.length = 0;
    this.child.proc.stdin.write(command + '\n');
    const line = await until(`xprobe's answer to ${command}`, limitMs, () => this.replies.shift());
    if (line.startsWith('error')) throw new Error(`xprobe: ${command}: ${line}`);
    return line;
  }

  // The wall-clock time (ms) xprobe gave in its answer.
  static stamp(line) { return Number(line.split(' ').pop()); }
}

// Runs one named step of a test and prints how long it took.
async function step(name, fn) {
  const t = Date.now();
  await fn();
  console.log(`ok: ${name} (${((Date.now() - t) / 1000).toFixed(1)} s)`);
}

class RoadRig {
  // opts: screen ('1280x720'), env (more for the agent), serverArgs, user
  // (the agent's, see AgentRig.create).
  static async start(opts = {}) {
    const rig = new RoadRig();
    rig.opts = opts;
    rig.screen = (opts.screen || '1280x720').split('x').map(Number);
    rig.agentRig = await AgentRig.create({ user: opts.user });
    rig.home = rig.agentRig.home;
    rig.children = [];
    try {
      await rig.startDisplay();
      for (const [k, v] of Object.entries(opts.env || {})) process.env[k] = v;
      await rig.startTurn();
      await rig.agentRig.startServer(rig.serverArgs());
      await rig.agentRig.startAgent();
      rig.deviceID = await rig.agentRig.add();
      return rig;
    } catch (e) {
      await rig.close();
      throw e;
    }
  }

  serverArgs() {
    return ['--turn-url', TURN_URL, '--turn-user', 'U', '--turn-password', 'P', ...(this.opts.serverArgs || [])];
  }

  get server() { return this.agentRig.server; }
  get agent() { return this.agentRig.agent; }
  get port() { return this.agentRig.port; }
  command(args, limitMs) { return this.agentRig.command(args, limitMs); }
  admin(route, body) { return this.agentRig.admin(route, body); }
  state() { return this.agentRig.state(); }
  waitOnline(limitMs) { return this.agentRig.waitOnline(limitMs); }
  get agentLog() { return this.agent.out; }

  async startDisplay() {
    const [w, h] = this.screen;
    const x = new Child(['Xvfb', '-displayfd', '1', '-screen', '0', `${w}x${h}x24`, '-nolisten', 'tcp'],
      process.env, path.join(this.home, 'xvfb.log'));
    this.children.push(x);
    const n = await until('Xvfb', 10000, () => x.out.match(/^(\d+)\n/)?.[1]);
    this.display = `:${n}`;
    process.env.DISPLAY = this.display;
    delete process.env.WAYLAND_DISPLAY;
  }

  async startTurn() {
    this.turn = new Child(['turnserver', '-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
      `--listening-port=${TURN_PORT}`, '--lt-cred-mech', '--user=U:P', '--realm=R', '--allow-loopback-peers',
      '--no-cli', '--no-tls', '--no-dtls', `--log-file=${path.join(this.home, 'turn.log')}`, '--simple-log'],
    process.env);
    this.children.push(this.turn);
    await until('coturn', 10000, () => stunAnswers(TURN_PORT));
  }

  // Kills coturn at once: its relays are gone for both ends.
  async stopTurn() {
    this.turn.kill('SIGKILL');
    await this.turn.exited;
  }

  async stopServer() {
    this.agentRig.server.kill('SIGKILL');
    await this.agentRig.server.exited;
  }

  startServer() { return this.agentRig.startServer(this.serverArgs()); }

  // Headless Chromium on the server's viewer page for this computer. Every
  // event the page reports is kept in `events`.
  async openViewer() {
    const { chromium } = require(path.join(modules, 'playwright-core'));
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium', headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
        '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
        '--disable-backgrounding-occluded-windows'],
    });
    const context = await this.browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
    this.page = await context.newPage();
    this.events = [];
    this.page.on('pageerror', (e) => console.error(`page error: ${e}`));
    if (process.env.TAVILO_ROAD_VERBOSE) this.page.on('console', (m) => console.error(`page: ${m.text()}`));
    await this.page.exposeFunction('rigEmit', (e) => this.events.push({ at: Date.now(), ...e }));
    await this.page.goto(`http://127.0.0.1:${this.port}/viewer?device=${encodeURIComponent(this.deviceID)}`);
    return this.page;
  }

  // Calls window.viewer[fn](...args) in the page.
  viewer(fn, ...args) {
    return this.page.evaluate(([f, a]) => window.viewerCall(f, a), [fn, args]);
  }

  // The first event since `from` (an index into events) that `match` accepts.
  waitEvent(what, match, limitMs = 30000, from = 0) {
    return until(what, limitMs, () => this.events.slice(from).find(match));
  }

  // Connects the page and waits until it accepted the computer's identity.
  async connect(opts = {}) {
    const from = this.events.length;
    await this.viewer('connect', { surface: { fitMode: 'Fit', displayMode: 'mac', dpr: 1, width: this.screen[0],
      height: this.screen[1] }, ...opts });
    await this.waitEvent('the page to accept the computer', (e) => e.type === 'state' && e.state === 'accepted',
      45000, from);
  }

  async videoStats() {
    return (await this.viewer('mediaStats')).find((s) => s.kind === 'video') || null;
  }

  async framesDecoded() {
    const v = await this.videoStats();
    return v ? v.framesDecoded : 0;
  }

  async xprobe() {
    const c = new Child([path.join(build, 'e2e/road/xprobe')], process.env);
    this.children.push(c);
    const probe = new XProbe(c);
    await until('xprobe', 10000, () => {
      if (c.proc.exitCode !== null) throw new Error(`xprobe ended: ${c.out}`);
      return probe.replies.includes('ready');
    });
    probe.replies.length = 0;
    return probe;
  }

  // Kills the browser with SIGKILL, as a crash or a closed laptop would:
  // its whole process group, which Playwright starts as a child of this
  // process leading a group of its own (a launched Browser has no process()).
  killBrowser() {
    for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number)) {
      let stat, argv;
      try {
        stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      } catch { continue; }
      const [, ppid, pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ').map(Number);
      if (ppid === process.pid && pgrp === pid && /chromium/.test(argv.split('\0')[0])) process.kill(-pid, 'SIGKILL');
    }
    this.browser = null;
  }

  // What a failed test prints to say where it stood: the failure first, as a
  // report that keeps only the start of a long output still names it; the
  // agent's threads one short line a frame. With TAVILO_ROAD_LOGS set to a
  // folder, the whole agent log and every page event go there too.
  async dump(error) {
    if (error) console.error(`--- failed: ${error.message || error}`);
    const keep = process.env.TAVILO_ROAD_LOGS;
    if (keep) {
      try {
        fs.mkdirSync(keep, { recursive: true });
        const stem = path.join(keep, `${path.basename(process.argv[1] || 'road', '.js')}-${process.pid}`);
        fs.writeFileSync(`${stem}.agent.log`, this.agent ? this.agent.out : '');
        fs.writeFileSync(`${stem}.events.jsonl`, (this.events || []).map((e) => JSON.stringify(e)).join('\n'));
        console.error(`--- whole agent log and page events: ${stem}.*`);
      } catch (e) {
        console.error(`--- logs not kept: ${e.message}`);
      }
    }
    if (this.page) {
      const state = await this.viewer('transportState').catch((e) => `unavailable: ${e.message}`);
      console.error(`--- page transport: ${JSON.stringify(state)}`);
    }
    console.error('--- page events (last 40):');
    for (const e of (this.events || []).slice(-40)) console.error(JSON.stringify(e).slice(0, 300));
    console.error('--- agent log (last 60 lines):');
    console.error((this.agent ? this.agent.out : '').split('\n').slice(-60).join('\n'));
    // Where each of the agent's threads waits: a stall that logs nothing
    // shows there whether a lock holds the loop or a message went missing.
    if (this.agent && this.agent.proc.exitCode === null && this.agent.proc.signalCode === null && have('gdb')) {
      try {
        const out = execFileSync('gdb', ['-p', String(this.agent.pid), '-batch', '-nx', '-ex', 'thread apply all bt'],
          { encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 16 << 20 });
        console.error('--- agent threads:');
        console.error(compactStacks(out));
      } catch (e) {
        console.error(`--- agent threads: gdb failed: ${e.message}`);
      }
    }
  }

  // The browser, the agent and the server first, then the display and
  // coturn they used, then the files.
  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    const mine = this.children.reverse();
    this.children = [];
    if (this.agentRig) {
      for (const c of this.agentRig.children.reverse()) await c.stop(2000);
      this.agentRig.children = [];
    }
    for (const c of mine) await c.stop(2000);
    if (this.agentRig) await this.agentRig.close();
  }
}

// The user the agent runs as when its consoles are used and the test runs
// as root (a root agent is elevated and opens no console); made once.
const CONSOLE_USER = 'tavilo-console';
function consoleUser() {
  if (process.getuid() !== 0) return undefined;
  try {
    execFileSync('id', ['-u', CONSOLE_USER], { stdio: 'ignore' });
  } catch {
    execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/bin/sh', CONSOLE_USER]);
  }
  return CONSOLE_USER;
}

// Runs a test or benchmark on the rig `start` makes: `body(rig)`, the rig's
// report when it fails, the rig closed after it either way, and the process
// ending with 1 on a failure.
function runOnRig(start, body) {
  (async () => {
    const rig = await start();
    try {
      await body(rig);
    } catch (e) {
      await rig.dump(e);
      throw e;
    } finally {
      await rig.close();
    }
  })().catch((e) => { console.error(e.stack || e); process.exit(1); });
}

module.exports = { RoadRig, RoadNetwork, XProbe, TURN_URL, until, sleep, step, SKIP, source, build, consoleUser, runOnRig };
