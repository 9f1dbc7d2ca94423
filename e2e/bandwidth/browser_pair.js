// Two headless Chromium pages streaming a 1920x1080 canvas to each other,
// relay-only through coturn, signalling through the local agent server: the
// browser-to-browser baseline, and the stand-in sender for link tests. The
// sending page speaks the host's side through a host socket this module
// holds; the viewing page uses the server's viewer socket. Call inside a
// network namespace of the caller's own (InPrivateNetwork re-runs the
// script in one).
//
//   InPrivateNetwork();                           // first thing in the script
//   const pair = await BrowserPair.start({ viewerTurnPort: 3478 });
//   (own options: turn false uses a coturn already on TURN_PORT; twoBrowsers
//   gives each page a Chromium process of its own)
//   const ms = await pair.viewer.evaluate(([u, ice]) => window.view(u, ice), [pair.viewURL, pair.viewerIce]);
//   await pair.close();
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..', '..');
const modules = path.join(root, 'e2e', 'node_modules');
const TURN_PORT = 3478;

const iceFor = (port) => ({ iceServers: [{ urls: `turn:127.0.0.1:${port}?transport=udp`, username: 'U', credential: 'P' }],
  iceTransportPolicy: 'relay' });

// Re-runs this process inside a new network namespace with lo and a veth
// pair (both ends inside: Chromium gathers nothing with loopback alone).
// Returns true when the caller is inside; ends the process otherwise.
// `missing` is called with a reason when the namespace cannot be made.
function InPrivateNetwork(missing) {
  if (process.env.TAVILO_PRIVATE_NETNS) return true;
  const need = spawnSync('sh', ['-c', 'command -v unshare && command -v ip && command -v turnserver && test -x /usr/bin/chromium && test "$(id -u)" = 0']);
  if (need.status !== 0) missing('needs root, unshare, ip, coturn and /usr/bin/chromium');
  const r = spawnSync('unshare', ['--net', '--', 'sh', '-c',
    'ip link set lo up && ip link add tv0 type veth peer name tv1 && ' +
    'ip addr add 10.78.0.1/24 dev tv0 && ip addr add 10.78.0.2/24 dev tv1 && ip link set tv0 up && ip link set tv1 up && ' +
    'exec "$0" "$@"', process.execPath, process.argv[1], ...process.argv.slice(2)],
  { stdio: 'inherit', env: { ...process.env, TAVILO_PRIVATE_NETNS: '1' } });
  process.exit(r.status ?? 1);
}

async function waitLine(child, pattern, what) {
  return new Promise((res, rej) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; const m = out.match(pattern); if (m) res(m); });
    child.on('exit', () => rej(new Error(`${what} ended`)));
  });
}

class BrowserPair {
  // `viewerTurnPort`: where the viewing page reaches coturn (a link
  // emulator's port, say); the sender always reaches it directly.
  static async start({ viewerTurnPort = TURN_PORT, verbose = false, turn = true, twoBrowsers = false } = {}) {
    const { chromium } = require(path.join(modules, 'playwright-core'));
    const WebSocket = require(path.join(modules, 'ws'));
    const p = new BrowserPair();
    p.dir = fs.mkdtempSync(path.join(os.tmpdir(), `tavilo-pair-${process.pid}-`));
    p.children = [];
    p.senderIce = iceFor(TURN_PORT);
    p.viewerIce = iceFor(viewerTurnPort);
    try {
      if (turn) p.children.push(spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
        `--listening-port=${TURN_PORT}`, '--lt-cred-mech', '--user=U:P', '--realm=R', '--allow-loopback-peers',
        '--no-cli', '--no-tls', '--no-dtls', `--log-file=${p.dir}/turn.log`, '--simple-log'], { stdio: 'ignore' }));
      const server = spawn(process.execPath, [path.join(root, 'e2e/server/server.js'), '--port', '0',
        '--state', path.join(p.dir, 'server.json'), '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
      p.children.push(server);
      const port = Number((await waitLine(server, /listening http:\/\/127\.0\.0\.1:(\d+)/, 'the agent server'))[1]);
      const post = async (route, body) => {
        const r = await fetch(`http://127.0.0.1:${port}${route}`, { method: 'POST',
          headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        return r.status === 204 ? null : r.json();
      };
      // A device of its own, enrolled through the server's device-code flow.
      const code = await post('/api/enrollment', { name: 'browser pair', platform: 'linux' });
      await post('/_admin/approve', { user_code: code.user_code, email: 'pair@example.test' });
      const device = await post('/api/enrollment/token', { device_code: code.device_code });
      p.host = new WebSocket(`ws://127.0.0.1:${port}/api/devices/${device.deviceID}/socket?role=host`, {
        headers: { Authorization: `Bearer ${device.deviceToken}`, 'x-tavilo-lifecycle': '1', 'x-tavilo-direct': '0',
          'x-tavilo-heartbeat': '15', 'x-tavilo-paused': '0', 'x-tavilo-screen-permission': '1',
          'x-tavilo-input-permission': '1', 'x-tavilo-terminal': '0' } });
      await new Promise((res, rej) => {
        p.host.on('message', (d) => { if (JSON.parse(d).type === 'host-ready') res(); });
        p.host.on('error', rej);
      });
      p.viewURL = `ws://127.0.0.1:${port}/api/viewer/socket?device=${encodeURIComponent(device.deviceID)}`;

      // Playwright gives the browser a new empty profile folder. Each page
      // gets a context (a window) of its own, so neither is a hidden
      // background tab whose rendering, and so its canvas capture, is held back.
      const launch = () => chromium.launch({
        executablePath: '/usr/bin/chromium', headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
          '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
          '--disable-backgrounding-occluded-windows'],
      });
      p.browser = await launch();
      p.viewerBrowser = twoBrowsers ? await launch() : p.browser;
      const pageURL = 'file://' + path.join(__dirname, 'browser_pair.html');
      p.sender = await (await p.browser.newContext()).newPage();
      p.viewer = await (await p.viewerBrowser.newContext()).newPage();
      for (const page of [p.sender, p.viewer]) {
        page.on('pageerror', (e) => console.error(`page error: ${e}`));
        page.on('crash', () => console.error('page crashed'));
        if (verbose) page.on('console', (m) => console.error(`page: ${m.text()}`));
      }
      await p.sender.exposeFunction('hostSend', (msg) => p.host.send(JSON.stringify(msg)));
      await p.sender.goto(pageURL);
      await p.viewer.goto(pageURL);
      await p.sender.evaluate((ice) => window.setupSender(ice), p.senderIce);
      p.host.on('message', (d) => {
        const msg = JSON.parse(d);
        if (['viewer-ready', 'answer', 'ice-candidate'].includes(msg.type)) {
          p.sender.evaluate((m) => window.hostSignal(m), msg).catch((e) => console.error(`signal: ${e.message}`));
        }
      });
      return p;
    } catch (e) {
      await p.close();
      throw e;
    }
  }

  // Connects the viewing page; resolves with its time to first frame (ms).
  view() {
    return this.viewer.evaluate(([u, ice]) => window.view(u, ice), [this.viewURL, this.viewerIce]);
  }

  async close() {
    if (this.host) this.host.close();
    if (this.viewerBrowser && this.viewerBrowser !== this.browser) await this.viewerBrowser.close().catch(() => {});
    if (this.browser) await this.browser.close().catch(() => {});
    for (const c of (this.children || []).reverse()) c.kill('SIGTERM');
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { BrowserPair, InPrivateNetwork, TURN_PORT };
