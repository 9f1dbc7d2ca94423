#!/usr/bin/env node
// The local run end to end, as a newcomer uses it, with a test approval:
// scripts/run-local starts Xvfb (no display is set), twm, an xterm,
// PulseAudio, coturn, the agent server and the agent, prints the approval
// link; the approval comes through the server's test hook, "yes" is typed at
// the allow question, and the computer comes online. The printed viewer link,
// opened as printed in headless Chromium, connects by itself and shows the
// desktop; screenshots at 1400x860 and 1920x1080 go to TAVILO_SCREENSHOT_DIR
// (build/screenshots) for a person to look at. A file is fetched through the
// chooser on that desktop, and "Cancel all" withdraws an open one. Each way
// a session ends shows "Disconnected" and why: another tab, the computer's
// disconnect, a relay that stops answering, Ctrl+C of the run, the computer
// removed, its old link. Ctrl+C (SIGINT to the foreground process group)
// must stop every process the run started and nothing else, the agent
// without a crash, and free its ports; ten more runs of the added computer
// are each stopped after a session. Inside a network namespace of its own,
// so the relay's fixed port is free and nothing leaves it.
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const screens = process.env.TAVILO_SCREENSHOT_DIR || path.join(build, 'screenshots');

// One ./run, started as a newcomer starts it: its output, its end, and the
// processes it started.
class Run {
  constructor(env) {
    this.proc = spawn(path.join(source, 'scripts/run-local'), [build], { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    this.out = '';
    this.err = '';
    this.proc.stdout.on('data', (d) => { this.out += d; process.stdout.write(d); });
    this.proc.stderr.on('data', (d) => { this.err += d; process.stderr.write(d); });
    this.exited = new Promise((res) => this.proc.on('exit', (code, signal) => res({ code, signal })));
    this.started = [];
  }
  link() { return until('the viewer link', 60000, () => this.out.match(/Viewer: (http:\/\/localhost:\d+\/viewer\?device=\S+)/)?.[1]); }
  logs() { return this.out.match(/^Logs: (\S+)/m)?.[1]; }
  display() { return this.out.match(/virtual X display (:\d+)/)?.[1]; }
  pids(comm) { return descendants(this.proc.pid).filter((p) => name(p) === comm); }
  // Ctrl+C: the terminal sends SIGINT to the whole foreground group.
  async interrupt() {
    this.started = descendants(this.proc.pid);
    process.kill(-this.proc.pid, 'SIGINT');
    const end = await Promise.race([this.exited, sleep(30000).then(() => null)]);
    assert(end, 'the run did not end after Ctrl+C');
    await until('every started process to end', 5000, () => this.started.every((p) => !alive(p)));
    assert.match(this.out, /Stopped\./);
    assert.doesNotMatch(this.err, /agent ended by signal/, 'the agent crashed while stopping');
    const log = fs.readFileSync(path.join(this.logs(), 'agent.log'), 'utf8');
    assert.doesNotMatch(log, /SIGSEGV|Segmentation|XIO:/, 'the agent crashed');
    return end;
  }
  // After a failure: each started process has a session of its own, so the
  // group's kill reaches the script alone; the rest are found first.
  kill() {
    const all = [...this.started, ...descendants(this.proc.pid)];
    try { process.kill(-this.proc.pid, 'SIGKILL'); } catch { /* gone */ }
    for (const p of all) { try { process.kill(p, 'SIGKILL'); } catch { /* gone */ } }
  }
}

// The page as its viewer sees it.
const shown = (page) => page.evaluate(() => ({
  state: window.viewer.state().state,
  words: document.getElementById('words').textContent,
  banner: document.getElementById('banner').hidden ? '' :
    `${document.getElementById('banner-title').textContent} ${document.getElementById('banner-text').textContent}`,
}));

async function seesTheDesktop(page) {
  let last = null;
  await until('the page to accept the computer', 45000, async () => (last = await shown(page)).state === 'started')
    .catch((e) => { throw new Error(`${e.message}: the page shows ${JSON.stringify(last)}`); });
  await until('decoded frames of the desktop', 30000, async () => {
    const v = (await page.evaluate(() => window.viewer.mediaStats())).find((s) => s.kind === 'video');
    return v && v.framesDecoded > 0 && v.frameWidth > 0;
  });
  await until('"Connected" on the page', 5000, async () => (await shown(page)).words.startsWith('Connected'));
}

async function saysDisconnected(page, sentence, what) {
  const s = await until(`"Disconnected" after ${what}`, 40000, async () => {
    const v = await shown(page);
    return v.banner.startsWith('Disconnected') ? v : null;
  });
  assert.match(s.banner, sentence, what);
  await until('the words to follow', 3000, async () => (await shown(page)).words.startsWith('Disconnected'));
}

// The share of the window that the desktop's picture covers.
const pictureShare = (page) => page.evaluate(() => {
  const v = document.getElementById('screen');
  const r = v.getBoundingClientRect();
  const k = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
  return (v.videoWidth * k * v.videoHeight * k) / (window.innerWidth * window.innerHeight);
});

// The file chooser's window on the desktop, from the X server's tree.
function chooserWindow(display) {
  const { execFileSync } = require('child_process');
  let tree;
  try {
    tree = execFileSync('xwininfo', ['-root', '-tree', '-display', display], { encoding: 'utf8', stdio: 'pipe' });
  } catch {
    return null;  // a window went away while the tree was read: the caller asks again
  }
  const m = tree.match(/"Send files through Tavilo".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/);
  return m ? { w: +m[1], h: +m[2], x: +m[5], y: +m[6] } : null;
}

async function main() {
  InPrivateNetwork((why) => { console.log(`SKIP: ${why}`); process.exit(SKIP); });
  for (const p of ['Xvfb', 'turnserver', 'node', 'twm', 'zenity', 'xwininfo']) {
    if (!have(p)) { console.log(`SKIP: ${p} is not installed`); process.exit(SKIP); }
  }
  const agent = path.join(build, 'cmd/tavilo/tavilo-local');
  if (!fs.existsSync(agent)) throw new Error(`${agent} is not built`);

  const home = fs.mkdtempSync(path.join(os.tmpdir(), `tavilo-run-test-${process.pid}-`));
  const port = await freePort();
  const turnPort = 3478;
  const stateDir = path.join(home, 'server');
  fs.mkdirSync(stateDir, { recursive: true });
  fs.mkdirSync(screens, { recursive: true });
  // The account exists already, so the allow question has no waiting time.
  fs.writeFileSync(path.join(stateDir, 'agent-server.json'),
    JSON.stringify({ accounts: { 'owner@example.test': { created: new Date().toISOString() } }, devices: {}, reports: [] }));

  const env = { ...process.env, HOME: home, TMPDIR: home, TAVILO_RUN_PORT: String(port),
    TAVILO_RUN_STATE: stateDir };
  for (const v of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'XDG_DATA_HOME', 'XDG_STATE_HOME',
    'XDG_CONFIG_HOME', 'LOCALAPPDATA', 'TAVILO_LOCAL_SERVER_URL', 'TAVILO_LOCAL_APP_URL', 'PULSE_SERVER']) delete env[v];
  const command = (args) => require('child_process').spawnSync(agent, args, { env, encoding: 'utf8' });
  const state = async () => (await fetch(`http://127.0.0.1:${port}/_admin/state`)).json();

  // A process of the test's own that Ctrl+C of the run must leave alone.
  const bystander = spawn('sleep', ['600'], { stdio: 'ignore' });
  const { chromium } = require(path.join(source, 'e2e/node_modules/playwright-core'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'] });
  let run = new Run(env);
  try {
    const code = await until('the approval link', 60000, () => run.out.match(/user_code=([A-Z0-9%-]+)/)?.[1]);
    assert.match(run.out, new RegExp(`http://localhost:${port}/device\\?user_code=`));
    assert.match(run.out, new RegExp(`ssh -L ${port}:127\\.0\\.0\\.1:${port} -L ${turnPort}:127\\.0\\.0\\.1:${turnPort} `));
    assert.doesNotMatch(run.out, /Allow\?/, 'asked before the approval');
    assert.doesNotMatch(run.out, /Press Enter to open/, 'offered a browser on the virtual desktop');
    assert.match(run.out, /virtual X display :\d+ \(Xvfb, twm, xterm, PulseAudio\)/);

    // The approval page says which button to use; a wrong code gets a sentence.
    const approval = await (await fetch(`http://127.0.0.1:${port}/device?user_code=${code}`)).text();
    assert.match(approval, /use <b>Approve<\/b>/);
    const wrong = await (await fetch(`http://127.0.0.1:${port}/device?user_code=WRONGCOD`)).text();
    assert.match(wrong, /not waiting for approval\. Check it against the code the computer shows/);

    // Nothing is allowed before the answer: the device is not online yet.
    const approved = await fetch(`http://127.0.0.1:${port}/_admin/approve`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user_code: decodeURIComponent(code), email: 'owner@example.test' }),
    });
    assert.equal(approved.status, 204);
    await until('the allow question', 30000, () => run.out.includes('Allow? Type yes, no, or report: '));
    assert.deepEqual((await state()).online, []);
    run.proc.stdin.write('yes\n');
    const link = await run.link();
    assert.equal((await state()).online.length, 1);

    const names = descendants(run.proc.pid).map(name);
    for (const want of ['Xvfb', 'twm', 'xterm', 'pulseaudio', 'turnserver', 'node', 'tavilo-local']) {
      assert(names.includes(want), `${want} is not among the started processes: ${names.join(' ')}`);
    }

    // The printed link, as printed, connects by itself.
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await page.goto(link);
    await seesTheDesktop(page);
    for (const [width, height] of [[1400, 860], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await sleep(500);
      const share = await pictureShare(page);
      await page.screenshot({ path: path.join(screens, `viewer-${width}x${height}.png`) });
      console.log(`the picture covers ${(share * 100).toFixed(0)}% of a ${width}x${height} window`);
      assert(share > 0.6, `the picture covers only ${share} of a ${width}x${height} window`);
    }
    await until('sound from the desktop\'s sound server', 20000,
      async () => (await page.evaluate(() => window.viewer.hostStatus()['audio.status']))?.state === 'running');

    // A file fetched on the same desktop: the chooser shows up placed, is
    // answered by typing its path, and the file arrives.
    const wanted = path.join(home, 'fetch-me.txt');
    fs.writeFileSync(wanted, 'from the run\'s own desktop\n');
    // The window is wide now: the files panel shows beside the screen.
    const pickAndFind = async () => {
      await page.click('#file-get');
      return until('the file chooser on the desktop', 20000, () => chooserWindow(run.display()));
    };
    let win = await pickAndFind();
    // "Cancel all" withdraws an open chooser.
    await page.click('#files-cancel');
    await until('the chooser to go', 10000, () => !chooserWindow(run.display()) && run.pids('zenity').length === 0);
    win = await pickAndFind();
    const W = 1920, H = 1080;
    await page.evaluate(([x, y]) => window.viewer.pointer('move', x, y), [(win.x + win.w / 2) / W, (win.y + win.h / 2) / H]);
    await sleep(1000);
    // Ctrl+L opens the chooser's location entry; the path pasted from the
    // clipboard (typed, it races the entry's completion) and Enter choose.
    assert.equal((await page.evaluate((p) => window.viewer.sendClipboardText(p), wanted)).error, '');
    const chord = (key) => page.evaluate((k) => {
      window.viewer.key('ControlLeft', true, { ctrl: true });
      window.viewer.key(k, true, { ctrl: true });
      window.viewer.key(k, false, { ctrl: true });
      window.viewer.key('ControlLeft', false);
    }, key);
    await chord('KeyL');
    await sleep(1000);
    await chord('KeyV');
    await sleep(1500);
    await page.evaluate(() => { window.viewer.key('Enter', true); window.viewer.key('Enter', false); });
    const got = await until('the file in the page', 30000, async () =>
      (await page.evaluate(() => window.viewer.files())).find((f) => f.dir === 'download' && f.state === 'received'))
      .catch(async (e) => {
        await page.screenshot({ path: path.join(screens, 'chooser-failed.png') });
        throw e;
      });
    assert.equal(got.size, fs.statSync(wanted).size);
    await seesTheDesktop(page);  // nothing froze

    // Every way a session ends shows on the page with its reason.
    const other = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await other.goto(link);
    await seesTheDesktop(other);
    await saysDisconnected(page, /Another browser tab or window connected/, 'another tab took over');

    const r = command(['disconnect']);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    await saysDisconnected(other, /ended at the computer/, 'tavilo-local disconnect');

    await other.click('#banner-connect');
    await seesTheDesktop(other);
    const turn = run.pids('turnserver')[0];
    process.kill(turn, 'SIGSTOP');
    try {
      await saysDisconnected(other, /network dropped|connection between this browser and the computer failed/,
        'the relay stopped answering');
    } finally {
      process.kill(turn, 'SIGCONT');
    }

    // A reload mid-session connects again.
    await other.reload();
    await seesTheDesktop(other);
    await other.close();

    // Ctrl+C ends the session at the computer first.
    await page.reload();
    await seesTheDesktop(page);
    await run.interrupt();
    await saysDisconnected(page, /ended at the computer/, 'Ctrl+C of the run');
    assert(alive(bystander.pid), 'Ctrl+C of the run ended a process it did not start');
    const free = await new Promise((res) => {
      const t = net.createServer().once('error', () => res(false)).listen(port, '127.0.0.1', () => t.close(() => res(true)));
    });
    assert(free, `port ${port} is still taken`);

    // Ten more runs of the added computer, each stopped after a session.
    for (let i = 0; i < 10; i++) {
      run = new Run(env);
      await page.goto(await run.link());
      await seesTheDesktop(page);
      if (i === 9) {
        // The computer removed from the account, then its old link.
        const deviceID = new URL(await run.link()).searchParams.get('device');
        const rm = await fetch(`http://127.0.0.1:${port}/_admin/revoke`, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ deviceID }) });
        assert.equal(rm.status, 204);
        await saysDisconnected(page, /removed from its account/, 'the computer was removed');
        await page.reload();
        await saysDisconnected(page, /isn't in the account: it was removed, or the link is old/, 'a removed computer\'s link');
      }
      await run.interrupt();
      console.log(`run ${i + 2} stopped after a session`);
    }
    console.log('PASS');
  } finally {
    await browser.close().catch(() => {});
    run.kill();
    // The last run's logs, for a failure's report.
    if (process.env.TAVILO_RUN_TEST_LOGS && run.logs()) {
      fs.cpSync(run.logs(), process.env.TAVILO_RUN_TEST_LOGS,
        { recursive: true, filter: (f) => !fs.lstatSync(f).isSocket() });
    }
    bystander.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
