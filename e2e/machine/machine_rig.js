// The machine-wide road in one rig: inside a network namespace of the
// caller's own and a machine root in a temporary folder, it starts Xvfb,
// coturn, the local agent server, a logind that names one active console
// session of the signed-in user, and the service manager (tavilo-svcmgr);
// the setup program of the local build installs quietly as the machine's
// administrator; the installed service tray runs as the signed-in user on
// a session bus of its own, where a StatusNotifierWatcher of the rig's own
// shows its icon. The viewer page and the X client come from the per-user
// road's rig.
//
//   MachineNetwork();                         // first thing in the script
//   const rig = await MachineRig.start();     // installed, tray up
//   await rig.serviceState('host');           // 4: RUNNING
//   await rig.brokerStatus();                 // the broker's status
//   await rig.tray.ask('tooltip');
//   ...
//   await rig.close();
'use strict';

const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { RoadRig, TURN_URL, until, sleep, step, SKIP, build, consoleUser, runOnRig } = require('../road/road_rig');
const { AgentRig, Child, have } = require('../faults/agent_rig');
const { InPrivateNetwork } = require('../bandwidth/browser_pair');

const DIR = 'tavilo-local';            // the local environment's folder name
const APP = 'Tavilo Local';            // and its display name
const RUNNING = 4;                     // a service's state while it runs

const setupProgram = path.join(build, 'cmd/tavilo-setup/tavilo-setup');
const svcmgrProgram = path.join(build, 'internal/platform/services/tavilo-svcmgr');
const standIn = path.join(build, 'e2e/machine/session_stand_in');

// Skips (ctest's code 77) unless this machine has what the rig needs; then
// re-runs the script in a private network namespace.
function MachineNetwork() {
  const skip = (why) => { console.log(`SKIP: ${why}`); process.exit(SKIP); };
  for (const p of ['Xvfb', 'turnserver', 'xclip', 'dbus-daemon', 'setpriv']) if (!have(p)) skip(`${p} is not installed`);
  for (const p of [setupProgram, svcmgrProgram, standIn]) if (!fs.existsSync(p)) skip(`${p} is not built`);
  InPrivateNetwork(skip);
}

// The child's exit, or null after limitMs; the timer goes with the exit,
// so a finished test is not held open for the rest of the limit.
function exitWithin(child, limitMs) {
  let timer;
  const late = new Promise((res) => { timer = setTimeout(() => res(null), limitMs); });
  return Promise.race([child.exited, late]).finally(() => clearTimeout(timer));
}

// One JSON line to a Unix socket and the first line back.
function exchange(socketPath, request, limitMs = 10000) {
  return new Promise((res, rej) => {
    const c = net.createConnection(socketPath);
    let buf = '';
    const t = setTimeout(() => { c.destroy(); rej(new Error(`no answer from ${socketPath}`)); }, limitMs);
    c.on('connect', () => c.write(JSON.stringify(request) + '\n'));
    c.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(t);
      c.destroy();
      try { res(JSON.parse(buf.slice(0, nl))); } catch (e) { rej(e); }
    });
    c.on('error', (e) => { clearTimeout(t); rej(e); });
    c.on('end', () => { clearTimeout(t); rej(new Error(`${socketPath} closed without an answer`)); });
  });
}

// A stand-in that answers one line per command (session_stand_in).
class LineProgram {
  constructor(child) {
    this.child = child;
    this.lines = [];
    let partial = '';
    child.proc.stdout.on('data', (d) => {
      partial += d;
      for (let nl; (nl = partial.indexOf('\n')) >= 0;) {
        this.lines.push(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
      }
    });
  }

  async ready(what) {
    const line = await until(what, 15000, () => {
      if (this.child.proc.exitCode !== null) throw new Error(`${what} ended: ${this.child.out}`);
      return this.lines.shift();
    });
    if (!line.startsWith('ready ')) throw new Error(`${what}: ${line}`);
    return line.slice(6);
  }

  // The answer's text after its first word.
  async ask(command, limitMs = 10000) {
    this.lines.length = 0;
    this.child.proc.stdin.write(command + '\n');
    const line = await until(`the answer to ${command}`, limitMs, () => this.lines.shift());
    if (line.startsWith('error')) throw new Error(`${command}: ${line}`);
    return line.slice(line.indexOf(' ') + 1);
  }

  async json(command) { return JSON.parse(await this.ask(command)); }
}

class MachineRig extends RoadRig {
  // opts: screen ('1280x720'), serverArgs.
  static async start(opts = {}) {
    const rig = new this();  // a subclass keeps its own steps
    rig.opts = opts;
    rig.screen = (opts.screen || '1280x720').split('x').map(Number);
    rig.agentRig = await AgentRig.create();
    rig.home = rig.agentRig.home;
    rig.children = [];
    try {
      await rig.makeRoot();
      await rig.startDisplay();
      await rig.startTurn();
      await rig.agentRig.startServer(rig.serverArgs());
      await rig.startSession();
      await rig.startServiceManager();
      await rig.setup();
      return rig;
    } catch (e) {
      await rig.close();
      throw e;
    }
  }

  // The machine root: Windows (the service manager's folder), Program
  // Files, ProgramData and Temp, readable by the signed-in user.
  async makeRoot() {
    this.root = path.join(this.home, 'machine');
    for (const d of ['Windows/Temp', 'Program Files', 'ProgramData', 'LocalAppData']) {
      fs.mkdirSync(path.join(this.root, d), { recursive: true });
    }
    for (let d = this.root; d !== '/'; d = path.dirname(d)) {
      if (d.startsWith(os.tmpdir()) && d !== os.tmpdir()) fs.chmodSync(d, 0o755);
    }
    this.owner = consoleUser();
    this.ownerUid = Number(execFileSync('id', ['-u', this.owner]).toString().trim());
    this.ownerGid = Number(execFileSync('id', ['-g', this.owner]).toString().trim());
    this.ownerHome = path.join(this.home, 'owner');
    fs.mkdirSync(this.ownerHome);
    fs.chownSync(this.ownerHome, this.ownerUid, this.ownerGid);
    // The owner's xdg-open would start a browser that outlives the rig; the
    // approval link is the rig's to open.
    fs.mkdirSync(path.join(this.ownerHome, 'bin'));
    fs.writeFileSync(path.join(this.ownerHome, 'bin', 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  }

  get installDir() { return path.join(this.root, 'Program Files', APP); }
  get dataDir() { return path.join(this.root, 'ProgramData', DIR); }
  data(rel) { return path.join(this.dataDir, rel); }

  // What every program of the machine sees: the machine root's folders, the
  // agent server, the X screen and the system bus with its logind.
  machineEnv() {
    const env = { ...process.env };
    for (const v of ['TAVILO_SYSTEM', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'DBUS_SESSION_BUS_ADDRESS',
      'WAYLAND_DISPLAY']) delete env[v];
    Object.assign(env, {
      WINDIR: path.join(this.root, 'Windows'),
      ProgramFiles: path.join(this.root, 'Program Files'),
      ProgramData: path.join(this.root, 'ProgramData'),
      LOCALAPPDATA: path.join(this.root, 'LocalAppData'),
      TMPDIR: path.join(this.root, 'Windows', 'Temp'),
      DISPLAY: this.display,
      DBUS_SYSTEM_BUS_ADDRESS: this.systemBus,
      TAVILO_LOCAL_SERVER_URL: `http://agent.localhost:${this.port}`,
      TAVILO_LOCAL_APP_URL: `http://localhost:${this.port}`,
    });
    return env;
  }

  // The signed-in user's own: their home, runtime folder and session bus.
  ownerEnv() {
    const env = this.machineEnv();
    Object.assign(env, {
      HOME: this.ownerHome, TMPDIR: this.ownerHome, USER: this.owner, LOGNAME: this.owner,
      PATH: `${path.join(this.ownerHome, 'bin')}:${env.PATH || '/usr/bin:/bin'}`,
    });
    delete env.LOCALAPPDATA;
    if (this.sessionBus) env.DBUS_SESSION_BUS_ADDRESS = this.sessionBus;
    return env;
  }

  asOwner(argv) {
    return ['setpriv', `--reuid=${this.ownerUid}`, `--regid=${this.ownerGid}`, '--init-groups', '--', ...argv];
  }

  // The console session: logind names it, active, the signed-in user's.
  async startSession() {
    const c = new Child([standIn, 'logind', String(this.ownerUid)], process.env, path.join(this.home, 'logind.log'));
    this.children.push(c);
    this.logind = new LineProgram(c);
    this.systemBus = await this.logind.ready('the system bus with its logind');
  }

  async startServiceManager() {
    this.svcmgr = new Child([svcmgrProgram, path.join(this.root, 'Windows')], this.machineEnv(),
      path.join(this.home, 'svcmgr.log'));
    this.children.push(this.svcmgr);
    this.svcmgrSocket = path.join(this.root, 'Windows', 'svcmgr', 'control.sock');
    await until('the service manager', 10000, () => {
      if (this.svcmgr.proc.exitCode !== null) throw new Error(`the service manager ended: ${this.svcmgr.out}`);
      return fs.existsSync(this.svcmgrSocket);
    });
  }

  // The quiet setup as the machine's administrator: the signed-in user,
  // elevated (their real uid, effective uid root), so the installation
  // names them as its owner.
  async setup() {
    const c = new Child(['setpriv', `--ruid=${this.ownerUid}`, '--euid=0', '--', setupProgram, '--quiet'],
      this.machineEnv());
    const done = await exitWithin(c, 120000);
    if (!done) { c.kill('SIGKILL'); throw new Error(`setup did not end: ${c.out}`); }
    this.setupOutput = c.out;
    if (done.code !== 0) throw new Error(`setup failed (${done.code}): ${c.out}`);
  }

  // The state of the service <dir>-<role>, as the service manager tells it.
  async serviceState(role) {
    const a = await exchange(this.svcmgrSocket, { op: 'query', name: `${DIR}-${role}` });
    return a.error === 0 && a.status ? a.status.state : 0;
  }

  async waitRunning(role, limitMs = 30000) {
    await until(`the ${role} service to run`, limitMs, async () => (await this.serviceState(role).catch(() => 0)) === RUNNING);
  }

  // The broker's status over its control socket.
  async brokerStatus() {
    const a = await exchange(this.data('run/control.sock'), { command: 'status' });
    if (!a.ok) throw new Error(`the broker refused status: ${JSON.stringify(a)}`);
    return a.status;
  }

  // An installed program: the console build, or the windowed one.
  program(windowed = false) {
    const names = fs.readdirSync(this.installDir);
    const name = names.find((n) => (windowed ? /-app(\.exe)?$/ : new RegExp(`^${DIR}(\\.exe)?$`)).test(n));
    if (!name) throw new Error(`no ${windowed ? 'windowed' : 'console'} program in ${this.installDir}: ${names}`);
    return path.join(this.installDir, name);
  }

  // The installed console program's command as root; its code and output.
  async command(args, limitMs = 20000) {
    const c = new Child([this.program(), ...args], this.machineEnv());
    const done = await exitWithin(c, limitMs);
    if (!done) { c.kill('SIGKILL'); throw new Error(`${args.join(' ')} did not end: ${c.out}`); }
    return { code: done.code, out: c.out };
  }

  // The signed-in user's session bus with the rig's watcher, then the
  // installed windowed program, which on a machine-wide install is the
  // service tray. `tray.ask('tooltip')` and so on look at its icon.
  async startTray() {
    const bus = new Child(this.asOwner([standIn, 'tray']), this.ownerEnv(), path.join(this.home, 'traybus.log'));
    this.children.push(bus);
    this.tray = new LineProgram(bus);
    this.sessionBus = await this.tray.ready('the session bus with its watcher');
    this.trayApp = new Child(this.asOwner([this.program(true)]), this.ownerEnv(), path.join(this.home, 'tray.log'));
    this.children.push(this.trayApp);
    await until('the service tray\'s icon', 20000, async () => {
      if (this.trayApp.proc.exitCode !== null) throw new Error(`the service tray ended: ${this.trayApp.out}`);
      return (await this.tray.ask('tooltip').catch(() => '')) !== '';
    });
  }

  // Adds the computer as the signed-in user would: "Add this computer…" in
  // the tray's menu, the approval of the code on the page the tray opens,
  // then yes to the allow question (given to the broker as the question's
  // dialog would).
  async addThroughTray() {
    await this.tray.ask('click Add this computer');
    const s = await until('the approval code in the broker\'s status', 20000, async () => {
      const st = await this.brokerStatus().catch(() => null);
      return st && st.pendingCode && st.pendingCode.userCode ? st : null;
    });
    await this.admin('approve', { user_code: s.pendingCode.userCode, email: 'owner@example.test' });
    await until('the allow question', 20000, async () => (await this.brokerStatus().catch(() => ({}))).pendingComputer);
    const a = await exchange(this.data('run/control.sock'), { command: 'allow', accountEmail: 'owner@example.test' });
    if (!a.ok) throw new Error(`allow refused: ${JSON.stringify(a)}`);
    const st = await this.agentRig.waitOnline(30000);
    this.deviceID = st.online[0];
    this.agentRig.deviceID = this.deviceID;
    return this.deviceID;
  }

  // The console host's process: a child of the host service, run from this
  // machine root's installation (another run's console host is not ours).
  consoleHostPid() {
    if (!this.root) return 0;
    for (const d of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      try {
        const argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
        if (argv[0].startsWith(this.root + '/') && argv[1] === 'console-host') return Number(d);
      } catch { /* gone */ }
    }
    return 0;
  }

  // The processes that run the installed programs (services, console
  // host, tray), found by the machine root's unique path.
  installedPids() {
    const out = [];
    if (!this.root) return out;
    for (const d of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      try {
        if (fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0')[0].startsWith(this.root + '/')) out.push(Number(d));
      } catch { /* gone */ }
    }
    return out;
  }

  // The service manager first, with time to stop its services; whatever of
  // the installed programs outlives it is killed; then the rest.
  async close() {
    if (this.svcmgr && this.svcmgr.proc.exitCode === null && this.svcmgr.proc.signalCode === null) {
      this.svcmgr.kill('SIGTERM');
      if (!(await exitWithin(this.svcmgr, 60000))) { this.svcmgr.kill('SIGKILL'); await this.svcmgr.exited; }
    }
    for (const pid of this.installedPids()) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await super.close();
  }

  async dump(error) {
    await super.dump(error);
    for (const [name, file] of [['service manager', 'svcmgr.log'], ['service tray', 'tray.log']]) {
      try {
        console.error(`--- ${name} (last 30 lines):`);
        console.error(fs.readFileSync(path.join(this.home, file), 'utf8').split('\n').slice(-30).join('\n'));
      } catch { /* not started */ }
    }
    for (const log of [`system/${DIR}-host.log`, `logs/${DIR}.log`]) {
      try {
        console.error(`--- ${log} (last 40 lines):`);
        console.error(fs.readFileSync(this.data(log), 'utf8').split('\n').slice(-40).join('\n'));
      } catch { /* none */ }
    }
  }
}

module.exports = { MachineRig, MachineNetwork, LineProgram, exchange, exitWithin, DIR, APP, RUNNING, until, sleep, step, SKIP, TURN_URL,
  runOnRig };
