// Drives headless Chromium for the tests: one or more pages of viewer.html,
// each reached by JSON lines on stdin ({"id", "page", "call", "args"}) and
// answered on stdout ({"id", "result"} or {"id", "error"}); what the pages
// report arrives as {"page", "event"} lines. Ends when stdin closes.
// RIG_PAGE_URL, when set, is loaded instead of viewer.html. RIG_CHROMIUM_LOG,
// when set, names a file for Chromium's own log with its SCTP and data channel
// code at full detail (every SCTP packet either way included), to show why a
// channel did what it did. RIG_STARVED_SIGNALLING, when set to a CPU number,
// runs each page's renderer on that CPU alone with WebRTC's signalling thread
// scheduled only when no other thread of it is ready, so what that thread
// posts comes late: a channel the peer opened is open in the page before it is
// in the browser's SCTP layer.
'use strict';
const { chromium } = require('playwright-core');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { execFileSync } = require('child_process');

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Chromium's log goes to its stderr (the renderers', where WebRTC runs,
// included); a wrapper appends that to the file.
function chromiumLog(file, dir) {
  if (!file) return { executablePath: '/usr/bin/chromium', args: [] };
  const wrapper = path.join(dir, 'chromium-logged');
  fs.writeFileSync(wrapper, '#!/bin/sh\nexec /usr/bin/chromium "$@" 2>>"$RIG_CHROMIUM_LOG"\n', { mode: 0o755 });
  const modules = ['dcsctp_transport', 'dcsctp_socket', 'stream_reset_handler', 'text_pcap_packet_observer',
                   'sctp_transport', 'data_channel'];
  return { executablePath: wrapper,
           args: ['--enable-logging=stderr', '--v=0', `--vmodule=${modules.map((m) => `*${m}*=3`).join(',')}`] };
}

// The processes below this one, by their parent links in /proc.
function descendants() {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch (e) {
      continue;
    }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const todo = [process.pid];
  while (todo.length) {
    const pid = todo.pop();
    for (const c of children.get(pid) || []) {
      out.push(c);
      todo.push(c);
    }
  }
  return out;
}

// See RIG_STARVED_SIGNALLING above; the pages' WebRTC threads exist once
// each has made a peer connection.
async function starveSignalling(pages, cpu) {
  for (const page of pages) await page.evaluate(() => new RTCPeerConnection().close());
  let starved = 0;
  for (const pid of descendants()) {
    let threads;
    try {
      threads = fs.readdirSync(`/proc/${pid}/task`).map((t) => [t, fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim()]);
    } catch (e) {
      continue;
    }
    const signalling = threads.filter(([, name]) => name.startsWith('WebRTC_Signal'));
    if (!signalling.length) continue;
    for (const [tid] of threads) execFileSync('taskset', ['-p', '-c', String(cpu), tid], { stdio: 'ignore' });
    for (const [tid] of signalling) execFileSync('chrt', ['--idle', '-p', '0', tid], { stdio: 'ignore' });
    starved += signalling.length;
  }
  if (starved < pages.length) throw new Error(`starved ${starved} signalling threads for ${pages.length} pages`);
}

async function main() {
  const count = Number(process.env.RIG_PAGES || 1);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavilo-rig-profile-'));
  const log = chromiumLog(process.env.RIG_CHROMIUM_LOG, profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: log.executablePath,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--ignore-certificate-errors',
      // Received audio plays without a click, as in a viewer the user opened.
      '--autoplay-policy=no-user-gesture-required',
      // Host candidates as addresses, not mDNS names, for the policy "all" run.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      ...log.args,
    ],
  });
  const pages = [];
  for (let i = 0; i < count; i++) {
    const page = i === 0 && context.pages().length ? context.pages()[0] : await context.newPage();
    await page.exposeFunction('rigEmit', (event) => out({ page: i, event }));
    page.on('console', (m) => process.stderr.write(`page ${i}: ${m.text()}\n`));
    page.on('pageerror', (e) => process.stderr.write(`page ${i} error: ${e}\n`));
    await page.goto(process.env.RIG_PAGE_URL || 'file://' + path.join(__dirname, 'viewer.html'));
    pages.push(page);
  }
  if (process.env.RIG_STARVED_SIGNALLING) await starveSignalling(pages, Number(process.env.RIG_STARVED_SIGNALLING));
  out({ ready: true });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      return;
    }
    try {
      const page = pages[msg.page || 0];
      const result = await page.evaluate(([f, a]) => window[f](...a), [msg.call, msg.args || []]);
      out({ id: msg.id, result: result === undefined ? null : result });
    } catch (e) {
      out({ id: msg.id, error: String(e) });
    }
  });
  rl.on('close', async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(0);
  });
}

main().catch((e) => {
  process.stderr.write(`browser rig: ${e.stack || e}\n`);
  process.exit(1);
});
