#!/usr/bin/env node
// The agent's sender on a narrow link: the viewer page reaches coturn only
// through the link emulator (3 Mbit/s, 40 ms each way, 1 % loss, queue
// bounded at 100 ms), the agent reaches it directly, and an X client changes
// the whole screen every frame. Over 60 s, from 15 s after the first frame,
// in every 5 s window: the median of the agent's congestion controller
// estimate stays at or under the link's rate, the page receives at least
// 1 Mbit/s of video; and no gap between decoded frames exceeds 1 s (gaps
// over 500 ms are printed). Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const { RoadRig, RoadNetwork, sleep, build } = require('./road_rig');
const { startLink, viewThroughLink, LINK } = require('../bandwidth/narrow_link');

RoadNetwork();

const W = 1280, H = 720;
const LINK_MBPS = LINK.rate / 1e6;
const SETTLE_MS = 15000, WINDOW_MS = 5000, WINDOWS = 12;

// The controller's figure of each "media: congestion controller" line.
function estimates(log) {
  return [...log.matchAll(/media: congestion controller (\d+(?:\.\d+)?) Mbps/g)].map((m) => Number(m[1]));
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

async function main() {
  const rig = await RoadRig.start({ screen: `${W}x${H}`, env: { TAVILO_DEBUG_MEDIA: '1' } });
  let link = null;
  try {
    link = await startLink(build);
    await viewThroughLink(rig, link, W, H);
    await sleep(SETTLE_MS);

    await rig.viewer('countFrames');
    const samples = [];
    const sample = async () => samples.push({ at: Date.now(), log: rig.agentLog.length,
      bytes: (await rig.videoStats())?.bytesReceived || 0 });
    await sample();
    for (let i = 0; i < WINDOWS; i++) {
      await sleep(WINDOW_MS);
      await sample();
    }
    const frames = await rig.viewer('frameTimes');

    const rows = [];
    for (let i = 1; i < samples.length; i++) {
      const [a, b] = [samples[i - 1], samples[i]];
      // The estimate in force when the window opens counts too: a controller
      // that holds still logs nothing.
      const est = [...estimates(rig.agentLog.slice(0, a.log)).slice(-1), ...estimates(rig.agentLog.slice(a.log, b.log))];
      rows.push({ received: ((b.bytes - a.bytes) * 8) / ((b.at - a.at) / 1000) / 1e6, estimate: median(est), lines: est.length });
    }
    for (const [i, r] of rows.entries()) {
      console.log(`window ${i + 1}: received ${r.received.toFixed(2)} Mbit/s; estimate median ` +
        `${r.estimate.toFixed(2)} Mbit/s over ${r.lines} lines`);
    }
    let longest = 0;
    for (let i = 1; i < frames.length; i++) {
      const gap = frames[i] - frames[i - 1];
      if (gap > 500) console.log(`frame gap ${gap} ms at ${((frames[i] - frames[0]) / 1000).toFixed(1)} s`);
      longest = Math.max(longest, gap);
    }
    console.log(`${frames.length} frames decoded in ${WINDOWS * WINDOW_MS / 1000} s; longest gap ${longest} ms`);

    for (const [i, r] of rows.entries()) {
      assert(r.lines > 0, `window ${i + 1}: no congestion controller estimate in the agent log`);
      assert(r.estimate <= LINK_MBPS, `window ${i + 1}: the estimate's median ${r.estimate} Mbit/s is over the link`);
      assert(r.received >= 1.0, `window ${i + 1}: only ${r.received.toFixed(2)} Mbit/s of video arrived`);
    }
    assert(longest <= 1000, `a gap of ${longest} ms between decoded frames`);
    console.log('PASS');
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    await rig.close();
    if (link) console.log(await link.stop());
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
