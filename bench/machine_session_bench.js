#!/usr/bin/env node
// A machine-wide session's time to first frame and glass to glass beside a
// per-user session's, both in this one run on the same X screen, coturn and
// agent server, interleaved (machine-wide, per-user, machine-wide, ...).
// The machine-wide side is the machine rig's install (tavilo-setup --quiet,
// added through the service tray): the broker service captures through the
// console host. The per-user side is the build's agent run beside it as a
// second computer of the account. H.264 at the "balanced" quality, relay
// only, in a network namespace of its own (needs root).
//
//   time to first frame: from the viewing page's first signalling message to
//     its first decoded frame; --runs (5) on each side;
//   glass to glass: on a screen of grey bands and a box that changes every
//     33 ms, a 64x64 marker flips every 500 ms; from after the draw
//     (XSync, xprobe) to the viewing page's video frame callback that shows
//     it; --rounds (3) of --flips (20) on each side, p50 over every flip.
//
// The goal: the machine-wide figures at most 1.2 times the per-user ones.
//
//   node bench/machine_session_bench.js [--runs 5] [--rounds 3] [--flips 20]
'use strict';

const fs = require('fs');
const { onTheRoad, sleep, arg, percentile, spread, markerFlips, startupMoments } = require('./measure');

onTheRoad('machine_session_bench');

const { MachineRig, until, runOnRig } = require('../e2e/machine/machine_rig');
const { Child } = require('../e2e/faults/agent_rig');

const W = 1280, H = 720;
const MARKER = [64, 64, 64, 64];

// One computer of the account as the viewing page sees it.
class Side {
  constructor(rig, name, deviceID, log) { Object.assign(this, { rig, name, deviceID, log, moments: {} }); }

  async open() {
    const { rig } = this;
    await rig.page.goto(`http://127.0.0.1:${rig.port}/viewer?device=${encodeURIComponent(this.deviceID)}`);
  }

  async firstFrame() {
    const { rig } = this;
    await this.open();
    const events = rig.events.length, from = this.log().length;
    await rig.connect({ videoCodec: 'video/H264' });
    await rig.waitEvent('the first frame', (e) => e.type === 'first-frame', 30000, events);
    const ms = await rig.viewer('firstFrameMs');
    const started = await rig.viewer('startedAt');
    // The agent's start-up moments, from the page's first signalling message.
    await sleep(200);  // the service's log file may trail its last lines
    for (const [s, at] of Object.entries(startupMoments(this.log().slice(from)))) (this.moments[s] ||= []).push(at - started);
    await this.end();
    return ms;
  }

  // Ends the page's session and waits until the agent has ended its own.
  async end() {
    const from = this.log().length;
    await this.rig.viewer('close');
    await until(`the ${this.name} agent to end the session`, 20000,
      () => /session \S+ session\.(viewerStopped|failed)/.test(this.log().slice(from)));
    await sleep(500);
  }

  async flips(x, n) {
    const { rig } = this;
    await this.open();
    await rig.connect({ videoCodec: 'video/H264' });
    await rig.viewer('quality', 'balanced');
    await until('decoded frames', 20000, async () => (await rig.framesDecoded()) > 0);
    const out = (await markerFlips(rig, x, MARKER, [W, H], n)).map((t) => t.shown);
    await this.end();
    return out;
  }
}

// The build's per-user agent beside the install, added as a second computer.
async function perUserAgent(rig) {
  const a = rig.agentRig;
  await a.startAgent();
  const c = new Child(a.agentArgv(['add']), a.env());
  const code = await until('the approval link', 20000, () => c.out.match(/user_code=([A-Z0-9%-]+)/)?.[1]);
  await a.admin('approve', { user_code: decodeURIComponent(code), email: 'owner@example.test' });
  await until('the allow question', 20000, () => c.out.includes('Allow? Type yes, no, or report: '));
  c.proc.stdin.write('yes\n');
  await c.exited;
  const s = await until('both computers online', 30000, async () => {
    const st = await a.state();
    return st.online.length === 2 ? st : null;
  });
  return s.online.find((d) => d !== rig.deviceID);
}

const runs = arg('--runs', 5), rounds = arg('--rounds', 3), flips = arg('--flips', 20);
runOnRig(() => MachineRig.start({ screen: `${W}x${H}` }), async (rig) => {
  await rig.waitRunning('host');
  await rig.waitRunning('broker');
  await rig.startTray();
  const machineID = await rig.addThroughTray();
  const userID = await perUserAgent(rig);
  rig.deviceID = machineID;
  await rig.openViewer();
  // The screen of the other benchmarks: black, grey bands, a box that
  // changes every 33 ms, the marker.
  const x = await rig.xprobe();
  await x.ask(`window 0 0 ${W} ${H}`);
  for (let y = 200; y < H - 60; y += 120) await x.ask(`fill 200 ${y} 880 60 ${y % 240 ? '3060a0' : 'c0c0c0'}`);
  await x.ask('tick 1100 640 150 60');
  const sides = [
    new Side(rig, 'machine-wide', machineID, () => { try { return fs.readFileSync(rig.data('logs/tavilo-local.log'), 'utf8'); } catch { return ''; } }),
    new Side(rig, 'per-user', userID, () => rig.agentRig.agent.out),
  ];
  const ttff = { 'machine-wide': [], 'per-user': [] }, g2g = { 'machine-wide': [], 'per-user': [] };
  for (let i = 0; i < runs; i++) for (const s of sides) ttff[s.name].push(await s.firstFrame());
  for (let i = 0; i < rounds; i++) for (const s of sides) g2g[s.name].push(...await s.flips(x, flips));

  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`machine_session_bench: H.264, ${W}x${H}, load average ${load}`);
  for (const s of sides) {
    console.log(`${s.name} time to first frame: median ${spread(ttff[s.name])} ms over ${ttff[s.name].length} runs`);
    const order = Object.keys(s.moments).sort((a, b) => percentile(s.moments[a], 0.5) - percentile(s.moments[b], 0.5));
    for (const m of order) console.log(`  ${s.name} ${m}: ${spread(s.moments[m])} ms (${s.moments[m].length} of ${runs} runs)`);
    const v = g2g[s.name];
    console.log(`${s.name} glass to glass: p50 ${v.length ? percentile(v, 0.5).toFixed(1) : '-'} ms over ${v.length} flips`);
  }
  const ratio = (a, b) => (b > 0 ? a / b : Infinity);
  const ttffRatio = ratio(percentile(ttff['machine-wide'], 0.5), percentile(ttff['per-user'], 0.5));
  const g2gRatio = ratio(percentile(g2g['machine-wide'], 0.5), percentile(g2g['per-user'], 0.5));
  for (const [what, r] of [['time to first frame', ttffRatio], ['glass to glass p50', g2gRatio]]) {
    console.log(`machine-wide against per-user, ${what}: ${r.toFixed(2)}x`);
  }
});
