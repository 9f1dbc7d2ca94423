// The pieces the fault tests put together, all on loopback and all their
// own: a temporary home, the local agent server, the agent (started, killed
// and started again), and adding the computer through the `add` command
// with a test approval and a typed "yes".
//
//   const rig = await AgentRig.create();
//   await rig.startServer();
//   await rig.startAgent();
//   await rig.add();            // enrolled and online (all three: rig.startAdded())
//   ...
//   await rig.close();          // stops everything it started
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const source = process.env.TAVILO_SOURCE_DIR || path.join(__dirname, '..', '..');
const build = process.env.TAVILO_BUILD_DIR || path.join(source, 'build');
const SKIP = 77; // ctest's SKIP_RETURN_CODE

function have(program) {
  return (process.env.PATH || '').split(':').some((d) => {
    try { fs.accessSync(path.join(d, program), fs.constants.X_OK); return true; } catch { return false; }
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, limitMs, check) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

// Started through setpriv, a child gets SIGTERM when this process ends, even
// by SIGKILL or a crash that skips close(): nothing a test starts outlives it.
// setpriv execs the program, so the pid is the program's.
const tie = have('setpriv') ? ['setpriv', '--pdeathsig', 'TERM', '--'] : [];

// A child process whose output is kept (and written to `log`).
class Child {
  constructor(argv, env, log) {
    this.out = '';
    const tied = [...tie, ...argv];
    this.proc = spawn(tied[0], tied.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'] });
    const keep = (d) => { this.out += d; if (log) fs.appendFileSync(log, d); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((res) => this.proc.on('exit', (code, signal) => res({ code, signal })));
    this.proc.stdin.on('error', () => {});
  }
  get pid() { return this.proc.pid; }
  kill(signal = 'SIGTERM') { try { this.proc.kill(signal); } catch { /* gone */ } }
  async stop(limitMs = 5000) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.kill('SIGTERM');
    const done = await Promise.race([this.exited, sleep(limitMs).then(() => null)]);
    if (!done) { this.kill('SIGKILL'); await this.exited; }
  }
}

class AgentRig {
  // opts.user: run the agent and its commands as this user (the rig runs as
  // root; a root agent would refuse consoles); the home becomes theirs.
  static async create(opts = {}) {
    for (const p of ['node']) if (!have(p)) { console.log(`SKIP: ${p} is not installed`); process.exit(SKIP); }
    const rig = new AgentRig();
    rig.home = fs.mkdtempSync(path.join(os.tmpdir(), `tavilo-faults-${process.pid}-`));
    rig.agentBin = path.join(build, 'cmd/tavilo/tavilo-local');
    if (!fs.existsSync(rig.agentBin)) throw new Error(`${rig.agentBin} is not built`);
    rig.children = [];
    if (opts.user) {
      const id = (flag) => Number(require('child_process').execFileSync('id', [flag, opts.user]).toString().trim());
      rig.runAs = { uid: id('-u'), gid: id('-g') };
      fs.chownSync(rig.home, rig.runAs.uid, rig.runAs.gid);
      // An ordinary user's xdg-open would start a browser that outlives the
      // rig; the approval link is the rig's to open.
      fs.mkdirSync(path.join(rig.home, 'bin'));
      fs.writeFileSync(path.join(rig.home, 'bin', 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    }
    rig.serverState = path.join(rig.home, 'agent-server.json');
    // The account exists already, so the allow question has no waiting time.
    fs.writeFileSync(rig.serverState, JSON.stringify({
      accounts: { 'owner@example.test': { created: new Date().toISOString() } }, devices: {}, reports: [] }));
    return rig;
  }

  env() {
    const env = { ...process.env, HOME: this.home, TMPDIR: this.home };
    for (const v of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'LOCALAPPDATA', 'TAVILO_SYSTEM']) delete env[v];
    // The caller's session bus and runtime folder are not the other user's.
    if (this.runAs) {
      for (const v of ['XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS']) delete env[v];
      env.PATH = `${path.join(this.home, 'bin')}:${env.PATH || '/usr/bin:/bin'}`;
    }
    if (this.port) {
      env.TAVILO_LOCAL_SERVER_URL = `http://agent.localhost:${this.port}`;
      env.TAVILO_LOCAL_APP_URL = `http://localhost:${this.port}`;
    }
    return env;
  }

  // The agent's configuration folder (the per-user store).
  get configDir() { return path.join(this.home, '.local', 'share', 'tavilo-local'); }

  async startServer(extra = []) {
    const argv = ['node', path.join(source, 'e2e/server/server.js'), '--port', String(this.port || 0),
      '--state', this.serverState, ...extra];
    const s = new Child(argv, this.env(), path.join(this.home, 'server.log'));
    this.children.push(s);
    const m = await until('the agent server', 10000, () => s.out.match(/listening http:\/\/127\.0\.0\.1:(\d+)/));
    this.port = Number(m[1]);
    this.server = s;
  }

  async stopServer() {
    await this.server.stop();
    this.server = null;
  }

  // The agent's command line, run as the rig's user when it has one.
  agentArgv(args) {
    const argv = [this.agentBin, ...args];
    if (!this.runAs) return argv;
    return ['setpriv', `--reuid=${this.runAs.uid}`, `--regid=${this.runAs.gid}`, '--clear-groups', '--', ...argv];
  }

  async startAgent() {
    const a = new Child(this.agentArgv(['run']), this.env(), path.join(this.home, 'agent.log'));
    this.children.push(a);
    this.agent = a;
    // A loaded machine can take a while to start it.
    await until('the agent to answer', 30000, async () => {
      if (a.proc.exitCode !== null) throw new Error(`the agent ended: ${a.out}`);
      return (await this.command(['status'], 30000)).code === 0;
    });
  }

  // Runs a user command; resolves with its exit code and output.
  async command(args, limitMs = 15000) {
    const c = new Child(this.agentArgv(args), this.env());
    const done = await Promise.race([c.exited, sleep(limitMs).then(() => null)]);
    if (!done) { c.kill('SIGKILL'); throw new Error(`${args.join(' ')} did not end: ${c.out}`); }
    return { code: done.code, out: c.out };
  }

  async admin(route, body) {
    const r = await fetch(`http://127.0.0.1:${this.port}/_admin/${route}`, body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return r.status === 204 ? null : r.json();
  }

  state() { return this.admin('state'); }

  // Adds the computer as a person would: approves the printed code, types yes.
  async add() {
    const c = new Child(this.agentArgv(['add']), this.env());
    const code = await until('the approval link', 20000, () => c.out.match(/user_code=([A-Z0-9%-]+)/)?.[1]);
    await this.admin('approve', { user_code: decodeURIComponent(code), email: 'owner@example.test' });
    await until('the allow question', 20000, () => c.out.includes('Allow? Type yes, no, or report: '));
    c.proc.stdin.write('yes\n');
    const done = await Promise.race([c.exited, sleep(20000).then(() => null)]);
    if (!done || done.code !== 0) throw new Error(`add did not succeed: ${c.out}`);
    const s = await this.waitOnline();
    this.deviceID = s.online[0];
    return this.deviceID;
  }

  // The server and the agent started, and the computer added; its device ID.
  async startAdded() {
    await this.startServer();
    await this.startAgent();
    return this.add();
  }

  async waitOnline(limitMs = 20000) {
    return until('the computer to be online', limitMs, async () => {
      const s = await this.state();
      return s.online.length === 1 && (!this.deviceID || s.online[0] === this.deviceID) ? s : null;
    });
  }

  async close() {
    for (const c of this.children.reverse()) await c.stop(2000);
    // Chromium's helpers may still be writing its profile there for a moment.
    if (!process.env.TAVILO_KEEP_TEST_FILES) fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 30, retryDelay: 200 });
  }
}

module.exports = { AgentRig, Child, until, sleep, have, SKIP, source, build, tie };
