#!/usr/bin/env node
// The agent's bandwidth estimate on a narrow link against Chromium's own on
// the same link, in one run: the emulated 3 Mbit/s, 40 ms, 1 % loss link
// (e2e/linkemu) in front of coturn, with the viewing page behind it. Runs
// alternate between the agent's session (an X client changing the whole
// screen every frame, the session's estimate read from its media log) and
// two Chromium pages (a canvas changing whole every frame, the sender's
// availableOutgoingBitrate), the order swapped every run.
//
// Each run samples the estimate once a second for --seconds (40) from the
// first decoded frame. Per run: the median from 10 s on, and the lowest
// median of a 5-s window. Printed: medians and ranges over --runs (5), the
// agent's median over Chromium's, and the agent's lowest window;
// bench/figures.json holds the goals (at least 0.8x, a 1 Mbit/s floor).
// All of it runs in a network namespace of its own (needs root).
//
//   node bench/narrow_link_bench.js [--runs 5] [--seconds 40]
'use strict';

const { RoadRig, RoadNetwork, sleep, build } = require('../e2e/road/road_rig');
const { BrowserPair } = require('../e2e/bandwidth/browser_pair');
const { startLink, viewThroughLink } = require('../e2e/bandwidth/narrow_link');
const { arg, percentile } = require('./measure');

RoadNetwork();

const FROM_S = 10, WINDOW_S = 5;
const W = 1280, H = 720;

const median = (v) => percentile(v, 0.5);
const range = (v) => `${Math.min(...v).toFixed(2)}-${Math.max(...v).toFixed(2)}`;

// The session's estimate in the log so far: the last "estimate X Mbps" of a
// congestion controller or probe line; the starting 8 Mbit/s before the first.
function lastEstimate(log) {
  const all = [...log.matchAll(/media: (?:congestion controller|probe at) .*?estimate (\d+(?:\.\d+)?) Mbps/g)];
  return all.length ? Number(all[all.length - 1][1]) : 8;
}

// The congestion controller's own figure in the log so far, for the record.
function lastController(log) {
  const all = [...log.matchAll(/media: congestion controller (\d+(?:\.\d+)?) Mbps/g)];
  return all.length ? Number(all[all.length - 1][1]) : 8;
}

// Samples `read` (Mbit/s) once a second for `seconds`.
async function sampleEvery(seconds, read) {
  const out = [];
  const t0 = Date.now();
  for (let i = 1; i <= seconds; i++) {
    await sleep(Math.max(0, t0 + i * 1000 - Date.now()));
    out.push(await read());
  }
  return out;
}

// Per run: the median from FROM_S on, and the lowest 5-s window's median.
function summary(samples) {
  const windows = [];
  for (let i = 0; i + WINDOW_S <= samples.length; i += WINDOW_S) windows.push(median(samples.slice(i, i + WINDOW_S)));
  return { median: median(samples.slice(FROM_S)), lowest: Math.min(...windows) };
}

async function agentRun(seconds) {
  const rig = await RoadRig.start({ screen: `${W}x${H}`, env: { TAVILO_DEBUG_MEDIA: '1' } });
  let link = null;
  try {
    link = await startLink(build);
    await viewThroughLink(rig, link, W, H);
    const controller = [];
    const samples = await sampleEvery(seconds, async () => {
      controller.push(lastController(rig.agentLog));
      return lastEstimate(rig.agentLog);
    });
    console.log(`  agent's congestion controller per second: ${controller.join(' ')}`);
    console.log(`  agent's estimate per second: ${samples.join(' ')}`);
    return samples;
  } finally {
    await rig.close();
    if (link) await link.stop();
  }
}

async function chromiumRun(seconds) {
  const link = await startLink(build);
  let pair = null;
  try {
    pair = await BrowserPair.start({ viewerTurnPort: link.port });
    await pair.sender.evaluate(() => window.setMoving(true));
    await pair.view();
    const samples = await sampleEvery(seconds,
      async () => (await pair.sender.evaluate(() => window.outgoingEstimate())) / 1e6);
    console.log(`  chromium's estimate per second: ${samples.map((v) => v.toFixed(2)).join(' ')}`);
    return samples;
  } finally {
    if (pair) await pair.close();
    await link.stop();
  }
}

async function main() {
  const runs = arg('--runs', 5), seconds = arg('--seconds', 40);
  const agent = [], chromium = [];
  for (let i = 0; i < runs; i++) {
    const order = i % 2 ? [['chromium', chromiumRun], ['agent', agentRun]] : [['agent', agentRun], ['chromium', chromiumRun]];
    for (const [who, run] of order) {
      const s = summary(await run(seconds));
      (who === 'agent' ? agent : chromium).push(s);
      console.log(`run ${i + 1} ${who}: median ${s.median.toFixed(2)} Mbit/s from ${FROM_S} s, lowest ${WINDOW_S}-s ` +
        `window ${s.lowest.toFixed(2)} Mbit/s`);
    }
  }
  const am = agent.map((s) => s.median), cm = chromium.map((s) => s.median), lows = agent.map((s) => s.lowest);
  console.log(`agent estimate from ${FROM_S} s: median ${median(am).toFixed(2)} Mbit/s (range ${range(am)}) over ${runs} runs`);
  console.log(`chromium estimate from ${FROM_S} s: median ${median(cm).toFixed(2)} Mbit/s (range ${range(cm)}) over ${runs} runs`);
  const ratio = median(am) / median(cm);
  console.log(`agent over chromium: ${ratio.toFixed(2)}x`);
  console.log(`agent lowest ${WINDOW_S}-s window: ${Math.min(...lows).toFixed(2)} Mbit/s (per run ${range(lows)})`);
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
