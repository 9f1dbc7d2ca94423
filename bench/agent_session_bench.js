#!/usr/bin/env node
// The agent's session figures, measured against the running agent of the
// local build with the viewer page in headless Chromium, relay only through
// coturn, on a 1920x1080 virtual display; all of it in a network namespace
// of its own (needs root). Set against bench/browser_baseline_bench.js.
//
//   time to first frame: from the page's first signalling message to its
//     first decoded frame, median of --runs (20), with the agent's start-up
//     moments (offer sent, ICE connected, identity accepted, first frame
//     sent) from its log, on the same wall clock;
//   glass to glass: xprobe flips a 64x64 marker on a still screen every
//     500 ms (quality "balanced"); from after XSync to the page's video frame
//     callback that shows it; p50 and p95 over --flips (200);
//   CPU (% of one core over --seconds, 30) and peak memory (VmHWM) of the
//     agent in a session with a still screen, then with the whole screen
//     repainted every frame.
//
//   node bench/agent_session_bench.js [--runs 20] [--flips 200] [--seconds 30] [--codec video/VP8]
//
// --codec makes the page put that codec first for the measured session (the
// computer's own order otherwise: H.264 first where it has an encoder).
'use strict';

const { InPrivateNetwork } = require('../e2e/bandwidth/browser_pair');
const { have } = require('../e2e/faults/agent_rig');

for (const p of ['Xvfb', 'turnserver']) {
  if (!have(p)) { console.log(`agent_session_bench: skipped: ${p} is not installed`); process.exit(0); }
}
InPrivateNetwork((why) => {
  console.log(`agent_session_bench: skipped: ${why}`);
  process.exit(0);
});

const { RoadRig, until } = require('../e2e/road/road_rig');
const { sleep, arg, percentile, cpuOver, peakMiB } = require('./measure');

const W = 1920, H = 1080;
const MARKER = [64, 64, 64, 64];
const STAGES = ['offer sent', 'ICE connected', 'identity accepted', 'first frame sent'];

// The wall-clock moment (ms) of each start-up line in a stretch of the log.
function stages(log) {
  const out = {};
  for (const m of log.matchAll(/media: (offer sent|ICE connected|identity accepted|first frame sent) at (\d+(?:\.\d+)?) ms/g)) {
    if (!(m[1] in out)) out[m[1]] = Number(m[2]);
  }
  return out;
}

// Ends the page's session and waits until the agent is back to waiting.
async function endSession(rig) {
  const from = rig.agentLog.length;
  await rig.viewer('close');
  await until('the agent to end the session', 20000,
    () => /session \S+ session\.(viewerStopped|failed)/.test(rig.agentLog.slice(from)));
  await rig.waitOnline();
}

async function firstFrames(rig, runs) {
  const ttff = [];
  const moments = Object.fromEntries(STAGES.map((s) => [s, []]));
  for (let i = 0; i < runs; i++) {
    const log = rig.agentLog.length, events = rig.events.length;
    await rig.connect();
    await rig.waitEvent('the first frame', (e) => e.type === 'first-frame', 30000, events);
    ttff.push(await rig.viewer('firstFrameMs'));
    const started = await rig.viewer('startedAt');
    const got = stages(rig.agentLog.slice(log));
    for (const s of STAGES) if (s in got) moments[s].push(got[s] - started);
    await endSession(rig);
    await sleep(300);
  }
  console.log(`agent time to first frame: median ${percentile(ttff, 0.5).toFixed(1)} ms over ${runs} runs ` +
    `(min ${Math.min(...ttff).toFixed(1)}, max ${Math.max(...ttff).toFixed(1)})`);
  console.log('agent start-up, median ms from the page\'s first signalling message:');
  for (const s of STAGES) {
    const v = moments[s];
    console.log(`  ${s}: ${v.length ? percentile(v, 0.5).toFixed(1) : '-'} ms (${v.length} of ${runs} runs)`);
  }
}

async function glassToGlass(rig, x, flips) {
  const drawn = [];
  await rig.viewer('watchPixel', (MARKER[0] + MARKER[2] / 2) / W, (MARKER[1] + MARKER[3] / 2) / H);
  for (let i = 0; i < flips; i++) {
    const line = await x.ask(`flip ${MARKER.join(' ')}`);
    drawn.push({ white: line.split(' ')[1] === 'white', at: Number(line.split(' ').pop()) });
    await sleep(500);
  }
  await sleep(1000); // the last flip's frame
  const seen = await rig.viewer('stopWatching');
  // A change seen shows the latest flip to that colour before it; a flip
  // that never showed (its frame dropped or merged) has no latency.
  const latencies = [];
  const matched = new Set();
  for (const v of seen) {
    let k = -1;
    for (let i = 0; i < drawn.length && drawn[i].at <= v.at; i++) if (drawn[i].white === v.white) k = i;
    if (k >= 0 && !matched.has(k)) { matched.add(k); latencies.push(v.at - drawn[k].at); }
  }
  if (!latencies.length) throw new Error('no flip showed in the decoded video');
  console.log(`agent glass to glass: p50 ${percentile(latencies, 0.5).toFixed(1)} ms, ` +
    `p95 ${percentile(latencies, 0.95).toFixed(1)} ms over ${latencies.length} of ${flips} flips`);
}

async function main() {
  const rig = await RoadRig.start({ screen: `${W}x${H}`, env: { TAVILO_DEBUG_MEDIA: '1' } });
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    // A still desktop-like picture with the marker's place left black.
    for (let y = 200; y < H; y += 120) await x.ask(`fill 200 ${y} 1500 60 ${y % 240 ? '3060a0' : 'c0c0c0'}`);
    await rig.openViewer();
    await firstFrames(rig, arg('--runs', 20));

    const seconds = arg('--seconds', 30);
    const at = process.argv.indexOf('--codec');
    const codec = at > 0 ? process.argv[at + 1] : '';
    await rig.connect(codec ? { videoCodec: codec } : {});
    await rig.viewer('quality', 'balanced');
    await until('decoded frames', 20000, async () => (await rig.framesDecoded()) > 0);
    await sleep(3000);
    const pid = rig.agent.pid;
    const stillCpu = await cpuOver(pid, seconds);
    console.log(`session, still screen, over ${seconds} s`);
    console.log(`still session cpu: ${stillCpu.toFixed(2)} %`);
    console.log(`still session peak memory: ${peakMiB(pid).toFixed(1)} MiB`);

    const bound = await rig.videoStats();
    console.log(`session video codec: ${bound ? bound.mimeType : 'unknown'}`);
    await glassToGlass(rig, x, arg('--flips', 200));

    await x.ask('paint on');
    await sleep(5000);
    const movingCpu = await cpuOver(pid, seconds);
    console.log(`session, whole screen moving, over ${seconds} s`);
    console.log(`moving session cpu: ${movingCpu.toFixed(2)} %`);
    console.log(`moving session peak memory: ${peakMiB(pid).toFixed(1)} MiB`);
    const v = await rig.videoStats();
    if (v) console.log(`moving session video: ${v.frameWidth}x${v.frameHeight}, ${v.framesDecoded} frames decoded`);
  } catch (e) {
    rig.dump();
    throw e;
  } finally {
    await rig.close();
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
