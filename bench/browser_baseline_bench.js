#!/usr/bin/env node
// The browser-to-browser baseline the agent's session figures are set
// against: two headless Chromium pages, one streaming a 1920x1080 canvas in
// VP8 to the other, relay-only through coturn, signalling through the local
// agent server. All of it runs in a network namespace of its own (needs root).
//
//   time to first frame: from the viewing page's first signalling message to
//     its first decoded frame, median of --runs (20);
//   glass to glass: a 64x64 marker flips every 500 ms on a still picture;
//     from after the canvas draw to the viewing page's video frame callback
//     that shows it, on the wall clock; p50 and p95 over --flips (200).
//
//   node bench/browser_baseline_bench.js [--runs 20] [--flips 200]
'use strict';

const { BrowserPair, InPrivateNetwork } = require('../e2e/bandwidth/browser_pair');
const { sleep, arg, percentile } = require('./measure');

InPrivateNetwork((why) => {
  console.log(`browser_baseline_bench: skipped: ${why}`);
  process.exit(0);
});


async function main() {
  const pair = await BrowserPair.start({ verbose: Boolean(process.env.TAVILO_BENCH_VERBOSE) });
  const { sender, viewer } = pair;
  try {
    const runs = arg('--runs', 20);
    const ttff = [];
    await sender.evaluate(() => window.setTicking(true));
    for (let i = 0; i < runs; i++) {
      ttff.push(await pair.view());
      await viewer.evaluate(() => window.closeView());
      await sleep(300);
    }
    console.log(`baseline time to first frame: median ${percentile(ttff, 0.5).toFixed(1)} ms over ${runs} runs ` +
      `(min ${Math.min(...ttff).toFixed(1)}, max ${Math.max(...ttff).toFixed(1)})`);

    const flips = arg('--flips', 200);
    await pair.view();
    await sender.evaluate(() => window.setTicking(false));
    await sleep(1500);
    await viewer.evaluate(() => window.watchMarker());
    const drawn = [];
    for (let i = 0; i < flips; i++) {
      drawn.push(await sender.evaluate(() => window.flip()));
      await sleep(500);
    }
    const seen = await viewer.evaluate(() => window.stopWatching());
    // A change seen shows the latest flip to that colour drawn before it; a
    // flip that never showed (a frame dropped) has no latency.
    const latencies = [];
    const matched = new Set();
    for (const v of seen) {
      let k = -1;
      for (let i = 0; i < drawn.length && drawn[i].at <= v.at; i++) if (drawn[i].white === v.white) k = i;
      if (k >= 0 && !matched.has(k)) { matched.add(k); latencies.push(v.at - drawn[k].at); }
    }
    if (!latencies.length) throw new Error('no flip showed in the decoded video');
    console.log(`baseline glass to glass: p50 ${percentile(latencies, 0.5).toFixed(1)} ms, ` +
      `p95 ${percentile(latencies, 0.95).toFixed(1)} ms over ${latencies.length} of ${flips} flips`);
  } finally {
    await pair.close();
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
