#!/usr/bin/env node
// The browser-to-browser baseline the agent's session figures are set
// against: two headless Chromium pages, one streaming a 1920x1080 canvas in
// VP8 to the other, relay-only through coturn, signalling through the local
// agent server (this script holds the sending page's host socket). All of
// it runs in a network namespace of its own (unshare --net; needs root).
//
//   time to first frame: from the viewing page's first signalling message to
//     its first decoded frame, median of --runs (20);
//   glass to glass: a 64x64 marker flips every 500 ms on a still picture;
//     from after the canvas draw to the viewing page's video frame callback
//     that shows it, p50 and p95 over --flips (200).
//
//   node bench/browser_baseline_bench.js [--runs 20] [--flips 200]
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};

if (!process.env.TAVILO_BENCH_NETNS) {
  // Again, inside a network namespace of its own: lo, and a veth pair with
  // both ends inside, since Chromium gathers nothing without a network
  // besides loopback.
  if (spawnSync('sh', ['-c', 'command -v unshare && command -v turnserver && test -x /usr/bin/chromium']).status !== 0) {
    console.log('browser_baseline_bench: skipped: needs unshare, coturn and /usr/bin/chromium');
    process.exit(0);
  }
  const r = spawnSync('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && ip link add bb0 type veth peer name bb1 && ' +
    'ip addr add 10.78.0.1/24 dev bb0 && ip addr add 10.78.0.2/24 dev bb1 && ip link set bb0 up && ip link set bb1 up && ' +
    'exec "$0" "$@"',
    process.execPath, __filename, ...process.argv.slice(2)],
  { stdio: 'inherit', env: { ...process.env, TAVILO_BENCH_NETNS: '1' } });
  process.exit(r.status ?? 1);
}

const modules = path.join(root, 'e2e', 'node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));
const WebSocket = require(path.join(modules, 'ws'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ICE = { iceServers: [{ urls: 'turn:127.0.0.1:3478?transport=udp', username: 'U', credential: 'P' }],
  iceTransportPolicy: 'relay' };

function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tavilo-baseline-${process.pid}-`));
  const children = [];
  let context;
  try {
    children.push(spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', '--listening-port=3478',
      '--lt-cred-mech', '--user=U:P', '--realm=R', '--allow-loopback-peers', '--no-cli', '--no-tls', '--no-dtls',
      `--log-file=${dir}/turn.log`, '--simple-log'], { stdio: 'ignore' }));
    const server = spawn(process.execPath, [path.join(root, 'e2e/server/server.js'), '--port', '0',
      '--state', path.join(dir, 'server.json'), '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(server);
    const port = await new Promise((res, rej) => {
      let out = '';
      server.stdout.on('data', (d) => { out += d; const m = out.match(/listening http:\/\/127\.0\.0\.1:(\d+)/); if (m) res(Number(m[1])); });
      server.on('exit', () => rej(new Error('the agent server ended')));
    });
    const http = `http://127.0.0.1:${port}`;
    const post = async (p, body) => {
      const r = await fetch(http + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      return r.status === 204 ? null : r.json();
    };
    // A device of its own, enrolled through the server's device-code flow.
    const code = await post('/api/enrollment', { name: 'baseline', platform: 'linux' });
    await post('/_admin/approve', { user_code: code.user_code, email: 'baseline@example.test' });
    const device = await post('/api/enrollment/token', { device_code: code.device_code });

    const host = new WebSocket(`ws://127.0.0.1:${port}/api/devices/${device.deviceID}/socket?role=host`, {
      headers: { Authorization: `Bearer ${device.deviceToken}`, 'x-tavilo-lifecycle': '1', 'x-tavilo-direct': '0',
        'x-tavilo-heartbeat': '15', 'x-tavilo-paused': '0', 'x-tavilo-screen-permission': '1',
        'x-tavilo-input-permission': '1', 'x-tavilo-terminal': '0' } });
    await new Promise((res, rej) => {
      host.on('message', (d) => { if (JSON.parse(d).type === 'host-ready') res(); });
      host.on('error', rej);
    });

    // Playwright gives the browser a new empty profile folder. Each page gets
    // a context (a window) of its own, so neither is a hidden background tab
    // whose rendering, and so its canvas capture, would be held back.
    context = await chromium.launch({
      executablePath: '/usr/bin/chromium', headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
        // Both pages are measured, so neither may be throttled as a background tab.
        '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
        '--disable-backgrounding-occluded-windows'],
    });
    const pageURL = 'file://' + path.join(__dirname, 'browser_baseline.html');
    const sender = await (await context.newContext()).newPage();
    const viewer = await (await context.newContext()).newPage();
    for (const p of [sender, viewer]) {
      p.on('pageerror', (e) => console.error(`page error: ${e}`));
      p.on('crash', () => console.error('page crashed'));
      if (process.env.TAVILO_BENCH_VERBOSE) p.on('console', (m) => console.error(`page: ${m.text()}`));
    }
    await sender.exposeFunction('hostSend', (msg) => host.send(JSON.stringify(msg)));
    await sender.goto(pageURL);
    await viewer.goto(pageURL);
    await sender.evaluate((ice) => window.setupSender(ice), ICE);
    host.on('message', (d) => {
      const msg = JSON.parse(d);
      if (['viewer-ready', 'answer', 'ice-candidate'].includes(msg.type)) {
        sender.evaluate((m) => window.hostSignal(m), msg).catch((e) => console.error(`signal: ${e.message}`));
      }
    });
    const viewURL = `ws://127.0.0.1:${port}/api/viewer/socket?device=${encodeURIComponent(device.deviceID)}`;

    const runs = arg('--runs', 20);
    const ttff = [];
    await sender.evaluate(() => window.setTicking(true));
    for (let i = 0; i < runs; i++) {
      ttff.push(await viewer.evaluate(([u, ice]) => window.view(u, ice), [viewURL, ICE]));
      await viewer.evaluate(() => window.closeView());
      await sleep(300);
    }
    console.log(`baseline time to first frame: median ${percentile(ttff, 0.5).toFixed(1)} ms over ${runs} runs ` +
      `(min ${Math.min(...ttff).toFixed(1)}, max ${Math.max(...ttff).toFixed(1)})`);

    const flips = arg('--flips', 200);
    await viewer.evaluate(([u, ice]) => window.view(u, ice), [viewURL, ICE]);
    await sender.evaluate(() => window.setTicking(false));
    await sleep(1500);
    await viewer.evaluate(() => window.watchMarker());
    const drawn = [];
    for (let i = 0; i < flips; i++) {
      drawn.push(await sender.evaluate(() => window.flip()));
      await sleep(500);
    }
    const seen = await viewer.evaluate(() => window.stopWatching());
    if (process.env.TAVILO_BENCH_VERBOSE) console.error(JSON.stringify({ drawn: drawn.slice(0, 4), seen: seen.slice(0, 4), n: seen.length, size: await viewer.evaluate(() => [document.getElementById('v').videoWidth, document.getElementById('v').videoHeight]) }));
    // A change seen shows the latest flip to that colour drawn before it; a
    // flip that never showed (a frame dropped) has no latency.
    const latencies = [];
    const matched = new Set();
    for (const v of seen) {
      let k = -1;
      for (let i = 0; i < drawn.length && drawn[i].at <= v.at; i++) if (drawn[i].white === v.white) k = i;
      if (k >= 0 && !matched.has(k)) { matched.add(k); latencies.push(v.at - drawn[k].at); }
    }
    console.log(`baseline glass to glass: p50 ${percentile(latencies, 0.5).toFixed(1)} ms, ` +
      `p95 ${percentile(latencies, 0.95).toFixed(1)} ms over ${latencies.length} of ${flips} flips`);
    host.close();
  } finally {
    if (context) await context.close().catch(() => {});
    for (const c of children.reverse()) c.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
