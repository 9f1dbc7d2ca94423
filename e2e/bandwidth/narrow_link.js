// The emulated narrow link in front of coturn: 3 Mbit/s, 40 ms each way,
// 1 % loss, a queue bounded at 100 ms. A page given its TURN address
// reaches coturn only through it.
//
//   const link = await startLink(build);  // link.port: the TURN port to hand out
//   await viewThroughLink(rig, link, 1280, 720);  // a road rig's session through it
//   ...
//   const counters = await link.stop();   // its closing line of counters
'use strict';

const { spawn } = require('child_process');
const path = require('path');
const { TURN_PORT } = require('./browser_pair');
const { tie } = require('../faults/agent_rig');

const LINK = { rate: 3e6, delayMs: 40, loss: 0.01, queueMs: 100 };

async function startLink(build, link = LINK) {
  // Tied to this process, so a test that fails or is killed leaves no emulator behind.
  const proc = spawn(tie[0] || path.join(build, 'e2e/linkemu/linkemu'), [...tie.slice(1),
    ...(tie.length ? [path.join(build, 'e2e/linkemu/linkemu')] : []), '--target', `127.0.0.1:${TURN_PORT}`,
    '--rate', String(link.rate), '--delay-ms', String(link.delayMs), '--loss', String(link.loss),
    '--queue-ms', String(link.queueMs)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const l = { proc, err: '', port: 0 };
  proc.stderr.on('data', (d) => { l.err += d; });
  const exited = new Promise((res) => proc.on('exit', res));
  l.port = await new Promise((res, rej) => {
    let out = '';
    const t = setTimeout(() => rej(new Error('linkemu did not start in 10 s')), 10000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening 127\.0\.0\.1:(\d+)/);
      if (m) { clearTimeout(t); res(Number(m[1])); }
    });
    exited.then(() => { clearTimeout(t); rej(new Error(`linkemu ended: ${l.err}`)); });
  });
  l.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
    return l.err.trim().split('\n').pop() || '';
  };
  return l;
}

// A road rig's session behind the link: an X client changes the whole
// screen (w by h) every frame and the viewer page, which reaches coturn
// only through the link, connects; resolves at its first frame.
async function viewThroughLink(rig, link, w, h) {
  const x = await rig.xprobe();
  await x.ask(`window 0 0 ${w} ${h}`);
  await x.ask('paint on');
  await rig.openViewer();
  await rig.connect({ iceServers: [{ urls: `turn:127.0.0.1:${link.port}?transport=udp`, username: 'U',
    credential: 'P' }] });
  await rig.waitEvent('the first frame', (e) => e.type === 'first-frame', 30000);
}

module.exports = { startLink, viewThroughLink, LINK };
