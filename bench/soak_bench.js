#!/usr/bin/env node
// Sessions one after another, as a computer reached many times a day sees
// them: --cycles (300) times connect, see a decoded frame, disconnect, from
// the viewer page in headless Chromium against the running agent of the
// local build, relay only through coturn, on a 1920x1080 virtual display;
// all of it in a network namespace of its own (needs root).
//
//   connects that failed or stalled (with where they stood);
//   the connect time, from the page's first signalling message to its first
//     decoded frame: median and 99th percentile;
//   the agent's resident memory (VmRSS) after cycles 1, 10, 100 and 300,
//     beside the idle agent's before the first.
//
//   node bench/soak_bench.js [--cycles 300]
'use strict';

require('./measure').onTheRoad('soak_bench');

const { RoadRig } = require('../e2e/road/road_rig');
const { connectCycle, settledMiB } = require('../e2e/road/session_cycles');
const { arg, percentile } = require('./measure');

const CYCLES = arg('--cycles', 300);
const MARKS = [1, 10, 100, 300].filter((n) => n <= CYCLES);

async function main() {
  const rig = await RoadRig.start({ screen: '1920x1080' });
  try {
    const x = await rig.xprobe();
    await x.ask('window 0 0 1920 1080');
    await rig.openViewer();
    const idle = await settledMiB(rig);
    console.log(`idle agent resident memory: ${idle.toFixed(1)} MiB`);
    const times = [], failed = [], stalled = [], rss = {};
    const t0 = Date.now();
    for (let i = 1; i <= CYCLES; i++) {
      const c = await connectCycle(rig, x);
      if (c.outcome === 'ok') times.push(c.ms);
      else {
        (c.outcome === 'failed' ? failed : stalled).push(i);
        console.log(`cycle ${i}: ${c.outcome} at ${c.stage}: ${c.why}`);
        if (c.transport) console.log(`  transport: ${JSON.stringify(c.transport)}`);
      }
      if (MARKS.includes(i)) {
        rss[i] = await settledMiB(rig);
        console.log(`after cycle ${i}: resident memory ${rss[i].toFixed(1)} MiB (${((Date.now() - t0) / 1000).toFixed(0)} s)`);
      }
    }
    console.log(`${CYCLES} cycles: ${times.length} ok, ${failed.length} failed, ${stalled.length} stalled`);
    console.log(`failed connects: ${failed.length}`);
    console.log(`stalled connects: ${stalled.length}`);
    if (times.length) {
      console.log(`connect time: median ${percentile(times, 0.5).toFixed(0)} ms`);
      console.log(`connect time: p99 ${percentile(times, 0.99).toFixed(0)} ms`);
    }
    for (const n of MARKS) console.log(`resident memory after cycle ${n}: ${rss[n].toFixed(1)} MiB`);
    if (rss[10] !== undefined && rss[CYCLES] !== undefined) {
      console.log(`resident memory growth from cycle 10 to ${CYCLES}: ${(rss[CYCLES] - rss[10]).toFixed(1)} MiB`);
    }
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    await rig.close();
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
