// What the machine-wide update test adds to the machine rig: the stand-in
// update host (e2e/update-host/server.js) on a loopback port of the rig's
// namespace with a certificate of a test CA, releases signed for it
// (make_update_site), and an installed copy whose host service's updater
// trusts that host. The local build's own programs have no updater, so the
// rig installs the test's builds of the console program (update_*_agent,
// e2e/machine/CMakeLists.txt) with `install-system` run as the setup
// program's elevated copy would, from an unpacked release folder.
//
//   const rig = await UpdateRig.start();
//   rig.publish(rig.versions.newer);   // latest.json names that release
//   await rig.requestCheck();           // control code 129 to the host service
//   await rig.waitUpdateState((s) => s.state === 'updated');
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { MachineRig, exchange, exitWithin, DIR, until } = require('./machine_rig');
const { Child, have, build, source } = require('../faults/agent_rig');

const agents = {
  current: path.join(build, 'e2e/machine/update_current_agent'),
  newer: path.join(build, 'e2e/machine/update_newer_agent'),
  broken: path.join(build, 'e2e/machine/update_broken_agent'),
};
const siteMaker = path.join(build, 'e2e/machine/make_update_site');
const windowed = path.join(build, `cmd/tavilo/${DIR}-app`);
const CHECK_NOW = 129;  // the host service's control code for a check at once

// What the update test needs beyond the machine rig's own; the reason to
// skip, or ''.
function updateMissing() {
  for (const p of ['openssl', 'strip']) if (!have(p)) return `${p} is not installed`;
  for (const p of [...Object.values(agents), siteMaker, windowed]) if (!fs.existsSync(p)) return `${p} is not built`;
  return '';
}

// The version a build of the console program reports.
function versionOf(program) {
  const out = execFileSync(program, ['version'], { env: { ...process.env, HOME: '/nonexistent' } }).toString();
  const m = out.match(/(\d+\.\d+\.\d+)/);
  if (!m) throw new Error(`${program} version: ${out}`);
  return m[1];
}

function sha256(file) { return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex'); }

// Every regular file directly in a folder with its digest, and the names
// of what else is there.
function listing(folder) {
  const out = {};
  for (const e of fs.readdirSync(folder, { withFileTypes: true })) {
    out[e.name] = e.isFile() ? sha256(path.join(folder, e.name)) : (e.isDirectory() ? 'folder' : 'other');
  }
  return out;
}

class UpdateRig extends MachineRig {
  // Instead of the setup program: the update host, then install-system
  // from a release folder of the test's current build.
  async setup() {
    this.work = path.join(this.home, 'updates');
    fs.mkdirSync(this.work);
    const strip = (from, to) => execFileSync('strip', ['--strip-debug', '-o', to, from]);
    const release = (name, console) => {
      const dir = path.join(this.work, name);
      fs.mkdirSync(dir);
      strip(console, path.join(dir, `${DIR}.exe`));
      strip(windowed, path.join(dir, `${DIR}-app.exe`));
      return dir;
    };
    const current = release('current', agents.current);
    const newer = release('newer', agents.newer);
    const broken = release('broken', agents.broken);
    this.versions = { current: versionOf(agents.current), newer: versionOf(agents.newer), broken: versionOf(agents.broken) };
    this.releases = { [this.versions.newer]: newer, [this.versions.broken]: broken };

    const site = path.join(this.work, 'host');
    const files = (dir) => fs.readdirSync(dir).map((n) => `${n}=${path.join(dir, n)}`);
    execFileSync(siteMaker, [site, this.versions.newer, ...files(newer), '--', this.versions.broken, ...files(broken)]);
    this.site = site;
    this.trust = JSON.parse(fs.readFileSync(path.join(site, 'trust.json'), 'utf8'));
    await this.startUpdateHost();

    fs.writeFileSync(path.join(this.root, 'Windows', 'update-host.json'), JSON.stringify({
      ...this.trust, port: this.updatePort, caFile: path.join(this.work, 'ca.pem'),
    }));
    const c = new Child(['setpriv', `--ruid=${this.ownerUid}`, '--euid=0', '--', path.join(current, `${DIR}.exe`),
      'install-system'], this.machineEnv());
    const done = await exitWithin(c, 120000);
    if (!done) { c.kill('SIGKILL'); throw new Error(`install-system did not end: ${c.out}`); }
    this.setupOutput = c.out;
    if (done.code !== 0) throw new Error(`install-system failed (${done.code}): ${c.out}`);
  }

  // The tray and what it starts carry the console session's id, as the
  // processes of a signed-in session do, so the icon reopened after an
  // update finds the session's display and bus (the bus stand-in, started
  // before its address is known, does not).
  ownerEnv() {
    const env = super.ownerEnv();
    if (env.DBUS_SESSION_BUS_ADDRESS) env.XDG_SESSION_ID = '1';
    return env;
  }

  // Beside the tray, a process of the signed-in session that outlives it
  // (a desktop's own would), whose variables an icon reopened in the
  // session takes.
  async startTray() {
    await super.startTray();
    this.children.push(new Child(this.asOwner(['sleep', 'infinity']), this.ownerEnv()));
  }

  // A CA of the test's own and a certificate for the update host's name.
  async startUpdateHost() {
    const w = (n) => path.join(this.work, n);
    const host = this.trust.host;
    const ssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', w('ca.key'),
      '-out', w('ca.pem'), '-days', '2', '-subj', '/CN=Machine Update Test CA');
    ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', w('server.key'),
      '-out', w('server.csr'), '-subj', `/CN=${host}`);
    fs.writeFileSync(w('ext.cnf'), `subjectAltName=DNS:${host}\nextendedKeyUsage=serverAuth\n`);
    ssl('x509', '-req', '-in', w('server.csr'), '-CA', w('ca.pem'), '-CAkey', w('ca.key'), '-CAcreateserial',
      '-out', w('server.pem'), '-days', '2', '-extfile', w('ext.cnf'));
    fs.chmodSync(w('ca.pem'), 0o644);
    this.updateHost = new Child([process.execPath, path.join(source, 'e2e/update-host/server.js'),
      '--root', path.join(this.site, 'site'), '--cert', w('server.pem'), '--key', w('server.key'),
      '--knobs', w('knobs.json'), '--port-file', w('port')], process.env, path.join(this.home, 'update-host.log'));
    this.children.push(this.updateHost);
    this.updatePort = Number(await until('the update host', 15000, () => {
      if (this.updateHost.proc.exitCode !== null) throw new Error(`the update host ended: ${this.updateHost.out}`);
      return fs.existsSync(w('port')) && fs.readFileSync(w('port'), 'utf8');
    }));
  }

  // The update host's latest.json names this release from now on.
  publish(version) {
    const dir = path.join(this.site, 'site', 'windows', this.trust.channel);
    fs.copyFileSync(path.join(this.site, `${version}.json`), path.join(dir, 'latest.json'));
  }

  // What the service manager sends when `update` asks the host service.
  async requestCheck() {
    const a = await exchange(this.svcmgrSocket, { op: 'control', name: `${DIR}-host`, code: CHECK_NOW });
    if (a.error !== 0) throw new Error(`control ${CHECK_NOW} refused: ${JSON.stringify(a)}`);
  }

  updateState() {
    try { return JSON.parse(fs.readFileSync(this.data('system/update.json'), 'utf8')); } catch { return {}; }
  }

  // Waits for a state the predicate takes; the states passed on the way
  // are kept in `seen`.
  async waitUpdateState(take, limitMs, seen = []) {
    return until('the update state', limitMs, () => {
      const s = this.updateState();
      const tag = `${s.state}${s.version ? ' ' + s.version : ''}`;
      if (s.state && seen[seen.length - 1] !== tag) seen.push(tag);
      if (s.state === 'failed' || s.state === 'incomplete' || s.state === 'unrecoverable') {
        throw new Error(`the update ended "${s.state}": ${s.error}`);
      }
      return take(s) ? s : null;
    }).catch((e) => { throw new Error(`${e.message} (states: ${seen.join(', ')})`); });
  }

  async dump(error) {
    await super.dump(error);
    for (const log of ['system/update.log']) {
      try {
        console.error(`--- ${log} (last 40 lines):`);
        console.error(fs.readFileSync(this.data(log), 'utf8').split('\n').slice(-40).join('\n'));
      } catch { /* none */ }
    }
    for (const pid of this.installedPids()) {
      try {
        const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
        const uid = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Uid:\s+(\d+)/m)[1];
        const vars = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')
          .filter((v) => /^(DISPLAY|DBUS_SESSION_BUS_ADDRESS|XDG_SESSION_ID|HOME)=/.test(v));
        console.error(`--- running: ${pid} uid ${uid}: ${argv.map((a) => path.basename(a)).join(' ')} ${vars.join(' ')}`);
      } catch { /* gone */ }
    }
    try {
      console.error('--- update host (last 20 lines):');
      console.error(fs.readFileSync(path.join(this.home, 'update-host.log'), 'utf8').split('\n').slice(-20).join('\n'));
    } catch { /* not started */ }
  }
}

module.exports = { UpdateRig, updateMissing, listing, sha256 };
